#pragma once
// The stand-in App Store tool's sign-in side: "prepare", the interactive "auth login" on a
// terminal, and "auth info"/"auth revoke" over a shared state file, in the program's own dialect
// and in the public ipatool 2.x's. Strict: a command line the chosen dialect does not take is
// refused the way that tool refuses it.
//
// "version": with the public dialect, the version its "--version" answer names (default 2.2.0).
//
// "prepare" (one reply, or a list with one per run, the last repeated):
//   {"lines": [...],        JSON values written as compact lines, texts written as they are,
//                           {"hexBytes": "fffe"} written as those bytes
//    "gapMs": n,            pause after each line
//    "holdUntil": "<file>", then wait until the file exists
//    "hang": true,          then wait for the end of standard input
//    "exit": n, "crash": true}
//   While it waits, the end of standard input prints {"error":"cancelled"} and exits 1.
//
// "login": {"email", "password", "name", "dsid", "storeFront",
//           "codes": [accepted codes; none means no two-factor step],
//           "outcome": "success" | "apple-5000" | "locked" | "network" | "limit" | "passphrase"
//                      | "exit0-words" | "hang",
//           "colour", "cr", "upper", "cursorQuery", "echoOn": booleans shaping the prompts,
//           "silent": true: it never asks for the Apple ID, as a tool that hangs as it starts,
//           "lingerPidFile": start a helper in a session of its own that holds the terminal open
//                            for a minute, its pid written to that file}
//   It refuses to run without a terminal on descriptors 0 to 2, TERM=dumb and NO_COLOR=1.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace quindal::fake {

// The exit status when the command line was the sign-in side's (or a dialect's refusal); none
// for the commands the scenario's "commands" answer.
std::optional<int> run_signin(const json::Json& scenario, const std::vector<std::string>& argv);

} // namespace quindal::fake
