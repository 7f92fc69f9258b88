#pragma once
// The desktop mode: builds the application and its window and runs the event loop until the
// window is closed. Call on the process's main thread only.
#include <span>
#include <string>

#include "main/commands.hpp"

namespace quindal::shell {

// What a test build adds to the application; the release passes nothing.
// How the web view may use the GPU: as chosen for the renderer found, or one of WebKit's policies
// forced, so that the two can be measured against each other on one display.
enum class Acceleration { ByRenderer, OnDemand, Never };

struct DesktopExtras {
    // Commands looked up after the command table.
    std::span<const CommandRow> rows;
    // A script injected into the page after its document is parsed.
    std::string page_script;
    // The page's console messages are written to standard output.
    bool console_to_stdout = false;
    Acceleration acceleration = Acceleration::ByRenderer;
};

// Ends the process with status 0 once the window has closed and the exit tasks ran, or at once
// when a copy already running in the desktop session took the start over (it presents its
// window); returns 101 when the application cannot start ("Не удалось запустить Tezmar: …" on
// standard error).
int run_desktop(const DesktopExtras& extras);

} // namespace quindal::shell
