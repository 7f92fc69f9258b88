#pragma once
// Standard Base64 (RFC 4648, "=" padded). Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace quindal {

std::string base64_encode(std::string_view bytes);

// Strict: the length must be a multiple of four, padding only at the end, and the bits under the
// padding zero, so one text always stands for one byte string.
std::optional<std::string> base64_decode(std::string_view text);

// "data:image/png;base64," and the Base64 of the bytes.
std::string png_data_url(std::string_view bytes);

} // namespace quindal
