#pragma once
// Running the device command-line tools (idevice_id, ideviceinfo, ideviceinstaller,
// idevicescreenshot, and this program's own child modes). Each call owns one child process: an
// explicit argument vector, no environment changes, standard input from /dev/null, standard output
// kept up to 16 MiB unless the caller sets another cap, standard error up to 64 KiB (read and then
// dropped), 30 seconds at most, and the tool's resident memory held to device_tool_resident_cap().
// Every way of failing becomes one CommandError with the user's Russian sentence; the content of
// standard error never reaches the caller. A tool that passes a cap is stopped at once.
//
// The calls block their thread until the tool has ended or been killed; any number may run at
// once from any threads (they share nothing).
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_error.hpp"

namespace quindal {

inline constexpr std::size_t DEVICE_TOOL_OUT_CAP = 16'777'216;
inline constexpr std::size_t DEVICE_TOOL_ERR_CAP = 65'536;
inline constexpr std::chrono::milliseconds DEVICE_TOOL_TIMEOUT{30'000};

// The most resident memory a device tool, or a child of this program reading a phone, may take.
// Each of them parses what the phone sends with libplist before any reader of ours sees it, and
// libplist copies a shared object for every reference to it, so a few hundred bytes can ask for
// gigabytes. A 5,000-app answer with store metadata of 3 KB an app takes the app-list child about
// 50 MB (220 MB built with AddressSanitizer); listing every attribute of as many apps costs
// ideviceinstaller a few hundred.
inline constexpr std::size_t DEVICE_TOOL_RESIDENT_CAP = std::size_t{1} << 30;

// The time limit every run here is held to: DEVICE_TOOL_TIMEOUT. A test build takes a longer one
// from TEZMAR_TEST_DEVICE_TOOL_TIMEOUT (milliseconds), for the tests whose stand-ins hand over a
// phone of thousands of apps: built with sanitizers, on a loaded machine, they take a good part of
// the real limit, which says nothing of a phone's answer there.
std::chrono::milliseconds device_tool_timeout();

struct DeviceToolLimits {
    // A caller may ask for a shorter limit than device_tool_timeout(); never a longer one.
    std::chrono::milliseconds timeout = device_tool_timeout();
    // Letting go early: the tool is killed and the call answers "timeout" (callers that stop a
    // run drop its answer anyway).
    std::stop_token stop;
    // The most standard output kept; one byte more stops the tool ("response_too_large").
    std::size_t out_cap = DEVICE_TOOL_OUT_CAP;
};

// The resident cap every run here is held to, and the installer run, which streams its output
// itself, sets too: DEVICE_TOOL_RESIDENT_CAP. A tool past it is stopped and the call answers
// "response_too_large" as for output past its cap: only a huge answer takes a device tool that
// much. A test build takes a lower cap from TEZMAR_TEST_RESIDENT_CAP (bytes), so that its tests
// reach the cap in a moment whatever the machine's load; never a higher one.
std::size_t device_tool_resident_cap();

// Runs the program at `program` with `args` in order (nothing added). Answers the standard-output
// bytes, undecoded, when the tool exited with status 0 within its limits.
std::expected<std::string, CommandError> run_device_tool(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const DeviceToolLimits& limits = {});

// Finds the tool by its key in the tools folders first ("missing_tool" when it is not there,
// nothing is started), then runs it as run_device_tool does. The time it takes to look is counted
// against `limits.timeout`.
std::expected<std::string, CommandError> run_device_tool_by_name(std::string_view key,
                                                                 const std::vector<std::string>& args,
                                                                 const DeviceToolLimits& limits = {});

// A device identifier as the tools print it: exactly 25 or 40 characters, each an ASCII
// hexadecimal digit (either case) or '-'. Every identifier that comes from the page passes this
// before it reaches an argument vector or a path.
bool is_udid_text(std::string_view text);

// The error values of the runner, for callers that answer the same records themselves.
CommandError missing_tool_error();
CommandError device_unavailable_error();

} // namespace quindal
