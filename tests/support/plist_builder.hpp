#pragma once
// Property lists of any shape for the tests, written without libplist: XML text, or binary
// ("bplist00") bytes laid out by hand, so a test can make lists deeper or stranger than libplist
// would take.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace quindal::test {

// JSON objects become dictionaries (keys in order), arrays arrays, texts strings, whole numbers
// integers, booleans booleans. Binary texts holding anything past ASCII are written as UTF-16, and
// so by default are those holding a NUL, which libplist reads whole (an ASCII one it cuts at a
// NUL); NulTexts::Ascii writes those as ASCII, as a hostile writer may. In the binary form only,
// the object {"$doubling": L} stands for L arrays, each holding the next twice and the innermost
// one text twice: each is written once, a few bytes a level, and libplist, copying an object for
// every reference to it, makes 2^(L+1) - 1 nodes of them.
enum class NulTexts { Utf16, Ascii };
std::string xml_plist_of(const json::Json& value);
std::string binary_plist_of(const json::Json& value, NulTexts nul_texts = NulTexts::Utf16);

// Binary bytes of these encoded objects (object 0 first), with 4-byte offsets and references and
// `top` as the top object: for tables no writer would lay out.
std::string binary_plist_of_objects(const std::vector<std::string>& objects, std::uint64_t top = 0);

// The same with offsets `offset_width` and references `ref_width` bytes wide (the objects encoded
// so), whose offset table then names again, for each entry of `aliases`, the object it gives,
// under the numbers after theirs: one object reached under two numbers.
std::string binary_plist_with_aliases(const std::vector<std::string>& objects, const std::vector<std::uint64_t>& aliases,
                                      unsigned offset_width = 4, unsigned ref_width = 4, std::uint64_t top = 0);

// `depth` arrays, each holding the next; the innermost holds `inside`'s elements (an array), by
// default one text, so that XML writes it open rather than as an empty `<array/>`.
json::Json nested_arrays(std::size_t depth, json::Json inside = json::Json::array({"end"}));

// The same as texts built in one loop, for depths far past what a recursive writer should take:
// an XML document of `depth` nested arrays, and binary bytes of `depth` nested arrays.
std::string deep_xml_arrays(std::size_t depth);
std::string deep_binary_arrays(std::size_t depth);

} // namespace quindal::test
