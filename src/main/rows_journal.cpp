#include "main/commands.hpp"

namespace quindal {

std::vector<CommandRow> journal_command_rows()
{
    return {};
}

} // namespace quindal
