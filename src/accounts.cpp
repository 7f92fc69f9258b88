/*
 * Masks an e-mail for display. mask_email normalises the text, decodes the local part into whole
 * code points, keeps a few at each end and lets push_chars encode them again. Working on code
 * points rather than bytes means a cut never splits a multi-byte character.
 */
#include "accounts.hpp"

#include <vector>

#include "apple_id.hpp"

namespace quindal {
namespace {

std::vector<char32_t> decode_all(std::string_view text)
{
    // The text comes from normalized_email, so it is valid UTF-8.
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) {
        auto lead = static_cast<unsigned char>(text[at]);
        // The high bits of the lead byte give the sequence length, and each following byte adds
        // six bits: 0xD0 0x96 is two bytes, 0x10 shifted by six plus 0x16, giving 0x416.
        std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
        char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
            c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        out.push_back(c);
        at += length;
    }
    return out;
}

} // namespace

void push_chars(std::string& out, std::span<const char32_t> chars)
{
    // The reverse of decode_all: 0x416 lies below 0x800 and becomes 0xD0 0x96.
    for (char32_t c : chars) {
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
}

std::optional<std::string> mask_email(std::string_view text)
{
    auto email = normalized_email(text);
    if (!email) return std::nullopt;
    std::size_t at = email->find('@');
    std::vector<char32_t> local = decode_all(std::string_view(*email).substr(0, at));
    std::size_t n = local.size();
    // Lead and tail together stay below the length from two characters up: 7 keeps 3 and 2, 5
    // keeps 2 and 1, 3 keeps 1 and 1, 2 keeps just the first. The local part must not be empty, as
    // first(1) needs one character.
    std::size_t lead = n >= 7 ? 3 : n >= 5 ? 2 : 1;
    std::size_t tail = n >= 7 ? 2 : n >= 3 ? 1 : 0;
    std::string out;
    push_chars(out, std::span(local).first(lead));
    out += "***";
    push_chars(out, std::span(local).last(tail));
    out += email->substr(at);
    return out;
}

} // namespace quindal
