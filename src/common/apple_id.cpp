/*
 * Reduces an e-mail address to a hash that can be compared. normalize_apple_id calls
 * normalized_email, which trims, lower-cases and then checks the text, and hashes the result with
 * SHA-256. Trimming and checking both walk the text with decode_at, one whole character at a time,
 * so white space beyond ASCII is recognised too.
 */
#include "common/apple_id.hpp"

#include <array>
#include <cstdint>

#include <glib.h>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace quindal {
namespace {

// Decodes the scalar value at `at` into `out`; answers its length, or 0 for bytes that are not
// UTF-8.
std::size_t decode_at(std::string_view text, std::size_t at, char32_t& out)
{
    // char may be signed; without the cast, bytes from 0x80 up could turn negative and fail the
    // range tests.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    // The lead byte gives the length and the top bits. For C3 A9, out starts as 3, then becomes (3
    // << 6) | 0x29 = 0xE9.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        out = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        out = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        out = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a cut-off character.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        out = (out << 6) | (byte(at + i) & 0x3F);
    }
    // Refuses overlong forms (C0 80 would give 0, below 0x80), values past U+10FFFF and
    // surrogates. `out` is already written by then, so callers must test the length before using
    // it.
    if (out < minimum || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
    return length;
}

// The start of the last scalar value that ends at `end`, or end - 1 for a stray byte.
std::size_t start_of_last(std::string_view text, std::size_t end)
{
    std::size_t at = end - 1;
    std::size_t steps = 0;
    // Steps back over at most three continuation bytes, as a character has four bytes at most.
    // `end` must be above 0.
    while (at > 0 && steps < 3 && (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80) {
        --at;
        ++steps;
    }
    char32_t c;
    // The character must end exactly at `end`: for "a" followed by a stray 0x80, decoding gives
    // length 1, not 2, so only the stray byte is taken.
    if (decode_at(text, at, c) == end - at) return at;
    return end - 1;
}

bool is_control(char32_t c)
{
    return c <= 0x20 || (c >= 0x7F && c <= 0x9F);
}


} // namespace

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        std::size_t length = decode_at(text, begin, c);
        // Bytes that do not decode end the trimming and stay in the text.
        if (length == 0 || !is_unicode_space(c)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = start_of_last(text, end);
        char32_t c;
        if (decode_at(text, start, c) != end - start || !is_unicode_space(c)) break;
        end = start;
    }
    // A text of white space alone gives an empty view. The result points into the caller's text,
    // which must outlive it.
    return text.substr(begin, end - begin);
}

std::string unicode_lower(std::string_view text)
{
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        // Most texts are plain ASCII; spare GLib's allocation for them.
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // g_utf8_strdown expects valid UTF-8, hence the repair first.
    std::string valid = to_valid_utf8(text);
    gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
    if (lowered == nullptr) return valid;
    std::string out(lowered);
    g_free(lowered);
    return out;
}

std::optional<std::string> normalized_email(std::string_view text)
{
    std::string lowered = unicode_lower(trim_unicode_space(text));
    if (lowered.empty()) return std::nullopt;
    std::size_t at_count = 0;
    for (std::size_t at = 0; at < lowered.size();) {
        char32_t c;
        std::size_t length = decode_at(lowered, at, c);
        if (length == 0 || is_control(c) || is_unicode_space(c)) return std::nullopt;
        if (c == U'@') ++at_count;
        at += length;
    }
    // The text is not empty here, so front() and back() are allowed. "a@b" passes; "@b" and
    // "a@b@c" do not.
    if (at_count != 1 || lowered.front() == '@' || lowered.back() == '@') return std::nullopt;
    return lowered;
}

std::optional<std::string> normalize_apple_id(std::string_view text)
{
    auto email = normalized_email(text);
    if (!email) return std::nullopt;
    std::string hash = crypto::sha256_hex(*email);
    // An empty hash is treated as a failure, so it never serves as an account's identity.
    if (hash.empty()) return std::nullopt;
    return hash;
}

} // namespace quindal
