// The application as the end-to-end test runs it: the same start as the shipped program (its child
// modes included, since the program runs its own executable for them), then the real desktop with
// the walk's driver script in the page and two test-only commands. Nothing here is compiled into
// the application itself.
//
// Standard output carries "checkpoint <name>" when the driver reaches a step (the command answers
// once the test has created <HOME>/e2e-ack/<name>) and "probe <json>" for the driver's reports.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/app.hpp"
#include "main/child_modes.hpp"
#include "main/commands.hpp"
#include "shell/desktop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::mutex out_lock;

void print_line(const std::string& line)
{
    std::lock_guard lock(out_lock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

quindal::json::Json test_error(const std::string& message)
{
    return quindal::json::Json{{"code", "test"}, {"message", message}};
}

const quindal::CommandRow test_rows[] = {
    // The driver reached a step: the test takes its screenshot and looks at the stand-ins, then
    // lets the driver go on.
    {"test_checkpoint", quindal::CommandKind::Async,
     [](quindal::Call& call) -> quindal::Answer {
         auto name = call.arg<std::string>("name");
         if (!name) return std::unexpected(name.error());
         if (name->empty() || name->find_first_of("/\n") != std::string::npos)
             return std::unexpected(test_error("bad checkpoint name"));
         const char* home = std::getenv("HOME");
         if (home == nullptr) return std::unexpected(test_error("no HOME"));
         const fs::path ack = fs::path(home) / "e2e-ack" / *name;
         print_line("checkpoint " + *name);
         for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
              std::this_thread::sleep_for(50ms))
             if (fs::exists(ack)) return nullptr;
         return std::unexpected(test_error("the test never acknowledged checkpoint " + *name));
     }},
    // What the driver wants the test to see (a failure: the step and the page's text).
    {"test_report", quindal::CommandKind::Sync,
     [](quindal::Call& call) -> quindal::Answer {
         auto report = call.arg<quindal::json::Json>("report");
         if (!report) return std::unexpected(report.error());
         print_line("probe " + quindal::json::dump(*report));
         return nullptr;
     }},
};

std::string driver_script()
{
    std::ifstream in(TEZMAR_E2E_DRIVER);
    std::ostringstream text;
    text << in.rdbuf();
    // Which steps to walk, for a run that covers only part of it.
    const char* steps = std::getenv("TEZMAR_E2E_STEPS");
    return "window.__E2E_STEPS__ = " + quindal::json::dump(quindal::json::Json(steps ? steps : "")) + ";\n" +
           text.str();
}

} // namespace

int main(int argc, char** argv)
{
    using namespace quindal;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    switch (select_mode(args)) {
    case Mode::ReadApps:
        std::signal(SIGPIPE, SIG_IGN);
        return read_apps_child(std::span(args).subspan(1));
    case Mode::ReadIcons:
        std::signal(SIGPIPE, SIG_IGN);
        return read_icons_child(std::span(args).subspan(1));
    case Mode::Desktop:
        break;
    }
    shell::DesktopExtras extras;
    extras.rows = test_rows;
    extras.page_script = driver_script();
    extras.console_to_stdout = true;
    return shell::run_desktop(extras);
}
