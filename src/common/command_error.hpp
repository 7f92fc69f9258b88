#pragma once
// The error value of a failing command: a fixed machine code and a Russian sentence for the user.
#include <string>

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

} // namespace quindal
