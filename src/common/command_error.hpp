#pragma once
// The error value of a failing command: a fixed machine code and a Russian sentence for the user.
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quindal {

struct CommandError {
    std::string code;
    std::string message;

    // The code is one of the program's fixed texts; the message is copied.
    static CommandError make(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

    bool operator==(const CommandError&) const = default;
};

// {"code": ..., "message": ...}, both keys always, code first.
json::Json to_json(const CommandError& error);

// The App Store tool is the one tool a person installs on this platform (it is not packaged), so
// its failures say what helps rather than to reinstall the program. `refused` names what cannot
// be done and opens the message ("Скачивание недоступно").
// Code "missing_tool": no file of that name in the tools folders or on PATH.
CommandError missing_ipatool(std::string_view refused);
// Code "unsuitable_tool": a program of that name runs but takes neither the program's command
// lines nor the public tool's.
CommandError unsuitable_ipatool(std::string_view refused);

} // namespace quindal
