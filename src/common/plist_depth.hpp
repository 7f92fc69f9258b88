#pragma once
// How deeply a property list nests, read from its bytes before libplist sees them. libplist parses
// and frees one nesting level per stack frame, so a small hostile file of a few hundred thousand
// nested arrays ends the whole program; every place that hands outside bytes to libplist asks
// here first. Pure, safe from any thread.
#include <cstddef>
#include <string_view>

namespace quindal {

// Real metadata, device answers and app lists nest under ten levels. This is far above them and
// far below what libplist's recursion needs of a worker thread's stack, sanitizers included.
inline constexpr std::size_t plist_depth_limit = 256;

// Whether the property list in `bytes` nests arrays and dictionaries at most `limit` deep: binary
// ("bplist00") by walking its object table from the top object, anything else as XML by its tags.
// A binary list whose table cannot be walked (an offset or reference out of bounds, a reference
// cycle) counts as too deep, as does anything that could hide containers from the count: the XML
// count errs towards more depth, never less.
bool plist_depth_within(std::string_view bytes, std::size_t limit = plist_depth_limit);

} // namespace quindal
