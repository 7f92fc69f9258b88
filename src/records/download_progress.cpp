/*
 * Writes the running state of a download and its final result as JSON. Progress always has the
 * same keys, with null for an unknown total or percentage, while the result leaves out most
 * details that do not apply.
 */
#include "records/download_progress.hpp"

namespace quindal::records {

json::Json to_json(const DownloadProgress& progress)
{
    return json::ObjectWriter()
        .put("appStoreId", progress.app_store_id)
        .put("phase", progress.phase)
        .put("bytes", progress.bytes)
        .put_or_null("totalBytes", progress.total_bytes)
        .put_or_null("percent", progress.percent)
        .put("speedBytesPerSecond", progress.speed_bytes_per_second)
        .put("elapsedSeconds", progress.elapsed_seconds)
        .put("secondsSinceProgress", progress.seconds_since_progress)
        .take();
}

json::Json to_json(const DownloadResult& result)
{
    json::ObjectWriter out;
    // `version` is the exception among the optional details: it stays as null when absent, where
    // the others lose their key.
    out.put_if("journalWarning", result.journal_warning)
        .put_or_null("version", result.version)
        .put_if("externalVersionId", result.external_version_id)
        .put("status", result.status)
        .put("message", result.message)
        .put("bytes", result.bytes)
        .put_if("refusal", result.refusal)
        .put_if("purchase", result.purchase)
        .put_if("code", result.code);
    // The two flags appear only as true, so a reader must take a missing key as false.
    if (result.version_retry) out.put("versionRetry", true);
    if (result.started) out.put("started", true);
    return out.take();
}

} // namespace quindal::records
