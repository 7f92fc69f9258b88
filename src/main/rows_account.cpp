#include "main/commands.hpp"

#include "appstore/apple_account.hpp"
#include "appstore/download_engine.hpp"

namespace quindal {

std::vector<CommandRow> account_command_rows()
{
    return {
        {"apple_account", CommandKind::Async, [](Call&) -> Answer { return answer(account::apple_account()); }},
        {"download_progress", CommandKind::Sync,
         [](Call& call) -> Answer { return json::write_value(call.states.downloads.progress_snapshot()); }},
        {"download_app", CommandKind::Async,
         [](Call& call) -> Answer {
             auto request = call.arg<records::DownloadRequest>("request");
             if (!request) return std::unexpected(request.error());
             auto purchase = call.optional_arg<records::ExpectedAccount>("purchaseAccount");
             if (!purchase) return std::unexpected(purchase.error());
             return answer(downloads::download_app(*request, *purchase, call.states.downloads));
         }},
    };
}

} // namespace quindal
