#include "main/commands.hpp"

namespace quindal {

std::vector<CommandRow> device_command_rows()
{
    return {};
}

} // namespace quindal
