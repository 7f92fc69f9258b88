#pragma once
// Text helpers that every module shares. Pure functions, safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quindal {

// The text's characters in order with every control character (U+0000–U+001F, U+007F–U+009F)
// dropped and not counted, stopping after `limit` kept characters. Bytes that are not UTF-8 count
// as one U+FFFD each.
std::string clip_text(std::string_view text, std::size_t limit);

bool is_valid_utf8(std::string_view text);

// An app's bundle identifier as the program accepts it from outside: 1 to 255 bytes of ASCII
// letters, digits, ".", "_" and "-" (nothing that could leave a path or an argument).
bool is_bundle_id(std::string_view text);
// An App Store identifier: 1 to 20 ASCII digits, not starting with "0".
bool is_app_store_id(std::string_view text);

// Replaces every byte sequence that is not UTF-8 with U+FFFD, so texts from tools and property
// lists can always be written as JSON.
std::string to_valid_utf8(std::string_view text);

// Appends one Unicode scalar value, encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The scalar value at byte `at`, moving `at` past it (an invalid byte reads as U+FFFD and is
// passed over alone). `at` must be inside the text.
char32_t next_utf8_scalar(std::string_view text, std::size_t& at);

// The text's Unicode scalar values (invalid bytes become one U+FFFD each).
std::vector<char32_t> decode_utf8(std::string_view text);

// Number of Unicode scalar values (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);

} // namespace quindal
