#pragma once
// A JSON text already written, carried as a value so that a large answer needs no tree: json::dump
// of this value itself gives the text back as it is (json::dump of it as an rvalue hands the text
// on without a copy). Anything else sees an object of one member whose key starts with a NUL
// byte. Pure and safe from any thread.
#include <string_view>

#include "common/json.hpp"

namespace quindal::json {

Json raw_text(std::string_view text);

} // namespace quindal::json
