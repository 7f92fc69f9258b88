#include "main/commands.hpp"

#include "catalog/catalog.hpp"
#include "common/tools.hpp"
#include "main/keyboard.hpp"

// The commands whose whole body lives here: flag writes and answers that need no module. Each
// flag write is a sequentially consistent exchange, taken without any lock so that a cancel is
// recorded at once even while the operation it stops holds its state's locks.
namespace quindal {

std::vector<CommandRow> shell_command_rows()
{
    return {
        {"inspect_environment", CommandKind::Sync, [](Call&) -> Answer { return inspect_environment(); }},
        {"keyboard_layout", CommandKind::Async, nullptr,
         [](Call& call, Respond respond) { keyboard::keyboard_layout(call.app, std::move(respond)); }},
        {"app_update_busy", CommandKind::Sync,
         [](Call& call) -> Answer {
             auto busy = call.arg<bool>("busy");
             if (!busy) return std::unexpected(busy.error());
             call.states.update.busy.exchange(*busy);
             return nullptr;
         }},
        {"app_update_retry", CommandKind::Sync,
         [](Call& call) -> Answer {
             call.states.update.check_retry.notify();
             call.states.update.check_wake.notify();
             return nullptr;
         }},
        // The diagnostic log is not kept on this build; the page may still open and write it.
        {"test_log_open", CommandKind::Sync, [](Call&) -> Answer { return nullptr; }},
        {"test_log_write", CommandKind::Sync,
         [](Call& call) -> Answer {
             auto entries = call.arg<std::vector<json::Value>>("entries");
             if (!entries) return std::unexpected(entries.error());
             return nullptr;
         }},
        {"placeholder_scan_supported", CommandKind::Sync, [](Call&) -> Answer { return true; }},
        {"cancel_downloads", CommandKind::Sync,
         [](Call& call) -> Answer {
             call.states.downloads.cancel_requested.exchange(true);
             return nullptr;
         }},
        {"catalog_check_cancel", CommandKind::Sync,
         [](Call&) -> Answer {
             catalog::CATALOG_CHECK_STOP.exchange(true);
             return nullptr;
         }},
        {"cancel_installation", CommandKind::Sync,
         [](Call& call) -> Answer {
             call.states.install.stop_requested.exchange(true);
             return nullptr;
         }},
        {"prepare_installation", CommandKind::Sync,
         [](Call& call) -> Answer {
             call.states.install.stop_requested.exchange(false);
             return nullptr;
         }},
    };
}

} // namespace quindal
