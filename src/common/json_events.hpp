#pragma once
// The pieces of json::parse() that a reader building its record straight from nlohmann's parse
// events shares with it, so a file read either way meets the same rules and answers the same texts.
#include <cstddef>
#include <string_view>

#include "common/json.hpp"

namespace quindal::json {

// Deep enough for every record the program keeps or is sent; what lies deeper is refused before
// anything recurses over it (copying and writing a value do).
inline constexpr std::size_t max_depth = 512;

// The byte-order mark and NUL rules; the text left to hand to the event parser.
Read<std::string_view> event_text(std::string_view text, Bom bom);
ReadError duplicate_key(std::string_view key);
ReadError nested_too_deep();
ReadError not_json(const nlohmann::detail::exception& error);

} // namespace quindal::json
