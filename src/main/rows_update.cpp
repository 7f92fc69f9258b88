#include "main/commands.hpp"

#include "update/app_update_apply.hpp"

namespace quindal {

std::vector<CommandRow> update_command_rows()
{
    return {
        {"app_update_state", CommandKind::Sync,
         [](Call& call) -> Answer { return json::write_value(call.states.update.snapshot()); }},
        // Once the installer starts the process ends, so a success is never seen by the page.
        {"app_update_now", CommandKind::Async,
         [](Call& call) -> Answer { return answer_text(app_update::app_update_now(call.app, call.states.update)); }},
    };
}

} // namespace quindal
