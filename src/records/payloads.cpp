/*
 * Turns four kinds of small records into JSON objects, each writer chaining its puts on a
 * temporary ObjectWriter and handing out the finished object with take().
 */
#include "records/payloads.hpp"

namespace quindal::records {

json::Json to_json(const PrepareStatus& status)
{
    // A status without a reason still carries the key, so a default record ends with
    // "reason":null.
    return json::ObjectWriter()
        .put("state", status.state)
        .put("done", status.done)
        .put("total", status.total)
        .put("attempt", status.attempt)
        .put("retryIn", status.retryIn)
        .put_or_null("reason", status.reason)
        .take();
}

json::Json to_json(const CatalogCheckEvent& event)
{
    return json::ObjectWriter().put("key", event.key).put("status", event.status).take();
}

json::Json to_json(const CatalogTake& take)
{
    return json::ObjectWriter()
        .put("key", take.key)
        .put("bundleId", take.bundleId)
        .put("appStoreId", take.appStoreId)
        .take();
}

json::Json to_json(const TestLogFile& file)
{
    return json::ObjectWriter().put("path", file.path).take();
}

} // namespace quindal::records
