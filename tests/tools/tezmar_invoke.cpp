// tezmar-invoke: runs one command through the real dispatcher and command table, without a window.
//
//     tezmar-invoke [--tools DIR] <command> ['<json arguments>']
//     tezmar-invoke [--tools DIR] [--opener PROGRAM] --session [--time-scale X]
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
//
// --session keeps one set of states for many commands read from standard input, and starts the
// sign-in preparation first and stops it at the end, as the application's set-up and exit do.
// --time-scale multiplies every wait of the sign-in, its preparation and the installation (0.01 for
// tests). A line:
//     <command> [<json>]        events, then "value <json>" or "error <json>"
//     wait <command> <json> <key> <json value> <ms>
//                               the command again every 50 ms until the answer's key holds the value;
//                               prints the last answer; the exit status is 1 if one ran out
//     & <command> [<json>]      in the background; "[<line>] value|error <json>" when it comes
//     await <event> <key> <json value> <ms>
//                               until an event of that name whose payload's key holds the value
//                               has been sent; prints nothing, or "timeout <event>" and the exit
//                               status is 1 if it ran out
//     join                      until every background command has answered
//     sleep <ms>
//     @close_stale_attempts     the journal's recovery of attempts left open; printed like a command
//     @sync_history             one synchronisation pass with the service; "value null" or "error <json>"
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "appstore/transfer.hpp"
#include "common/json.hpp"
#include "common/tools.hpp"
#include "install/install_flow.hpp"
#include "journal/history.hpp"
#include "main/app.hpp"
#include "main/app_states.hpp"
#include "main/child_modes.hpp"
#include "main/dispatcher.hpp"
#include "platform/folders.hpp"
#include "signin/login_prepare.hpp"
#include "signin/timing.hpp"
#include "sync/sync.hpp"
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
    std::fputs("usage: tezmar-invoke [--tools DIR] <command> ['<json arguments>']\n"
               "       tezmar-invoke [--tools DIR] --session [--time-scale X]\n",
               stderr);
    return 2;
}

using quindal::Answer;
using quindal::json::Json;

std::string trim(std::string_view text)
{
    auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// The first word and the rest of the text after it.
std::pair<std::string, std::string> split_word(std::string_view text)
{
    std::string trimmed = trim(text);
    auto space = trimmed.find(' ');
    if (space == std::string::npos) return {trimmed, {}};
    return {trimmed.substr(0, space), trim(std::string_view(trimmed).substr(space + 1))};
}

std::string answer_line(const Answer& answer)
{
    return answer ? "value " + quindal::json::dump(*answer) : "error " + quindal::json::dump(answer.error());
}

class Session {
public:
    Session(quindal::test::RecordingShell& app, quindal::AppStates& states) : m_app(app), m_states(states) {}

    // One command to its answer, the driver's thread running what commands hand to the main thread.
    Answer run(const std::string& command, const std::string& body)
    {
        std::mutex lock;
        std::optional<Answer> answer;
        quindal::Dispatcher dispatcher(m_app, m_states);
        bool known = dispatcher.invoke(command, body.empty() ? "{}" : body, [&](Answer outcome) {
            {
                std::lock_guard guard(lock);
                answer = std::move(outcome);
            }
            m_app.wake();
        });
        if (!known) return std::unexpected(quindal::not_found_error(command));
        m_app.pump([&] {
            std::lock_guard guard(lock);
            return answer.has_value();
        });
        return *answer;
    }

    void background(std::size_t line_number, const std::string& command, const std::string& body)
    {
        ++m_outstanding;
        quindal::Dispatcher dispatcher(m_app, m_states);
        bool known = dispatcher.invoke(command, body.empty() ? "{}" : body, [this, line_number](Answer outcome) {
            print_line("[" + std::to_string(line_number) + "] " + answer_line(outcome));
            --m_outstanding;
            m_app.wake();
        });
        if (!known) {
            print_line("[" + std::to_string(line_number) + "] error " + quindal::json::dump(quindal::not_found_error(command)));
            --m_outstanding;
        }
    }

    void join()
    {
        m_app.pump([&] { return m_outstanding.load() == 0; });
    }

private:
    quindal::test::RecordingShell& m_app;
    quindal::AppStates& m_states;
    std::atomic<int> m_outstanding{0};
};

int run_session(quindal::test::RecordingShell& app, quindal::AppStates& states)
{
    using namespace quindal;
    login_prepare::start_login_prepare(states.prepare);
    login_prepare::set_prepare_handle(states.prepare.shared());
    Session session(app, states);
    int status = 0;
    std::size_t line_number = 0;
    for (std::string line; std::getline(std::cin, line);) {
        ++line_number;
        auto [word, rest] = split_word(line);
        if (word.empty() || word.starts_with("#")) continue;
        if (word == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(rest)));
        } else if (word == "@close_stale_attempts") {
            auto closed = history::close_stale_attempts(app, states.history);
            print_line(closed ? std::string("value null") : "error " + json::dump(to_json(closed.error())));
        } else if (word == "@sync_history") {
            auto service = sync::client_service(service::ServiceClient::process_wide());
            auto passed = sync::sync_history(app, states.history, *service);
            print_line(passed ? std::string("value null")
                              : "error " + json::dump(to_json(CommandError::make("sync", passed.error()))));
        } else if (word == "join") {
            session.join();
        } else if (word == "&") {
            auto [command, body] = split_word(rest);
            session.background(line_number, command, body);
        } else if (word == "await") {
            // await <event> <key> <json value> <ms>; the arguments are one word.
            auto [name, after_name] = split_word(rest);
            auto [key, after_key] = split_word(after_name);
            auto last_space = after_key.rfind(' ');
            auto expected = json::parse(after_key.substr(0, last_space), json::Duplicates::KeepLast);
            if (last_space == std::string::npos || !expected) {
                std::fprintf(stderr, "tezmar-invoke: line %zu: await <event> <key> <value> <ms>\n", line_number);
                return 2;
            }
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoll(after_key.substr(last_space + 1)));
            auto sent = [&] {
                for (const auto& event : app.events())
                    if (event.name == name && event.payload && event.payload->is_object() && event.payload->contains(key) &&
                        event.payload->at(key) == *expected)
                        return true;
                return false;
            };
            while (!sent()) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    status = 1;
                    print_line("timeout " + name);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (word == "wait") {
            // wait <command> <json> <key> <json value> <ms>; the arguments are one word.
            auto [command, after_command] = split_word(rest);
            auto [body, after_body] = split_word(after_command);
            auto [key, after_key] = split_word(after_body);
            auto last_space = after_key.rfind(' ');
            auto expected = json::parse(after_key.substr(0, last_space), json::Duplicates::KeepLast);
            if (last_space == std::string::npos || !expected) {
                std::fprintf(stderr, "tezmar-invoke: line %zu: wait <command> <json> <key> <value> <ms>\n", line_number);
                return 2;
            }
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoll(after_key.substr(last_space + 1)));
            while (true) {
                Answer answer = session.run(command, body);
                bool met = answer && answer->is_object() && answer->contains(key) && answer->at(key) == *expected;
                if (met || std::chrono::steady_clock::now() >= deadline) {
                    if (!met) {
                        status = 1;
                        print_line("timeout " + answer_line(answer));
                    } else {
                        print_line(answer_line(answer));
                    }
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        } else {
            print_line(answer_line(session.run(word, rest)));
        }
    }
    session.join();
    login_prepare::stop_login_prepare(states.prepare);
    app.close_main_loop();
    return status;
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
    // The folder opener of open_download_folder, a stand-in in tests.
    if (args.size() >= 2 && args[0] == "--opener") {
        downloads::folder_opener() = std::filesystem::path(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    bool session_mode = !args.empty() && args[0] == "--session";
    std::optional<double> time_scale;
    if (session_mode && args.size() == 3 && args[1] == "--time-scale") time_scale = std::stod(std::string(args[2]));
    else if (session_mode && args.size() != 1) return usage();
    if (args.empty() || args.size() > 2) {
        if (!session_mode) return usage();
    }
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
    if (time_scale) {
        signin::set_timing(signin::scaled_timing(*time_scale));
        install::set_timing(install::scaled_timing(*time_scale));
    }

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

    if (session_mode) return run_session(*app, *states);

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
