/*
 * Turns UTF-8 bytes into Unicode scalar values and back, and checks or cleans whole texts. The
 * whole-text functions hand a lambda to for_each_scalar, which steps through the input with decode
 * and passes on the scalar, its original bytes and whether they were valid; the lambda answers
 * false to stop early. An invalid byte moves the walk on by one, so the walk still ends on damaged
 * input. The two identifier checks at the end compare ASCII bytes without decoding, and no state
 * is kept between calls.
 */
#include "common/text.hpp"

#include <algorithm>
#include <cstdint>

namespace quindal {
namespace {

constexpr char32_t replacement = 0xFFFD;

// Decodes one scalar value at `at`; answers its length, or 0 with `out` = U+FFFD for an invalid
// sequence (which then counts one byte).
std::size_t decode(std::string_view text, std::size_t at, char32_t& out)
{
    // The cast matters where char is signed: a byte such as 0xE2 would otherwise turn negative and
    // spoil the comparisons and shifts below.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if (lead < 0x80) {
        out = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        out = replacement;
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read. "E2
    // 82" at the end thus gives two U+FFFD, one for each byte.
    if (at + length > text.size()) {
        out = replacement;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            out = replacement;
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // `minimum` refuses overlong forms, so C0 80 (value 0, below 0x80) is not read as U+0000.
    // Surrogates and values past U+10FFFF are no scalar values either.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        out = replacement;
        return 0;
    }
    out = value;
    return length;
}

template <class Visit>
void for_each_scalar(std::string_view text, Visit&& visit)
{
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c;
        std::size_t length = decode(text, at, c);
        std::size_t step = length == 0 ? 1 : length;
        if (!visit(c, text.substr(at, step), length != 0)) return;
        at += step;
    }
}

bool is_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

} // namespace

void append_utf8(std::string& out, char32_t c)
{
    // The ranges mirror the lengths decode accepts, so the shortest form is written: U+0436
    // becomes D0 B6.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

char32_t next_utf8_scalar(std::string_view text, std::size_t& at)
{
    char32_t c;
    std::size_t length = decode(text, at, c);
    at += length == 0 ? 1 : length;
    return c;
}

std::vector<char32_t> decode_utf8(std::string_view text)
{
    std::vector<char32_t> out;
    // A scalar takes at least one byte, so the byte count is enough and the vector never grows.
    out.reserve(text.size());
    for_each_scalar(text, [&](char32_t c, std::string_view, bool) {
        out.push_back(c);
        return true;
    });
    return out;
}

std::string clip_text(std::string_view text, std::size_t limit)
{
    // Names, versions and identifiers are mostly printable ASCII, a byte a character: that run is
    // taken whole, and only what follows it is walked a character at a time.
    std::size_t plain = 0;
    const std::size_t reach = std::min(text.size(), limit);
    while (plain < reach && text[plain] >= 0x20 && text[plain] < 0x7F) ++plain;
    std::string out(text.substr(0, plain));
    if (plain == reach) return out;
    // The plain run already counts towards the limit. With "ab\ncd" and limit 3, the run gives 2,
    // the line feed is dropped uncounted, "c" makes 3 and the walk stops before "d".
    std::size_t kept = plain;
    for_each_scalar(text.substr(plain), [&](char32_t c, std::string_view bytes, bool valid) {
        if (kept >= limit) return false;
        if (is_control(c)) return true;
        if (valid)
            out.append(bytes);
        else
            append_utf8(out, replacement);
        ++kept;
        return true;
    });
    return out;
}

bool is_valid_utf8(std::string_view text)
{
    bool valid = true;
    for_each_scalar(text, [&](char32_t, std::string_view, bool ok) {
        // The flag is used, not the scalar, because a U+FFFD properly encoded in the text is
        // valid. Empty text is valid too.
        valid = ok;
        return ok;
    });
    return valid;
}

std::string to_valid_utf8(std::string_view text)
{
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    // Only a starting size: a replaced byte grows from one to three, so the string may still grow.
    out.reserve(text.size() + 8);
    for_each_scalar(text, [&](char32_t, std::string_view bytes, bool valid) {
        if (valid)
            out.append(bytes);
        else
            append_utf8(out, replacement);
        return true;
    });
    return out;
}

std::size_t utf8_length(std::string_view text)
{
    std::size_t count = 0;
    for_each_scalar(text, [&](char32_t, std::string_view, bool) {
        ++count;
        return true;
    });
    return count;
}

bool is_bundle_id(std::string_view text)
{
    if (text.empty() || text.size() > 255) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'))
            return false;
    return true;
}

bool is_app_store_id(std::string_view text)
{
    // The empty check must come first, as text[0] is read in the same condition.
    if (text.empty() || text.size() > 20 || text[0] == '0') return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace quindal
