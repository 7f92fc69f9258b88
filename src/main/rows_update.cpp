#include "main/commands.hpp"

namespace quindal {

std::vector<CommandRow> update_command_rows()
{
    return {};
}

} // namespace quindal
