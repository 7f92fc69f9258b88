#include "main/commands.hpp"

#include "appstore/apple_account.hpp"

namespace quindal {

std::vector<CommandRow> account_command_rows()
{
    return {
        {"apple_account", CommandKind::Async, [](Call&) -> Answer { return answer(account::apple_account()); }},
        {"download_progress", CommandKind::Sync,
         [](Call& call) -> Answer { return json::write_value(call.states.downloads.progress_snapshot()); }},
    };
}

} // namespace quindal
