#include "main/commands.hpp"

#include "common/tools.hpp"

namespace quindal {

std::vector<CommandRow> shell_command_rows()
{
    return {
        {"inspect_environment", CommandKind::Sync, [](Call&) -> Answer { return inspect_environment(); }},
    };
}

} // namespace quindal
