// tezmar-invoke: runs one command through the real dispatcher and command table, without a window.
//
//     tezmar-invoke [--tools DIR] <command> ['<json arguments>']
//
// Prints each event the command emits as a line "event <name> <json payload>" (just
// "event <name>" for an event without payload), then the answer as one line of JSON. Exits 0 for a
// value, 1 for an error value, 2 for a wrong command line. The application folders come from HOME
// and XDG_* as for the application; DIR stands for the folder beside the executable where the
// tools and the device libraries are looked for (default: this program's own folder).
//
// Like the application, it also serves the child modes "--read-apps" and "--read-icons", which
// list_apps and get_app_icons start on the running program; such a child takes DIR from
// TEZMAR_INVOKE_TOOLS, which the driver sets for it.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/tools.hpp"
#include "main/app.hpp"
#include "main/app_states.hpp"
#include "main/child_modes.hpp"
#include "main/dispatcher.hpp"
#include "platform/folders.hpp"
#include "support/recording_shell.hpp"

namespace {

std::mutex out_lock;

void print_line(const std::string& line)
{
    std::lock_guard lock(out_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int usage()
{
    std::fputs("usage: tezmar-invoke [--tools DIR] <command> ['<json arguments>']\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace quindal;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (Mode mode = select_mode(args); mode != Mode::Desktop) {
        if (const char* base = std::getenv("TEZMAR_INVOKE_TOOLS")) set_tools_base(base);
        std::signal(SIGPIPE, SIG_IGN);
        auto rest = std::span(args).subspan(1);
        return mode == Mode::ReadApps ? read_apps_child(rest) : read_icons_child(rest);
    }
    std::optional<std::filesystem::path> tools;
    if (args.size() >= 2 && args[0] == "--tools") {
        tools = std::filesystem::path(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || args.size() > 2) return usage();
    if (!tools) {
        auto own = platform::executable_folder();
        if (!own) {
            std::fputs("tezmar-invoke: cannot find its own folder\n", stderr);
            return 2;
        }
        tools = *own;
    }
    set_tools_base(*tools);
    // Read by the child modes this program starts on itself.
    ::setenv("TEZMAR_INVOKE_TOOLS", tools->c_str(), 1);

    std::string_view command = args[0];
    std::string body = args.size() == 2 ? std::string(args[1]) : std::string("{}");

    // Lives past main's end: an asynchronous body that outlives the answer still holds them.
    static auto* app = new test::RecordingShell;
    static auto* states = new AppStates;
    app->on_event([](const test::RecordedEvent& event) {
        std::string line = "event " + event.name;
        if (event.payload) line += " " + json::dump(*event.payload);
        print_line(line);
    });

    std::mutex answer_lock;
    std::optional<Answer> answer;
    Dispatcher dispatcher(*app, *states);
    bool known = dispatcher.invoke(command, body, [&](Answer outcome) {
        {
            std::lock_guard lock(answer_lock);
            answer = std::move(outcome);
        }
        app->wake();
    });
    if (!known) {
        print_line(json::dump(not_found_error(command)));
        return 1;
    }
    // This thread is the driver's main thread: it runs what commands hand to the main thread.
    app->pump([&] {
        std::lock_guard lock(answer_lock);
        return answer.has_value();
    });
    app->close_main_loop();
    std::lock_guard lock(answer_lock);
    if (*answer) {
        print_line(json::dump(**answer));
        return 0;
    }
    print_line(json::dump(answer->error()));
    return 1;
}
