#include "records/device.hpp"

namespace quindal {

json::Json to_json(const DeviceInfo& device)
{
    return json::ObjectWriter()
        .put("udid", device.udid)
        .put("name", device.name)
        .put("model", device.model)
        .put("iosVersion", device.ios_version)
        .put("accessible", device.accessible)
        .put_or_null("activationDate", device.activation_date)
        .take();
}

json::Json to_json(const DeviceApp& app)
{
    return json::ObjectWriter()
        .put("bundleId", app.bundle_id)
        .put("name", app.name)
        .put("version", app.version)
        .put_or_null("appStoreId", app.app_store_id)
        .put_or_null("externalVersionId", app.external_version_id)
        .put_or_null("storeCountry", app.store_country)
        .put("isPlaceholder", app.is_placeholder)
        .put("isDemoted", app.is_demoted)
        .put_or_null("accountDsid", app.account_dsid)
        .put_or_null("accountEmailMasked", app.account_email_masked)
        .put_or_null("accountEmailFull", app.account_email_full)
        .put_or_null("accountEmailHash", app.account_email_hash)
        .put("accountEmailAmbiguous", app.account_email_ambiguous)
        .put_or_null("accountEmailLabelMasked", app.account_email_label_masked)
        .put("accountEmailAliasesMasked", app.account_email_aliases_masked)
        .put_or_null("signerIdentity", app.signer_identity)
        .put_or_null("accountBinding", app.account_binding)
        .take();
}

} // namespace quindal
