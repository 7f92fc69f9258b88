/*
 * Picks the process's mode from its arguments: a child mode answers and exits, while the desktop
 * mode goes on to run the application.
 */
#include <csignal>
#include <string_view>
#include <vector>

#include "main/app.hpp"
#include "main/child_modes.hpp"
#include "platform/memory.hpp"
#include "shell/desktop.hpp"

int main(int argc, char** argv)
{
    using namespace quindal;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    switch (select_mode(args)) {
    case Mode::ReadApps:
        // A write to a closed pipe now returns an error instead of killing the child.
        std::signal(SIGPIPE, SIG_IGN);
        return read_apps_child(std::span(args).subspan(1));
    case Mode::ReadIcons:
        std::signal(SIGPIPE, SIG_IGN);
        return read_icons_child(std::span(args).subspan(1));
    case Mode::Desktop:
        break;
    }
    platform::keep_large_blocks_for_reuse();
    return shell::run_desktop({});
}
