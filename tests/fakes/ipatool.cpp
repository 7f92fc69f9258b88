// Stand-in for the App Store command-line tool. It accepts exactly the command lines the program
// gives the real tool, refuses every other one loudly (exit 64), and answers from a scenario file
// named by TEZMAR_IPATOOL_SCENARIO:
//
//   {"log": "<file>",                  every invocation appends {"args": [...]} as one line
//    "commands": {"auth info": <reply>, "auth revoke": ..., "get-version-metadata": ...,
//                 "list-versions": ..., "download": ...}}
//
// A reply: "stdout"/"stderr" (lists; a string is written as a raw line, anything else as one
// compact JSON line, as the tool prints with "--format json"), "fillStdout"/"fillStderr" (that
// many filler bytes after the lines), "exit" (status, default 0), "delayMs" (pause before exiting),
// "hang" (never exit). A download reply may add "progress" (texts written to standard output as
// they are, "progressDelayMs" apart) and "package" (a package written to the --output path; see
// tests/support/ipa_builder.hpp for its form).
//
// The sign-in side (tests/fakes/support/ipatool_signin.cpp) takes these top-level entries:
//   "dialect": "ours" (default), "public" (the public ipatool 2.x's command lines, prompts and
//              coloured log lines) or "neither" (refuses everything);
//   "prepare": the "prepare" run (a list: one per run, the last repeated);
//   "login":   the interactive "auth login";
//   "state":   a file with the signed-in account, shared by "auth login", "auth info", "auth revoke".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "common/json.hpp"
#include "fakes/support/ipatool_signin.hpp"
#include "support/ipa_builder.hpp"

namespace {

using quindal::json::Json;
using Args = std::vector<std::string>;

[[noreturn]] void refuse(int status, const std::string& why)
{
    std::cerr << "stand-in ipatool: " << why << std::endl;
    std::exit(status);
}

bool is_digits(const std::string& text)
{
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// What one accepted command line named.
struct Invocation {
    std::string command; // the scenario key
    std::optional<std::string> output;
};

// One accepted command-line shape: the arguments after the fixed leading ones.
struct Shape {
    bool non_interactive; // the short commands carry "--non-interactive", the download does not
    std::function<std::optional<Invocation>(const Args&)> match;
};

std::optional<Invocation> exactly(const Args& args, const Args& expected, const char* command)
{
    if (args != expected) return std::nullopt;
    return Invocation{command, std::nullopt};
}

const std::vector<Shape>& shapes()
{
    static const std::vector<Shape> all = {
        {true, [](const Args& a) { return exactly(a, {"auth", "info"}, "auth info"); }},
        {true, [](const Args& a) { return exactly(a, {"auth", "revoke"}, "auth revoke"); }},
        {true,
         [](const Args& a) -> std::optional<Invocation> {
             if (a.size() == 5 && a[0] == "get-version-metadata" && a[1] == "--app-id" && is_digits(a[2]) &&
                 a[3] == "--external-version-id" && is_digits(a[4]))
                 return Invocation{"get-version-metadata", std::nullopt};
             return std::nullopt;
         }},
        {true,
         [](const Args& a) -> std::optional<Invocation> {
             if (a.size() == 5 && a[0] == "list-versions" && a[1] == "--app-id" && is_digits(a[2]) &&
                 a[3] == "--platform" && a[4] == "iphone")
                 return Invocation{"list-versions", std::nullopt};
             return std::nullopt;
         }},
        {false,
         [](const Args& a) -> std::optional<Invocation> {
             bool base = (a.size() == 7 || a.size() == 9) && a[0] == "download" && a[1] == "--app-id" &&
                         is_digits(a[2]) && a[3] == "--platform" && a[4] == "iphone" && a[5] == "--output" &&
                         !a[6].empty();
             if (!base) return std::nullopt;
             if (a.size() == 9 && !(a[7] == "--external-version-id" && is_digits(a[8]))) return std::nullopt;
             return Invocation{"download", a[6]};
         }},
    };
    return all;
}

std::optional<Invocation> recognise(const Args& argv)
{
    if (argv.size() < 2 || argv[0] != "--format" || argv[1] != "json") return std::nullopt;
    Args rest(argv.begin() + 2, argv.end());
    bool non_interactive = !rest.empty() && rest[0] == "--non-interactive";
    if (non_interactive) rest.erase(rest.begin());
    for (const auto& shape : shapes()) {
        if (shape.non_interactive != non_interactive) continue;
        if (auto found = shape.match(rest)) return found;
    }
    return std::nullopt;
}

void write_lines(std::FILE* stream, const Json& lines)
{
    if (lines.is_null()) return;
    for (const auto& line : lines) {
        std::string text = line.is_string() ? line.get<std::string>() : quindal::json::dump(line);
        text.push_back('\n');
        std::fwrite(text.data(), 1, text.size(), stream);
    }
    std::fflush(stream);
}

void write_filler(std::FILE* stream, std::uint64_t bytes)
{
    std::string line(99, '.');
    line.push_back('\n');
    while (bytes > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, line.size()));
        // A reader that stopped listening is not our problem; keep going as a real tool would.
        if (std::fwrite(line.data(), 1, n, stream) != n) break;
        bytes -= n;
    }
    std::fflush(stream);
}

void sleep_ms(std::int64_t ms)
{
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int run(const Args& argv)
{
    const char* scenario_path = std::getenv("TEZMAR_IPATOOL_SCENARIO");
    if (scenario_path == nullptr) refuse(66, "TEZMAR_IPATOOL_SCENARIO is not set");
    std::ifstream in(scenario_path);
    if (!in) refuse(66, std::string("cannot read the scenario ") + scenario_path);
    Json scenario = Json::parse(in);

    if (scenario.contains("log")) {
        std::ofstream log(scenario.at("log").get<std::string>(), std::ios::app);
        log << quindal::json::dump(Json{{"args", argv}, {"pid", static_cast<long>(::getpid())}}) << '\n';
    }
    if (auto status = quindal::fake::run_signin(scenario, argv)) return *status;

    auto invocation = recognise(argv);
    if (!invocation) {
        std::string line;
        for (const auto& arg : argv) line += " '" + arg + "'";
        refuse(64, "unexpected arguments:" + line);
    }
    const Json& commands = scenario.at("commands");
    if (!commands.contains(invocation->command))
        refuse(65, "the scenario has no answer for '" + invocation->command + "'");
    const Json& reply = commands.at(invocation->command);

    if (invocation->command == "download") {
        std::int64_t gap = reply.value("progressDelayMs", std::int64_t{0});
        for (const auto& piece : reply.value("progress", Json::array())) {
            std::string text = piece.get<std::string>();
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            sleep_ms(gap);
        }
        if (reply.contains("package"))
            quindal::test::write_ipa(*invocation->output, quindal::test::ipa_spec_from_json(reply.at("package")));
    }

    write_lines(stdout, reply.value("stdout", Json()));
    write_filler(stdout, reply.value("fillStdout", std::uint64_t{0}));
    write_lines(stderr, reply.value("stderr", Json()));
    write_filler(stderr, reply.value("fillStderr", std::uint64_t{0}));
    if (reply.value("hang", false))
        while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    sleep_ms(reply.value("delayMs", std::int64_t{0}));
    return reply.value("exit", 0);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(Args(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        refuse(70, std::string("broken scenario: ") + error.what());
    }
}
