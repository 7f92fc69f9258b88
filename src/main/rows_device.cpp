/*
 * Binds the device, icon and installation commands to their functions, reading the arguments first
 * and ending the call at the first that cannot be read. Most outcomes pass through answer(), but
 * device_preview and installation_counts build their JSON by hand, and start_device_watch returns
 * its function's result unchanged. Only installation_counts runs on the calling thread; the others
 * are Async and may overlap, so the states they borrow from the call can be in use by several
 * commands at once.
 */
#include "main/commands.hpp"

#include "devices/app_icons.hpp"
#include "devices/apps.hpp"
#include "devices/device_watch.hpp"
#include "devices/listing.hpp"
#include "devices/preview.hpp"
#include "install/counters.hpp"
#include "install/install_flow.hpp"
#include "install/saved_packages.hpp"

namespace quindal {

std::vector<CommandRow> device_command_rows()
{
    return {
        {"connected_device_ids", CommandKind::Async,
         [](Call&) -> Answer { return answer(devices::connected_device_ids()); }},
        {"list_devices", CommandKind::Async, [](Call&) -> Answer { return answer(devices::list_devices()); }},
        {"device_preview", CommandKind::Async,
         [](Call& call) -> Answer {
             auto udid = call.arg<std::string>("udid");
             if (!udid) return std::unexpected(udid.error());
             // Three outcomes are possible: an error, success without a picture, and success with
             // one. The error check has to come first, because the optional inside exists only on
             // success.
             auto picture = preview::device_preview(*udid);
             if (!picture) return std::unexpected(to_json(picture.error()));
             // No picture is a successful null, which the page can tell from the error above.
             if (!*picture) return nullptr;
             // The first star opens the expected and the second the optional; the text can be
             // moved out because picture is local and not used again.
             return json::Json(std::move(**picture));
         }},
        {"start_device_watch", CommandKind::Async,
         [](Call& call) -> Answer { return device_watch::start_device_watch(call.states.devices, call.app); }},
        {"list_apps", CommandKind::Async, [](Call& call) -> Answer {
             auto udid = call.arg<std::string>("udid");
             if (!udid) return std::unexpected(udid.error());
             return answer(list_apps(*udid));
         }},
        {"get_app_icons", CommandKind::Async, [](Call& call) -> Answer {
             auto udid = call.arg<std::string>("udid");
             if (!udid) return std::unexpected(udid.error());
             auto bundle_ids = call.arg<std::vector<std::string>>("bundleIds");
             if (!bundle_ids) return std::unexpected(bundle_ids.error());
             return answer(get_app_icons(*udid, *bundle_ids));
         }},
        {"install_app", CommandKind::Async, [](Call& call) -> Answer {
             auto request = call.arg<records::DownloadRequest>("request");
             if (!request) return std::unexpected(request.error());
             auto udid = call.arg<std::string>("udid");
             if (!udid) return std::unexpected(udid.error());
             // The downloads and history states are the same objects that download_app works on,
             // so an install and a download running together share them.
             return answer(install::install_app(call.app, *request, *udid, call.states.downloads, call.states.install,
                                                   call.states.history));
         }},
        {"list_install_packages", CommandKind::Async,
         [](Call& call) -> Answer { return answer(install::list_install_packages(call.app)); }},
        {"delete_install_packages", CommandKind::Async, [](Call& call) -> Answer {
             auto bundle_id = call.arg<std::string>("bundleId");
             if (!bundle_id) return std::unexpected(bundle_id.error());
             auto app_store_id = call.arg<std::string>("appStoreId");
             if (!app_store_id) return std::unexpected(app_store_id.error());
             auto account = call.optional_arg<std::string>("account");
             if (!account) return std::unexpected(account.error());
             // The account stays an optional, so leaving it out and sending an empty string reach
             // the function as different values.
             return answer(install::delete_install_packages(call.app, call.states.downloads, *bundle_id,
                                                            *app_store_id, *account));
         }},
        {"installation_counts", CommandKind::Sync, [](Call& call) -> Answer {
             auto counts = install::installation_counts(call.app);
             // This error converts to JSON as it is, without the to_json() step that a
             // CommandError takes.
             if (!counts) return std::unexpected(json::Json(counts.error()));
             // Starting from an object makes an empty set of counts answer {} rather than null.
             // Counts of 2 for "a" and 1 for "b" give {"a": 2, "b": 1}.
             json::Json table = json::Json::object();
             for (const auto& [key, count] : *counts) table[key] = count;
             return table;
         }},
    };
}

} // namespace quindal
