#pragma once
// Standard Base64 (RFC 4648, "=" padded) and base64url without padding. Pure functions, safe from
// any thread.
#include <optional>
#include <string>
#include <string_view>

namespace quindal {

std::string base64_encode(std::string_view bytes);

// Strict: the length must be a multiple of four, padding only at the end, and the bits under the
// padding zero, so one text always stands for one byte string.
std::optional<std::string> base64_decode(std::string_view text);
// The same, appending the bytes to `out`; false, with `out` as it was, where base64_decode gives
// nothing.
bool base64_decode_append(std::string_view text, std::string& out);

// For Base64 that comes in pieces with other characters between its groups (lines of a text):
// decodes the whole groups of four characters of the alphabet, none of them "=", that stand from
// the start of `text`, appends their bytes to `out`, and stops before the first group holding any
// other character or cut by the end. Returns how many characters it decoded, four a group.
std::size_t base64_decode_plain_groups(std::string_view text, std::string& out);

// The URL-safe alphabet ("-" and "_"), never padded.
std::string base64url_encode(std::string_view bytes);
// Strict: only the URL-safe alphabet, no "=", no length that leaves a lone character, and the
// unused low bits of the last character zero.
std::optional<std::string> base64url_decode(std::string_view text);

// "data:image/png;base64," and the Base64 of the bytes.
std::string png_data_url(std::string_view bytes);

} // namespace quindal
