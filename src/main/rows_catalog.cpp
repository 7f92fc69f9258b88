/*
 * Binds the catalog commands to their functions and passes each of them the process-wide service
 * client, which overlapping calls therefore share. Arguments are read first, in a fixed order, and
 * the first that cannot be read ends the call with its error before the catalog function runs.
 * Only catalog_cached is Sync and answers on the calling thread; the others run on pooled workers
 * and may finish in any order.
 */
#include "main/commands.hpp"

#include "appstore/apple_account.hpp"
#include "catalog/catalog_list.hpp"
#include "catalog/check.hpp"
#include "catalog/icon_exchange.hpp"
#include "catalog/resolve.hpp"
#include "catalog/resolved.hpp"
#include "catalog/sightings.hpp"
#include "service/service_client.hpp"

namespace quindal {
namespace {

// A failure to read the account counts as none: taking catalog entries works signed out.
std::optional<std::string> signed_in_account_key()
{
    auto status = account::read_apple_account();
    if (!status) return std::nullopt;
    return catalog::account_key(*status);
}

} // namespace

std::vector<CommandRow> catalog_command_rows()
{
    return {
        {"catalog_list", CommandKind::Async,
         [](Call& call) -> Answer {
             return answer(catalog::catalog_list(call.app, service::ServiceClient::process_wide()));
         }},
        {"catalog_cached", CommandKind::Sync,
         [](Call& call) -> Answer {
             auto cached = catalog::catalog_cached(call.app, service::ServiceClient::process_wide());
             // Having nothing cached is a successful answer of null, not an error, so the page can
             // tell it from a failed call.
             if (!cached) return nullptr;
             return catalog::to_json(*cached);
         }},
        {"catalog_take", CommandKind::Async,
         [](Call& call) -> Answer {
             auto keys = call.arg<std::vector<std::string>>("keys");
             if (!keys) return std::unexpected(keys.error());
             // The account lookup is passed as a function and not called here: catalog_take
             // decides whether and when it runs, and a call that fails on its keys never reads the
             // account.
             return answer(catalog::catalog_take(service::ServiceClient::process_wide(), *keys, signed_in_account_key));
         }},
        {"catalog_check", CommandKind::Async,
         [](Call& call) -> Answer {
             auto keys = call.arg<std::vector<std::string>>("keys");
             if (!keys) return std::unexpected(keys.error());
             return answer(catalog::catalog_check(call.app, call.states.downloads, service::ServiceClient::process_wide(),
                                                  *keys));
         }},
        {"catalog_icons", CommandKind::Async,
         [](Call& call) -> Answer {
             auto items = call.arg<std::vector<records::IconItem>>("items");
             if (!items) return std::unexpected(items.error());
             return answer(catalog::catalog_icons(service::ServiceClient::process_wide(), *items));
         }},
        {"catalog_icon_data", CommandKind::Async,
         [](Call& call) -> Answer {
             auto shas = call.arg<std::vector<std::string>>("shas");
             if (!shas) return std::unexpected(shas.error());
             return answer(catalog::catalog_icon_data(call.app, service::ServiceClient::process_wide(), *shas));
         }},
        {"catalog_report", CommandKind::Async,
         [](Call& call) -> Answer {
             auto udid = call.arg<std::string>("udid");
             if (!udid) return std::unexpected(udid.error());
             auto apps = call.arg<std::vector<records::SeenApp>>("apps");
             if (!apps) return std::unexpected(apps.error());
             auto device = call.optional_arg<records::SeenDevice>("device");
             if (!device) return std::unexpected(device.error());
             // The device goes on as an optional: missing or null arrives as empty and the call
             // still goes ahead, whereas a missing udid or apps has already ended it above.
             return answer(catalog::catalog_report(service::ServiceClient::process_wide(), *udid, *apps, *device));
         }},
    };
}

} // namespace quindal
