/*
 * Reads a download request and the account nested in it, resetting the target first and reporting
 * through finish().
 */
#include "records/download.hpp"

namespace quindal::records {

json::Read<void> read_json(const json::Value& value, ExpectedAccount& out)
{
    out = {};
    json::ObjectReader in(value);
    // An empty object is accepted and gives an account with all three fields absent, which differs
    // from a request without `expectedAccount`.
    in.optional("dsid", out.dsid).optional("emailHash", out.emailHash).optional("bindingToken", out.bindingToken);
    return in.finish();
}

json::Read<void> read_json(const json::Value& value, DownloadRequest& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("name", out.name)
        .required("bundleId", out.bundleId)
        .required("appStoreId", out.appStoreId)
        .optional("expectedAccount", out.expectedAccount)
        .optional("externalVersionId", out.externalVersionId)
        .optional("version", out.version);
    return in.finish();
}

} // namespace quindal::records
