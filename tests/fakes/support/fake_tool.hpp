#pragma once
// What the stand-in device tools share: the scenario they follow, the log of their calls, and the
// ways a run can end (print, fail, flood a stream, swell, hang).
//
// The scenario is a JSON file named by the environment variable TEZMAR_FAKE_SCENARIO (no variable:
// an empty scenario). Keys used here:
//   "log": a file each call appends one JSON line to: {"tool": "<name>", "args": [...]}.
// A behaviour (a JSON object) says how one run ends, in this order:
//   "stdout": text, "stdoutBytes": N more bytes of 'x'; "stderr": text, "stderrBytes": N more;
//   "stdoutFile": a file whose bytes are printed instead of "stdout" (binary answers);
//   "flood": "stdout" | "stderr" - write to that stream without end;
//   "closeOutputs": true - close both streams (and keep running if asked to below);
//   "residentMiB": N - touch N MiB of memory and keep it, as a tool reading a huge answer would;
//   "sleepMs": N; "hang": true - never exit on its own;
//   "exit": the exit status (0 when absent).
// Any behaviour may instead hold "sequence": [behaviour, ...]: the n-th call (counted per tool,
// phone and kind of call) follows the n-th entry, and the last entry repeats.
//
// A stand-in is strict: an argument it does not know ends it with status 64 and a message, so a
// caller that speaks to a tool wrongly fails its test loudly.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quindal::fake {

inline constexpr int USAGE_STATUS = 64;

// Reads the scenario; an unreadable one ends the program with status 70 and a message.
json::Json load_scenario();

// Appends the call to the scenario's log, if it names one.
void log_call(const json::Json& scenario, std::string_view tool, std::span<char*> args);

[[noreturn]] void usage_error(std::string_view tool, std::string_view message);

// The behaviour for this call: `node` itself, or the entry of its "sequence" for the call count
// kept under `counter_key` (the count is then raised).
json::Json pick(const json::Json& node, std::string_view counter_key);

// Ends the run as the behaviour says. `fallback_stdout` is printed when the behaviour has no
// "stdout" of its own.
[[noreturn]] void perform(const json::Json& behaviour, std::string_view fallback_stdout = {});

// Touches `mib` MiB of memory that stays resident until the process ends.
void swell(std::size_t mib);

// Writes all of `bytes` to a descriptor; false on failure.
bool write_all(int fd, std::string_view bytes);

// The XML property list of a JSON value. Objects become dictionaries (keys in order), except the
// one-key forms {"$data": "<base64>"}, {"$plistData": <value>} (data holding that value's XML
// property list) and {"$date": "YYYY-MM-DDTHH:MM:SSZ"}. Integers become integers, null is skipped.
std::string xml_plist(const json::Json& value);

// The object's member `key` when it is an object, else null.
const json::Json* member(const json::Json& object, std::string_view key);

} // namespace quindal::fake
