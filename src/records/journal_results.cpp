/*
 * Builds the JSON answers that describe transfers: a page of summaries and the detail of one
 * transfer, with the smaller records inside them. Each to_json lists its fields on a
 * json::ObjectWriter, and the order of the calls is the order of the keys. No key is ever left out
 * here: put_or_null writes null for an absent value, so a reader finds the same keys in each
 * object of a kind. The two serialize methods turn the finished object into text.
 */
#include "records/journal_results.hpp"

namespace quindal::records {

json::Json to_json(const StatusCounts& counts)
{
    // Zero counts are written as well. `all` is passed on as given and not summed here, so whoever
    // fills the record must keep it in step with the rest.
    return json::ObjectWriter()
        .put("all", counts.all)
        .put("installed", counts.installed)
        .put("skipped", counts.skipped)
        .put("failed", counts.failed)
        .put("cancelled", counts.cancelled)
        .put("pending", counts.pending)
        .put("installing", counts.installing)
        .put("none", counts.none)
        .take();
}

json::Json to_json(const SourceCounts& counts)
{
    return json::ObjectWriter().put("src", counts.src).put("stub", counts.stub).put("lib", counts.lib).take();
}

json::Json to_json(const PreviewApp& app)
{
    return json::ObjectWriter()
        .put("bundleId", app.bundleId)
        .put("name", app.name)
        .put_or_null("icon", app.icon)
        .put("status", app.status)
        .take();
}

json::Json to_json(const TransferAppStatus& status)
{
    return json::ObjectWriter()
        .put("bundleId", status.bundleId)
        .put("status", status.status)
        .put("attempt", status.attempt)
        .take();
}

json::Json to_json(const TransferSummary& summary)
{
    // The nullable fields are exactly those using put_or_null; moving one to put or back changes
    // what readers have to expect.
    return json::ObjectWriter()
        .put("key", summary.key)
        .put("day", summary.day)
        .put_or_null("number", summary.number)
        .put("startedAt", summary.startedAt)
        .put_or_null("finishedAt", summary.finishedAt)
        .put("state", summary.state)
        .put("problem", summary.problem)
        .put("attempts", summary.attempts)
        .put_or_null("blockedStage", summary.blockedStage)
        .put_or_null("blockedReason", summary.blockedReason)
        .put_or_null("stopCode", summary.stopCode)
        .put("target", summary.target)
        .put_or_null("source", summary.source)
        .put("from", summary.from)
        .put_or_null("login", summary.login)
        .put("counts", summary.counts)
        .put_or_null("current", summary.current)
        .put("preview", summary.preview)
        .take();
}

json::Json to_json(const TransfersPage& page)
{
    // std::map iterates in byte order of its keys, and the ordered object keeps that order.
    json::Json days = json::Json::object();
    // `days` was made as an object beforehand, so a page without days gives {} where an untouched
    // Json would give null.
    for (const auto& [day, count] : page.days) days[day] = count;
    return json::ObjectWriter()
        .put("transfers", page.transfers)
        .put("days", days)
        .put("total", page.total)
        .put_or_null("next", page.next)
        .put("unreadable", page.unreadable)
        .put("any", page.any)
        .take();
}

// Goes through to_json, so the text and the value form cannot drift apart.
std::string TransfersPage::serialize() const { return json::dump(to_json(*this)); }

json::Json to_json(const TransferDetail& detail)
{
    // The summary stays nested under its own key, so its "attempts" does not clash with the one
    // written here.
    return json::ObjectWriter()
        .put("summary", detail.summary)
        .put("attempts", detail.attempts)
        .put("apps", detail.apps)
        .take();
}

std::string TransferDetail::serialize() const { return json::dump(to_json(*this)); }

} // namespace quindal::records
