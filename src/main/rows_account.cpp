#include "main/commands.hpp"

namespace quindal {

std::vector<CommandRow> account_command_rows()
{
    return {};
}

} // namespace quindal
