/*
 * Answers the preparation and sign-in commands of a command-line tool as a test's scenario
 * dictates. run_signin matches the arguments exactly, in the dialect the scenario names, then runs
 * a handler that returns the exit status; no value means the command is left to the caller. Each
 * run is its own process, so what lasts between runs lives in files: a login writes the state
 * file, account info reads it and revoke deletes it. The scenario's log must already hold the
 * current call when run_signin starts, because the choice of a prepare reply counts its lines.
 */
#include "fakes/support/ipatool_signin.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace quindal::fake {
namespace {

using json::Json;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// Writes straight to the descriptor, past the stdio buffers, so text is out at once and a later
// abort cannot lose it. One write may take just part of the text, hence the loop; a failed write
// ends it silently.
void put(int fd, const std::string& text)
{
    std::string_view rest(text);
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The public tool's text logger (zerolog's console writer): time, coloured level, message and
// coloured fields, colours whatever NO_COLOR says.
std::string log_line(const char* level, const std::string& message,
                     const std::vector<std::pair<std::string, std::string>>& fields = {})
{
    // ERR is red, every other level green. An empty message adds no space of its own, so the
    // fields follow the level directly.
    std::string colour = std::string(level) == "ERR" ? "\x1b[31m" : "\x1b[32m";
    std::string line = "\x1b[90m6:03PM\x1b[0m " + colour + level + "\x1b[0m";
    if (!message.empty()) line += " " + message;
    for (const auto& [key, value] : fields) line += " \x1b[36m" + key + "=\x1b[0m" + value;
    return line + "\n";
}

// A space is what brings the quotes: Test User is printed inside them, a single word stays bare.
std::string quoted(const std::string& text) { return text.find(' ') == std::string::npos ? text : "\"" + text + "\""; }

// A line of the terminal, CR or LF ended; none at the end of input.
std::optional<std::string> read_answer()
{
    std::string line;
    // Reads one byte at a time so that nothing after the line end is taken from the next
    // question's answer.
    char c;
    while (true) {
        ssize_t n = ::read(0, &c, 1);
        // Input that ends in the middle of a line still counts as an answer. An empty line gives
        // an empty string, which callers must keep apart from no value, the end of input.
        if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n' || c == '\r') return line;
        line.push_back(c);
    }
}

// Doubles as the pause between steps: a timeout returns false after the full wait. A byte that
// arrives is swallowed and also returns false, but cuts the pause short. End of input wakes poll
// too, and the read that then yields nothing tells it apart.
bool stdin_ended_within(std::chrono::milliseconds wait)
{
    pollfd watched{0, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::read(0, &c, 1) <= 0;
}

[[noreturn]] void cancelled()
{
    put(1, "{\"error\":\"cancelled\"}\n");
    std::exit(1);
}

// A value that is not a list serves every run. With a list of two, runs 0 and 1 take their own
// entries and run 5 takes entry 1. The list must not be empty, and the result refers into replies,
// which has to outlive it.
const Json& pick_run(const Json& replies, std::size_t run)
{
    if (!replies.is_array()) return replies;
    return replies.at(std::min(run, replies.size() - 1));
}

// Counts logged calls whose last argument is the command, then takes off one for the current call.
// Three matching lines give 2, so the third run gets the third reply; without a log every run
// counts as the first.
std::size_t earlier_runs(const Json& scenario, const std::string& command)
{
    if (!scenario.contains("log")) return 0;
    std::ifstream log(scenario.at("log").get<std::string>());
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);) {
        Json entry = Json::parse(line);
        const auto& args = entry.at("args");
        if (!args.empty() && args.back() == command) ++count;
    }
    return count == 0 ? 0 : count - 1;
}

int run_prepare(const Json& scenario)
{
    const Json replies = scenario.value("prepare", Json::object());
    const Json reply = pick_run(replies, earlier_runs(scenario, "prepare"));
    // With no gap, standard input is not looked at between lines, so a cancel is noticed at the
    // later waits at the earliest.
    auto gap = std::chrono::milliseconds(reply.value("gapMs", 0));
    for (const auto& line : reply.value("lines", Json::array())) {
        if (line.is_object() && line.contains("hexBytes")) {
            // Bytes a JSON scenario cannot carry (text that is not UTF-8).
            std::string hex = line.at("hexBytes").get<std::string>(), bytes;
            // Two digits make one byte: "fffe" gives 0xff at i = 0 and 0xfe at i = 2. The bound
            // leaves out an unpaired last digit.
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            put(1, bytes + "\n");
        } else {
            put(1, (line.is_string() ? line.get<std::string>() : json::dump(line)) + "\n");
        }
        if (gap.count() > 0 && stdin_ended_within(gap)) cancelled();
    }
    if (reply.contains("holdUntil")) {
        std::filesystem::path until = reply.at("holdUntil").get<std::string>();
        while (!std::filesystem::exists(until))
            if (stdin_ended_within(20ms)) cancelled();
    }
    if (reply.value("hang", false))
        while (true)
            if (stdin_ended_within(1000ms)) cancelled();
    // Ends by a signal instead of an exit status, after the lines have been written; "exit" then
    // has no effect.
    if (reply.value("crash", false)) std::abort();
    return reply.value("exit", 0);
}

struct Terminal {
    bool colour, cr, upper, cursor_query;
};

// Asks where the cursor is, as a prompt library does, and insists on the answer.
void cursor_query()
{
    // Kept so that the terminal's mode can be put back before any exit below.
    termios saved{};
    ::tcgetattr(0, &saved);
    termios raw = saved;
    // The terminal's answer has no line end, so line-by-line input would hold it back from read.
    // The two settings below make read return as soon as one byte is there.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(0, TCSANOW, &raw);
    put(1, "\x1b[6n");
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    // The expected answer, ESC [ 1 ; 1 R, is six bytes long. A position such as 10;1 needs seven,
    // so the loop stops one short and the comparison fails. The short poll keeps checking the
    // deadline when nothing arrives.
    while (answer.size() < 6 && std::chrono::steady_clock::now() < deadline) {
        pollfd watched{0, POLLIN, 0};
        if (::poll(&watched, 1, 100) <= 0) continue;
        char c;
        if (::read(0, &c, 1) <= 0) break;
        answer.push_back(c);
    }
    ::tcsetattr(0, TCSANOW, &saved);
    if (answer != "\x1b[1;1R") {
        std::fputs("stand-in ipatool: no cursor position answer\n", stderr);
        std::exit(3);
    }
}

void prompt(const Terminal& terminal, std::string text)
{
    // The query comes before the text, and the case change before the colour codes: raising the
    // final m of an escape sequence would break it. No line end follows, so the reader must
    // recognise an unfinished line.
    if (terminal.cursor_query) cursor_query();
    if (terminal.upper)
        for (char& c : text)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string out = terminal.cr ? "\r" : "";
    out += terminal.colour ? "\x1b[1;33m" + text + "\x1b[0m" : text;
    put(1, out);
}

// Changes the echo bit alone and keeps the rest of the terminal's mode. Login calls it just for
// "echoOn"; otherwise echo stays as the terminal's owner set it.
void set_echo(bool on)
{
    termios mode{};
    ::tcgetattr(0, &mode);
    if (on)
        mode.c_lflag |= ECHO;
    else
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &mode);
}

void save_state(const Json& scenario, const Json& login)
{
    if (!scenario.contains("state")) return;
    // The temporary stream closes at the end of this statement, so the file is complete on return.
    // An earlier sign-in is overwritten.
    std::ofstream(scenario.at("state").get<std::string>())
        << json::dump(Json{{"email", login.value("email", "")},
                           {"name", login.value("name", "Test User")},
                           {"dsid", login.value("dsid", "1234567890")},
                           {"storeFront", login.value("storeFront", "143469-16,29")}});
}

// Unlike the hang in run_prepare, this does not watch standard input, so closing it does not end
// the run; a signal has to.
[[noreturn]] void hang()
{
    while (true) std::this_thread::sleep_for(1h);
}

// The dialects differ in stream as well as wording: the public one logs to standard error, the
// other prints a CR LF line on standard output. Both exit with 1.
int login_failure(bool public_tool, const std::string& error)
{
    if (public_tool)
        put(2, log_line("ERR", "", {{"error", "\x1b[31m" + quoted(error) + "\x1b[0m"}, {"success", "false"}}));
    else
        put(1, "error=" + error + "\r\n");
    return 1;
}

int run_login(const Json& scenario, bool public_tool, const std::string& email_arg)
{
    const char* term = std::getenv("TERM");
    const char* no_colour = std::getenv("NO_COLOR");
    // Status 64 keeps a wrongly prepared terminal or environment apart from a refused sign-in,
    // which is 1. The null checks come before the strings are built from the variables.
    if (!::isatty(0) || !::isatty(1) || !::isatty(2) || term == nullptr || std::string(term) != "dumb" ||
        no_colour == nullptr || std::string(no_colour) != "1") {
        std::fputs("stand-in ipatool: auth login needs a terminal, TERM=dumb and NO_COLOR=1\n", stderr);
        return 64;
    }
    const Json login = scenario.value("login", Json::object());
    if (login.contains("lingerPidFile")) {
        // A helper that leaves the tool's process group but keeps its terminal open.
        pid_t helper = ::fork();
        // The child inherits descriptors 0 to 2, which is what holds the terminal open. The parent
        // does not wait for it, so the pid file may appear later than the first prompt. _Exit
        // skips the exit handlers and stdio buffers copied from the parent.
        if (helper == 0) {
            ::setsid();
            std::ofstream(login.at("lingerPidFile").get<std::string>()) << ::getpid();
            std::this_thread::sleep_for(60s);
            std::_Exit(0);
        }
    }
    Terminal terminal{login.value("colour", false), login.value("cr", false), login.value("upper", false),
                      login.value("cursorQuery", false)};
    auto say = [&](const std::string& text) {
        if (public_tool)
            put(1, log_line("INF", text));
        else
            prompt(terminal, text);
    };

    if (login.value("silent", false)) hang();
    std::string email = email_arg;
    if (!public_tool) {
        say("Enter Apple ID: ");
        auto answer = read_answer();
        if (!answer) return 1;
        email = *answer;
    }
    if (login.value("echoOn", false)) set_echo(true);
    say(public_tool ? "enter password:" : "Enter password: ");
    auto password = read_answer();
    if (!password) return 1;
    // Checked after both answers are in, with one message for either mistake, so the caller cannot
    // learn which was wrong.
    if (email != login.value("email", "") || *password != login.value("password", "")) {
        return login_failure(public_tool, public_tool ? "Your Apple ID or password was entered incorrectly."
                                                      : "bad credentials: apple failure -5000");
    }
    // The presence of the key starts the step, so an empty list asks for a code and accepts none.
    if (login.contains("codes")) {
        const auto codes = login.at("codes").get<std::vector<std::string>>();
        while (true) {
            say(public_tool ? "enter 2FA code:" : "Enter 2FA code: ");
            auto code = read_answer();
            if (!code) return 1;
            if (std::find(codes.begin(), codes.end(), *code) != codes.end()) break;
            // The public tool tries a code once; ours asks again.
            if (public_tool) return login_failure(true, "MZFinance.BadLogin.Configurator_message");
        }
    }
    // Looked at after the password and any code were accepted, so a scenario must supply right
    // answers to reach these endings. A value not listed below counts as success.
    const std::string outcome = login.value("outcome", "success");
    if (outcome == "hang") hang();
    if (outcome == "apple-5000") return login_failure(public_tool, "apple failure -5000");
    if (outcome == "locked") return login_failure(public_tool, "account is disabled");
    if (outcome == "network") return login_failure(public_tool, "dial tcp: lookup buy.itunes.apple.com: no such host");
    if (outcome == "limit") return login_failure(public_tool, "too many attempts (http 429)");
    if (outcome == "passphrase") {
        std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
        put(1, log_line("INF", "enter passphrase to unlock " + home +
                                   "/.ipatool (this is separate from your Apple ID password): "));
        // The answer is read and dropped; whatever it is, the run fails and no state is saved.
        read_answer();
        return 1;
    }
    if (outcome == "exit0-words") {
        // The text speaks of an error while the status is 0 and the state is saved, which catches
        // a caller that judges by the words.
        put(1, "error=network connection reset, but the sign-in was saved\r\n");
        save_state(scenario, login);
        return 0;
    }
    // Saved before success is announced, so a caller that reacts to the message already finds the
    // file.
    save_state(scenario, login);
    if (public_tool)
        put(1, log_line("INF", "",
                        {{"email", email}, {"name", quoted(login.value("name", "Test User"))}, {"success", "true"}}));
    else
        put(1, "signed in\r\n");
    return 0;
}

// No "state" key and a file that cannot be opened both mean signed out.
std::optional<Json> read_state(const Json& scenario)
{
    if (!scenario.contains("state")) return std::nullopt;
    std::ifstream in(scenario.at("state").get<std::string>());
    if (!in) return std::nullopt;
    return Json::parse(in);
}

int account_info(const Json& scenario, bool public_tool)
{
    auto state = read_state(scenario);
    if (!state) {
        put(1, json::dump(Json{{"error", "failed to get account: failed to get item: The specified item could not be "
                                         "found in the keyring"},
                               {"success", false}}) +
                   "\n");
        return 1;
    }
    // Relies on the four keys save_state writes. The identifier and store front appear in the
    // program's own dialect, not in the public one.
    Json line = public_tool ? Json{{"level", "info"},
                                   {"email", state->at("email")},
                                   {"name", state->at("name")},
                                   {"success", true},
                                   {"time", "2026-01-01T18:03:00Z"}}
                            : Json{{"email", state->at("email")},
                                   {"directoryServicesIdentifier", state->at("dsid")},
                                   {"storeFront", state->at("storeFront")},
                                   {"success", true}};
    put(1, json::dump(line) + "\n");
    return 0;
}

// How the public tool (cobra) refuses a command line: a logged error on standard error, exit 1.
int refuse_public(const std::string& why)
{
    // The reason is always put in quotes here, so callers pass inner quotes already escaped with a
    // backslash.
    put(2, log_line("ERR", "", {{"error", "\x1b[31m\"" + why + "\"\x1b[0m"}, {"success", "false"}}));
    return 1;
}

} // namespace

// The order matters: the version answer comes before the "neither" dialect refuses everything
// else, and sign-in commands come before the state file's. A dialect that is neither "public" nor
// "neither" is treated as the program's own.
std::optional<int> run_signin(const Json& scenario, const Args& argv)
{
    const std::string dialect = scenario.value("dialect", "ours");
    const bool public_tool = dialect == "public";
    const Args json_prefix = {"--format", "json", "--non-interactive"};
    const bool has_state = scenario.contains("state");
    const auto has_reply = [&](const char* command) {
        return scenario.contains("commands") && scenario.at("commands").contains(command);
    };

    if (scenario.contains("version") && !public_tool) {
        std::fputs("stand-in ipatool: \"version\" is only the public tool's\n", stderr);
        return 70;
    }
    if (argv == Args{"--version"}) {
        if (dialect == "public")
            put(1, "ipatool version " + scenario.value("version", std::string("2.2.0")) + "\n");
        else if (dialect == "neither")
            put(1, "othertool version 5.1\n");
        else
            put(1, "ipatool 1.4-tezmar\n");
        return 0;
    }
    if (dialect == "neither") {
        std::fputs("Error: unknown command for othertool\n", stderr);
        return 1;
    }
    if (!argv.empty() && argv[0] == "prepare") {
        if (public_tool) return refuse_public("unknown command \\\"prepare\\\" for \\\"ipatool\\\"");
        if (argv.size() != 1) return std::nullopt;
        return run_prepare(scenario);
    }
    if (argv.size() >= 2 && argv[0] == "auth" && argv[1] == "login") {
        if (public_tool) {
            if (argv.size() == 4 && argv[2] == "--email" && !argv[3].empty()) return run_login(scenario, true, argv[3]);
            if (argv.size() == 2) return refuse_public("required flag(s) \\\"email\\\" not set");
            // Names the last argument, whatever it is: "auth login --email" without a value is
            // refused as unknown flag: --email.
            return refuse_public("unknown flag: " + argv.back());
        }
        if (argv.size() != 2) return std::nullopt;
        return run_login(scenario, false, {});
    }
    Args rest(argv.begin(), argv.end());
    // A command the scenario answers itself goes to that answer, the state file or not.
    if (has_state && rest.size() == 5 && Args(rest.begin(), rest.begin() + 3) == json_prefix) {
        if (rest[3] == "auth" && rest[4] == "info" && !has_reply("auth info")) return account_info(scenario, public_tool);
        // A scripted "auth info" also turns this off, since that answer would not change when the
        // state file goes.
        if (rest[3] == "auth" && rest[4] == "revoke" && !has_reply("auth info") && !has_reply("auth revoke")) {
            // Removing a file that is not there is no error, so a second revoke succeeds as well.
            std::filesystem::remove(scenario.at("state").get<std::string>());
            put(1, json::dump(Json{{"success", true}}) + "\n");
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace quindal::fake
