/*
 * Connects command names to the history module. A handler that takes arguments reads them one at a
 * time and returns the first failure, so the history function runs only once its arguments have
 * all been read. State comes in through the call, and the attempt and account rows also hand over
 * the process-wide service client. Results go back through the shared answer helper, or as JSON
 * put together here when the page needs another shape.
 */
#include "main/commands.hpp"

#include "journal/history.hpp"
#include "journal/history_query.hpp"
#include "service/service_client.hpp"

namespace quindal {

// The handlers capture nothing: what they work on arrives with each call, so the table can be
// built without any state at hand.
std::vector<CommandRow> journal_command_rows()
{
    return {
        {"history_calendar", CommandKind::Async,
         [](Call& call) -> Answer {
             auto month = call.arg<std::string>("month");
             if (!month) return std::unexpected(month.error());
             auto tz_offset = call.arg<std::int32_t>("tzOffset");
             if (!tz_offset) return std::unexpected(tz_offset.error());
             auto days = history::history_calendar(call.app, call.states.history, *month, *tz_offset);
             // The success value is reshaped below and does not pass through the answer helper, so
             // the error has to be turned into JSON by hand here.
             if (!days) return std::unexpected(to_json(days.error()));
             json::Json out = json::Json::object();
             // Each day becomes a key holding its two counts in order: a day with counts 3 and 1
             // comes out as [3, 1]. No days gives an empty object, not null.
             for (const auto& [day, counts] : *days) out[day] = json::Json::array({counts.first, counts.second});
             return out;
         }},
        {"history_transfer", CommandKind::Async,
         [](Call& call) -> Answer {
             auto key = call.arg<std::string>("key");
             if (!key) return std::unexpected(key.error());
             auto tz_offset = call.arg<std::int32_t>("tzOffset");
             if (!tz_offset) return std::unexpected(tz_offset.error());
             return answer(history::history_transfer(call.app, call.states.history, *key, *tz_offset));
         }},
        {"history_transfers", CommandKind::Async,
         [](Call& call) -> Answer {
             auto query = call.arg<records::TransferQuery>("query");
             if (!query) return std::unexpected(query.error());
             return answer(history::history_transfers(call.app, call.states.history, *query));
         }},
        {"history_record", CommandKind::Async,
         [](Call& call) -> Answer {
             auto run = call.arg<records::RunInput>("run");
             if (!run) return std::unexpected(run.error());
             // Both the run and the icons must be read before anything is recorded, so a bad icons
             // map leaves the history untouched.
             auto icons = call.arg<std::map<std::string, std::string>>("icons");
             if (!icons) return std::unexpected(icons.error());
             return answer(history::history_record(call.app, call.states.history, *run, *icons));
         }},
        {"history_attempt_begin", CommandKind::Async,
         [](Call& call) -> Answer {
             auto input = call.arg<records::BeginInput>("input");
             if (!input) return std::unexpected(input.error());
             return answer(history::history_attempt_begin(call.app, call.states.history,
                                                             service::ServiceClient::process_wide(), *input));
         }},
        {"history_attempt_progress", CommandKind::Async,
         [](Call& call) -> Answer {
             auto id = call.arg<Uuid>("id");
             if (!id) return std::unexpected(id.error());
             // A failed read of this optional argument still ends the call, just as it does for a
             // required one.
             auto bundle_id = call.optional_arg<std::string>("bundleId");
             if (!bundle_id) return std::unexpected(bundle_id.error());
             auto change = call.arg<records::Progress>("change");
             if (!change) return std::unexpected(change.error());
             // No outcome is taken from this call, so the page receives null once it returns and
             // cannot tell from the answer what was stored.
             history::history_attempt_progress(call.states.history, service::ServiceClient::process_wide(), *id,
                                               *bundle_id, *change);
             return nullptr;
         }},
        // Answers true once after the page's process died under a transfer, so the page that
        // comes back tells the person where the stopped transfer is recorded.
        {"page_run_stopped", CommandKind::Sync,
         [](Call& call) -> Answer { return call.states.history.page_run_stopped.exchange(false); }},
        {"history_account_fp", CommandKind::Async,
         [](Call& call) -> Answer {
             auto hash = call.arg<std::string>("hash");
             if (!hash) return std::unexpected(hash.error());
             auto fp = history::history_account_fp(service::ServiceClient::process_wide(), *hash);
             // Having no value is a normal answer here, given as null and not as an error.
             if (!fp) return nullptr;
             return json::Json(*fp);
         }},
    };
}

} // namespace quindal
