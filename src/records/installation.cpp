/*
 * Turns the three installation records into JSON objects with an ObjectWriter, putting the keys in
 * the order of the struct members. Only InstallResult goes on to text here: serialize() dumps the
 * object that its to_json overload builds.
 */
#include "records/installation.hpp"

namespace quindal::records {

json::Json to_json(const InstallProgress& progress)
{
    return json::ObjectWriter()
        .put("bundleId", progress.bundleId)
        .put("phase", progress.phase)
        .put_or_null("percent", progress.percent)
        .take();
}

json::Json to_json(const InstallResult& result)
{
    json::ObjectWriter out;
    out.put("status", result.status).put("message", result.message).put_if("code", result.code).put_if("detail", result.detail);
    if (result.started) out.put("started", true);
    return out.take();
}

std::string InstallResult::serialize() const { return json::dump(to_json(*this)); }

json::Json to_json(const InstallPackage& package)
{
    // An absent externalVersionId or accountEmail becomes null, so both keys are in each package
    // object.
    return json::ObjectWriter()
        .put("name", package.name)
        .put("bundleId", package.bundleId)
        .put("appStoreId", package.appStoreId)
        .put("version", package.version)
        .put_or_null("externalVersionId", package.externalVersionId)
        .put_or_null("accountEmail", package.accountEmail)
        .put("bytes", package.bytes)
        .take();
}

} // namespace quindal::records
