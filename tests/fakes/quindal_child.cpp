// Stands in for the program's own executable in its two child modes, calling the very entries the
// executable's mode selection calls. TEZMAR_TEST_TOOLS_BASE names the folder the tools folder
// hangs off (the executable's own folder otherwise), so a test can give it the stand-in library.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/tools.hpp"
#include "main/child_modes.hpp"

int main(int argc, char** argv)
{
    if (const char* base = std::getenv("TEZMAR_TEST_TOOLS_BASE")) quindal::set_tools_base(base);
    std::vector<std::string_view> args;
    for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "--read-apps") return quindal::read_apps_child(args);
    if (mode == "--read-icons") return quindal::read_icons_child(args);
    std::fprintf(stderr, "quindal_child: only the child modes are served here\n");
    return 64;
}
