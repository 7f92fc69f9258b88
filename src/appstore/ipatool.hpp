#pragma once
// The App Store tool: running its short commands and reading what it answers.
//
// run_ipatool blocks its calling thread for at most the time-out and is safe from any thread;
// several runs may be in flight at once. Everything else here is pure and safe from any thread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_error.hpp"
#include "common/json.hpp"
#include "records/account.hpp"
#include "records/download.hpp"
#include "records/download_progress.hpp"

namespace quindal::ipatool {

// Of each output stream only the first this many bytes are kept; the rest is read and dropped so
// the tool never blocks on a full pipe.
inline constexpr std::size_t stream_keep = 131072;
inline constexpr std::chrono::milliseconds run_timeout{30000};

struct ToolOutput {
    bool success = false; // the exit code was 0
    // Standard output, one line feed, standard error.
    std::string output;
};

// The tool's program file, or "missing_tool".
std::expected<std::filesystem::path, CommandError> find_ipatool();

// Runs the tool with "--format" "json" "--non-interactive" and then `args`, standard input empty.
// A non-zero exit is not an error: it answers `success` false with the output. Fails with
// "missing_tool", "launch_failed", "tool_failed" or "timeout"; the tool never outlives the call.
// A stop request kills the tool's process group and answers "tool_failed".
std::expected<ToolOutput, CommandError> run_ipatool(std::span<const std::string> args,
                                                    std::chrono::milliseconds timeout = run_timeout,
                                                    std::stop_token stop = {});

// A failed run whose output refuses the command line, for a command line every dialect takes
// ("auth info", "auth revoke"): a tool of neither dialect, whatever else its output says. Answers
// "unsuitable_tool" with `refused` opening the message once the tool's "--version" answer shows it
// is not the public tool (remembered, as every refusal is); nothing for any other run.
std::optional<CommandError> unsuitable_refusal(const ToolOutput& run, std::string_view refused);

// ---- reading the answers ---------------------------------------------------------------------

// The output decoded (bad UTF-8 replaced), cut at line feeds (a carriage return before one is
// dropped); each line that is one whole JSON value, in order. Other lines are skipped.
std::vector<json::Value> json_lines(std::string_view output);

// A to Z lowered, every other byte as it is.
std::string ascii_lower(std::string_view text);

// Whether the text reports this three-digit HTTP status: "http 429", "status code: 429" and the
// like, not followed by another digit.
bool mentions_http_status(std::string_view text, std::string_view code);

// A failed download's output as a refusal or failure (status, message, refusal, code); the text is
// searched as it is, lower-cased for ASCII letters.
records::DownloadResult classify_download_failure(std::string_view output);

// Refines a licence refusal by comparing the purchase account with the signed-in one: "same",
// "other" or "unknown", with its code. Any other result comes back unchanged.
records::DownloadResult classify_purchase_refusal(records::DownloadResult result,
                                                  const std::optional<records::ExpectedAccount>& purchase_account,
                                                  const records::AccountStatus& signed_in);

// What a check asking Apple about one app found out.
struct CheckAnswer {
    enum class Kind { Available, Unavailable, Unknown, Stop };
    Kind kind = Kind::Unknown;
    std::string version;     // with Available from the version metadata
    records::CheckStop stop; // with Stop

    static CheckAnswer available(std::string version = {}) { return {Kind::Available, std::move(version), {}}; }
    static CheckAnswer unavailable() { return {Kind::Unavailable, {}, {}}; }
    static CheckAnswer unknown() { return {Kind::Unknown, {}, {}}; }
    static CheckAnswer stopped(std::string code, std::string message)
    {
        return {Kind::Stop, {}, {std::move(code), std::move(message)}};
    }
    bool operator==(const CheckAnswer&) const = default;
};

// A check that could not use the tool, by the code of the failure: "missing_tool" and
// "unsuitable_tool" say so, anything else is a tool that did not start. Each says what helps.
CheckAnswer tool_check_stop(std::string_view code);

// The problems the "error" texts of an answer report; nothing when there is no error text at all.
std::optional<CheckAnswer> classify_check_failure(std::span<const json::Value> values);
// "list-versions": available when a version list came back with a zero exit.
CheckAnswer parse_version_list(bool success, std::string_view output);
// "get-version-metadata": available with the display version; the exit status plays no part.
CheckAnswer parse_version_metadata(bool success, std::string_view output);

} // namespace quindal::ipatool
