#include "main/commands.hpp"

#include "common/json_raw.hpp"
#include "library/library.hpp"
#include "library/store.hpp"

namespace quindal {
namespace {

// The library's result text is made once per version of the library and kept with it; a tree of a
// library of thousands of apps would cost more than the command itself.
Answer answer_library(const library::LibraryResult<library::LibraryAnswer>& outcome)
{
    if (!outcome) return std::unexpected(json::Json(outcome.error()));
    return json::raw_text(outcome->text());
}

} // namespace

// The library commands run queued, off the window's thread, in the order the page called them, so
// that it takes their answers in that order: a first read parses a file of tens of megabytes, a
// change waits for another copy of the program's and writes the file, and even a read from memory
// copies its answer text, all too long for a window that must keep drawing. A read answers the
// library held in memory; a change reads the file only when another copy of the program changed
// it, and writes it once.
std::vector<CommandRow> library_command_rows()
{
    return {
        {"library_read", CommandKind::Queued,
         [](Call& call) -> Answer { return answer_library(library::library_read(call.app, call.states.library)); }},
        {"library_save_apps", CommandKind::Queued,
         [](Call& call) -> Answer {
             auto apps = call.arg<std::vector<records::LibraryApp>>("apps");
             if (!apps) return std::unexpected(apps.error());
             return answer_library(library::library_save_apps(call.app, call.states.library, std::move(*apps)));
         }},
        {"library_remove_apps", CommandKind::Queued,
         [](Call& call) -> Answer {
             auto bundle_ids = call.arg<std::vector<std::string>>("bundleIds");
             if (!bundle_ids) return std::unexpected(bundle_ids.error());
             return answer_library(library::library_remove_apps(call.app, call.states.library, *bundle_ids));
         }},
        {"library_move_apps", CommandKind::Queued,
         [](Call& call) -> Answer {
             auto bundle_ids = call.arg<std::vector<std::string>>("bundleIds");
             if (!bundle_ids) return std::unexpected(bundle_ids.error());
             auto group_id = call.optional_arg<std::string>("groupId");
             if (!group_id) return std::unexpected(group_id.error());
             return answer_library(library::library_move_apps(call.app, call.states.library, *bundle_ids, *group_id));
         }},
        {"library_create_group", CommandKind::Queued,
         [](Call& call) -> Answer {
             auto name = call.arg<std::string>("name");
             if (!name) return std::unexpected(name.error());
             return answer_library(library::library_create_group(call.app, call.states.library, *name));
         }},
        {"library_add_versions", CommandKind::Queued,
         [](Call& call) -> Answer {
             auto items = call.arg<std::vector<records::VersionSighting>>("items");
             if (!items) return std::unexpected(items.error());
             auto now = call.arg<std::string>("now");
             if (!now) return std::unexpected(now.error());
             return answer_library(library::library_add_versions(call.app, call.states.library, *items, *now));
         }},
        {"store_availability", CommandKind::Async,
         [](Call& call) -> Answer {
             auto ids = call.arg<std::vector<std::string>>("ids");
             if (!ids) return std::unexpected(ids.error());
             auto country = call.optional_arg<std::string>("country");
             if (!country) return std::unexpected(country.error());
             auto cached_only = call.optional_arg<bool>("cachedOnly");
             if (!cached_only) return std::unexpected(cached_only.error());
             return answer_text(store::store_availability(call.app, call.states.store, *ids, *country, *cached_only));
         }},
    };
}

} // namespace quindal
