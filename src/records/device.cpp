/*
 * Writes the phone and app records for the page as flat JSON objects. Plain fields go through put
 * and optional ones through put_or_null, so the set of keys is the same for every record and the
 * page need not test whether a key exists.
 */
#include "records/device.hpp"

namespace quindal::records {

json::Json to_json(const DeviceInfo& device)
{
    return json::ObjectWriter()
        .put("udid", device.udid)
        .put("name", device.name)
        .put("model", device.model)
        .put("iosVersion", device.iosVersion)
        .put("accessible", device.accessible)
        .put_or_null("activationDate", device.activationDate)
        .take();
}

// Masking, hashing and matching of accounts are not done here: the fields go out exactly as the
// record holds them, the full address beside the masked one. An account without aliases gives an
// empty array, not null, because that field is a plain list.
json::Json to_json(const DeviceApp& app)
{
    return json::ObjectWriter()
        .put("bundleId", app.bundleId)
        .put("name", app.name)
        .put("version", app.version)
        .put_or_null("appStoreId", app.appStoreId)
        .put_or_null("externalVersionId", app.externalVersionId)
        .put_or_null("storeCountry", app.storeCountry)
        .put("isPlaceholder", app.isPlaceholder)
        .put("isDemoted", app.isDemoted)
        .put_or_null("accountDsid", app.accountDsid)
        .put_or_null("accountEmailMasked", app.accountEmailMasked)
        .put_or_null("accountEmailFull", app.accountEmailFull)
        .put_or_null("accountEmailHash", app.accountEmailHash)
        .put("accountEmailAmbiguous", app.accountEmailAmbiguous)
        .put_or_null("accountEmailLabelMasked", app.accountEmailLabelMasked)
        .put("accountEmailAliasesMasked", app.accountEmailAliasesMasked)
        .put_or_null("signerIdentity", app.signerIdentity)
        .put_or_null("accountBinding", app.accountBinding)
        .take();
}

} // namespace quindal::records
