/*
 * Builds the JSON objects for the self-update's full state and for its running progress, reading
 * the record and changing nothing.
 */
#include "records/update_state.hpp"

namespace quindal {

json::Json to_json(const UpdateState& state)
{
    return json::ObjectWriter()
        .put_or_null("version", state.version)
        .put("enabled", state.enabled)
        .put("required", state.required)
        .put_or_null("found", state.found)
        .put("downloaded", state.downloaded)
        .put_or_null("total", state.total)
        .put("failed", state.failed)
        .put("noRelease", state.no_release)
        .take();
}

json::Json to_json(const UpdateProgress& progress)
{
    // A size that was not announced goes out as null, which stays distinct from 0.
    return json::ObjectWriter()
        .put("version", progress.version)
        .put("downloaded", progress.downloaded)
        .put_or_null("total", progress.total)
        .take();
}

} // namespace quindal
