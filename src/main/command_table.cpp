/*
 * Joins the rows of the command families into one table and finds a name by scanning it from the
 * front, so the first of two equal names wins.
 */
#include "main/commands.hpp"

namespace quindal {

std::span<const CommandRow> command_table()
{
    // Built once, on the first call, even when threads race, and never changed afterwards, so row
    // pointers stay valid.
    static const std::vector<CommandRow> table = [] {
        std::vector<CommandRow> rows;
        for (auto family : {shell_command_rows, update_command_rows, device_command_rows, account_command_rows,
                            catalog_command_rows, journal_command_rows, signin_command_rows,
                            library_command_rows}) {
            auto part = family();
            rows.insert(rows.end(), part.begin(), part.end());
        }
        return rows;
    }();
    return table;
}

const CommandRow* find_command(std::string_view name)
{
    // Only the exact name matches: no trimming, no folding of case.
    for (const auto& row : command_table())
        if (row.name == name) return &row;
    return nullptr;
}

} // namespace quindal
