#include "main/child_modes.hpp"

namespace quindal {

// Filled in by the device work; until then both modes answer "cannot start".
int read_apps_child(std::span<const std::string_view>)
{
    return 2;
}

int read_icons_child(std::span<const std::string_view>)
{
    return 2;
}

} // namespace quindal
