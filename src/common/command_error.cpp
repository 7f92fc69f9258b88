/*
 * Builds the errors a failing command answers with, and their JSON form. The two ipatool functions
 * append a fixed Russian explanation to the caller's opening words, and to_json then makes any
 * CommandError safe to serialise.
 */
#include "common/command_error.hpp"

#include "common/text.hpp"

namespace quindal {

json::Json to_json(const CommandError& error)
{
    json::Json out = json::Json::object();
    // Json keeps insertion order, so this assignment has to stay ahead of the message.
    out["code"] = error.code;
    // Messages may carry tool output; it must never make the answer unwritable.
    out["message"] = to_valid_utf8(error.message);
    return out;
}

CommandError missing_ipatool(std::string_view refused)
{
    // The colon is added here, so `refused` should come without closing punctuation.
    return CommandError::make("missing_tool", std::string(refused) +
                                                  ": не найдена программа ipatool. Установите её в папку из PATH или в "
                                                  "папку tools рядом с программой и перезапустите программу.");
}

CommandError unsuitable_ipatool(std::string_view refused)
{
    return CommandError::make("unsuitable_tool", std::string(refused) +
                                                     ": найденная программа ipatool не понимает нужных команд. "
                                                     "Установите публичный ipatool 2.x и перезапустите программу.");
}

} // namespace quindal
