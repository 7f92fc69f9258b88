#include "common/command_error.hpp"

#include "common/text.hpp"

namespace quindal {

json::Json to_json(const CommandError& error)
{
    json::Json out = json::Json::object();
    out["code"] = error.code;
    // Messages may carry tool output; it must never make the answer unwritable.
    out["message"] = to_valid_utf8(error.message);
    return out;
}

} // namespace quindal
