// Stand-in for the App Store command-line tool. It accepts exactly the command lines the program
// gives the real tool, refuses every other one loudly (exit 64), and answers from a scenario file
// named by TEZMAR_IPATOOL_SCENARIO:
//
//   {"log": "<file>",                  every invocation appends {"args": [...]} as one line
//    "commands": {"auth info": <reply>, "auth revoke": ..., "get-version-metadata": ...,
//                 "list-versions": ..., "download": ...}}
//
// The "list-versions" reply may instead hold "byAppId": {"<--app-id>": <reply>, ...}, one reply per
// app; an app it does not list is refused (exit 65).
//
// A reply: "stdout"/"stderr" (lists; a string is written as a raw line, anything else as one
// compact JSON line, as the tool prints with "--format json"), "fillStdout"/"fillStderr" (that
// many filler bytes after the lines), "exit" (status, default 0), "delayMs" (pause before exiting),
// "hang" (never exit). A download reply may add "progress" (texts written to standard output as
// they are, "progressDelayMs" apart) and "package" (a package written to the --output path; see
// tests/support/ipa_builder.hpp for its form). With "pieces" (a count) the package grows in that
// many pieces, "pieceDelayMs" apart, each followed by a progress-bar redraw ending in a carriage
// return unless "quietProgress" is set; "hangAfter" (a piece count) stops growing there and hangs,
// or, with "holdUntil": "<file>", waits there until that file exists and then goes on.
//
// A download reply may instead hold "byApp": {"<app id>": reply, "<app id>@<external version id>":
// reply}: the reply for the app (and pinned version) the command line names; a line it has no
// reply for is refused loudly.
//
// A download reply's "stream" ({"bytesPerSecond", "seconds", "lineEveryMs"}) writes raw bytes at
// that rate instead of a package, with a progress line per tick (for the benchmark).
//
// In the public dialect the download takes no "--platform" (refused as the public tool before
// 2.3.1 refuses it) and writes "<output>.tmp" first: an existing one is continued from its size,
// as the public tool resumes, and renamed to the output only when the download completes.
//
// The sign-in side (tests/fakes/support/ipatool_signin.cpp) takes these top-level entries:
//   "dialect": "ours" (default), "public" (the public ipatool 2.x's command lines, prompts and
//              coloured log lines) or "neither" (refuses everything);
//   "version": the public tool's version in its "--version" answer ("ipatool version <v>"; 2.2.0
//              unless given, "dev" for a build without release flags); refused with another dialect;
//   "prepare": the "prepare" run (a list: one per run, the last repeated);
//   "login":   the interactive "auth login";
//   "state":   a file with the signed-in account, shared by "auth login", "auth info", "auth revoke".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Set once from the scenario before the command line is matched.
bool public_dialect = false;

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
    std::string app_id;
};

// One accepted command-line shape: the arguments after the fixed leading ones.
struct Shape {
    bool non_interactive; // the short commands carry "--non-interactive", the download does not
    std::function<std::optional<Invocation>(const Args&)> match;
};

std::optional<Invocation> exactly(const Args& args, const Args& expected, const char* command)
{
    if (args != expected) return std::nullopt;
    return Invocation{command, std::nullopt, {}};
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
                 return Invocation{"get-version-metadata", std::nullopt, {}};
             return std::nullopt;
         }},
        {true,
         [](const Args& a) -> std::optional<Invocation> {
             if (a.size() == 5 && a[0] == "list-versions" && a[1] == "--app-id" && is_digits(a[2]) &&
                 a[3] == "--platform" && a[4] == "iphone")
                 return Invocation{"list-versions", std::nullopt, a[2]};
             if (public_dialect && a.size() == 3 && a[0] == "list-versions" && a[1] == "--app-id" && is_digits(a[2]))
                 return Invocation{"list-versions", std::nullopt, a[2]};
             return std::nullopt;
         }},
        {false,
         [](const Args& a) -> std::optional<Invocation> {
             // Ours: --platform iphone before --output; the public tool's line has no platform.
             const std::size_t at = public_dialect ? 3 : 5;
             bool base = (a.size() == at + 2 || a.size() == at + 4) && a[0] == "download" && a[1] == "--app-id" &&
                         is_digits(a[2]) && (public_dialect || (a[3] == "--platform" && a[4] == "iphone")) &&
                         a[at] == "--output" && !a[at + 1].empty();
             if (!base) return std::nullopt;
             if (a.size() == at + 4 && !(a[at + 2] == "--external-version-id" && is_digits(a[at + 3])))
                 return std::nullopt;
             return Invocation{"download", a[at + 1], {}};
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

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the package, at once or growing piece by piece with a progress bar, the way each dialect
// lays it down.
void download_package(const Json& reply, const std::string& output)
{
    const std::string built = output + ".stand-in";
    quindal::test::write_ipa(built, quindal::test::ipa_spec_from_json(reply.at("package")));
    const std::string bytes = read_all(built);
    std::remove(built.c_str());

    const std::string target = public_dialect ? output + ".tmp" : output;
    std::size_t offset = 0;
    if (public_dialect) offset = read_all(target).size(); // the public tool resumes what it finds
    std::ofstream out(target, public_dialect ? std::ios::binary | std::ios::app : std::ios::binary | std::ios::trunc);
    const std::size_t left = offset < bytes.size() ? bytes.size() - offset : 0;
    const std::int64_t pieces = std::max<std::int64_t>(1, reply.value("pieces", std::int64_t{1}));
    const std::int64_t hang_after = reply.value("hangAfter", std::int64_t{-1});
    const bool quiet = reply.value("quietProgress", false) || !reply.contains("pieces");
    const double total_mb = static_cast<double>(bytes.size()) / 1e6;
    std::size_t written = 0;
    for (std::int64_t piece = 1; piece <= pieces; ++piece) {
        if (piece == hang_after + 1 && reply.contains("holdUntil")) {
            // A test that must see the download under way holds it here until it has looked.
            const std::filesystem::path until = reply.at("holdUntil").get<std::string>();
            while (!std::filesystem::exists(until)) sleep_ms(20);
        } else if (piece == hang_after + 1) {
            while (true) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        std::size_t until = left * static_cast<std::size_t>(piece) / static_cast<std::size_t>(pieces);
        out.write(bytes.data() + offset + written, static_cast<std::streamsize>(until - written));
        out.flush();
        written = until;
        if (!quiet) {
            int percent = static_cast<int>((offset + written) * 100 / std::max<std::size_t>(bytes.size(), 1));
            char line[160];
            std::snprintf(line, sizeof line, "downloading %3d%% |%-20s| (%.2f/%.2f MB, 3 MB/s)\r", percent,
                          std::string(static_cast<std::size_t>(percent / 5), '#').c_str(),
                          static_cast<double>(offset + written) / 1e6, total_mb);
            std::fputs(line, stdout);
            std::fflush(stdout);
        }
        if (piece < pieces) sleep_ms(reply.value("pieceDelayMs", std::int64_t{0}));
    }
    out.close();
    if (public_dialect) std::rename(target.c_str(), output.c_str());
}

// A long download for the benchmark: raw bytes at a steady rate with a progress line per tick.
void stream_bytes(const Json& stream, const std::string& output)
{
    const auto rate = stream.at("bytesPerSecond").get<std::uint64_t>();
    const auto seconds = stream.at("seconds").get<std::uint64_t>();
    const auto tick = std::chrono::milliseconds(stream.value("lineEveryMs", std::int64_t{65}));
    const std::uint64_t total = rate * seconds;
    const std::string block(1 << 20, 'x');
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t written = 0;
    for (auto next = start; written < total; next += tick) {
        std::this_thread::sleep_until(next);
        std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
        auto due = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(since.count() * static_cast<double>(rate)));
        while (written < due) {
            auto n = std::min<std::uint64_t>(due - written, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            written += n;
        }
        out.flush();
        char line[160];
        std::snprintf(line, sizeof line, "downloading %3d%% |%-20s| (%.1f/%.1f MB, 20 MB/s)\r",
                      static_cast<int>(written * 100 / total), "", static_cast<double>(written) / 1e6,
                      static_cast<double>(total) / 1e6);
        std::fputs(line, stdout);
        std::fflush(stdout);
    }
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
    public_dialect = scenario.value("dialect", "ours") == "public";
    if (public_dialect && std::find(argv.begin(), argv.end(), "--platform") != argv.end()) {
        // cobra's refusal of a flag the public tool does not know, exit 1.
        std::fputs("{\"level\":\"error\",\"error\":\"unknown flag: --platform\",\"success\":false}\n", stderr);
        return 1;
    }

    auto invocation = recognise(argv);
    if (!invocation) {
        std::string line;
        for (const auto& arg : argv) line += " '" + arg + "'";
        refuse(64, "unexpected arguments:" + line);
    }
    const Json& commands = scenario.at("commands");
    if (!commands.contains(invocation->command))
        refuse(65, "the scenario has no answer for '" + invocation->command + "'");
    const Json* chosen = &commands.at(invocation->command);
    if (invocation->command == "download" && chosen->contains("byApp")) {
        auto after = [&](const char* flag) -> std::string {
            auto at = std::find(argv.begin(), argv.end(), flag);
            return at != argv.end() && at + 1 != argv.end() ? *(at + 1) : "";
        };
        std::string key = after("--app-id");
        if (auto version = after("--external-version-id"); !version.empty()) key += "@" + version;
        const Json& by_app = chosen->at("byApp");
        if (!by_app.contains(key)) refuse(65, "the scenario has no download of '" + key + "'");
        chosen = &by_app.at(key);
    }
    if (invocation->command == "list-versions" && chosen->contains("byAppId")) {
        const Json& apps = chosen->at("byAppId");
        if (!apps.contains(invocation->app_id))
            refuse(65, "the scenario has no list-versions answer for app " + invocation->app_id);
        chosen = &apps.at(invocation->app_id);
    }
    const Json& reply = *chosen;

    if (invocation->command == "download") {
        std::int64_t gap = reply.value("progressDelayMs", std::int64_t{0});
        for (const auto& piece : reply.value("progress", Json::array())) {
            std::string text = piece.get<std::string>();
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            sleep_ms(gap);
        }
        if (reply.contains("package")) download_package(reply, *invocation->output);
        if (reply.contains("stream")) stream_bytes(reply.at("stream"), *invocation->output);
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
