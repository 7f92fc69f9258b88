#include "main/commands.hpp"

namespace quindal {

std::vector<CommandRow> catalog_command_rows()
{
    return {};
}

} // namespace quindal
