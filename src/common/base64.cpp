#include "common/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quindal {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t not_base64 = 0xFF;

// Each byte's value in the alphabet, made from the alphabet itself: decoding is one look-up a
// character, which matters for the megabytes of data an app list carries.
constexpr std::array<std::uint8_t, 256> values = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(not_base64);
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}();

// The same value put where it lies in a group of four characters, one table for each place, so
// a group is four look-ups or-ed together. A character outside the alphabet sets a bit above the
// group's 24, which any of the group's characters can set and none can clear.
constexpr std::uint32_t outside_alphabet = 1u << 24;
constexpr std::array<std::uint32_t, 256> placed(int shift)
{
    std::array<std::uint32_t, 256> table{};
    for (std::size_t c = 0; c < 256; ++c)
        table[c] = values[c] == not_base64 ? outside_alphabet : std::uint32_t{values[c]} << shift;
    return table;
}
constexpr auto first = placed(18), second = placed(12), third = placed(6), fourth = placed(0);

std::uint32_t group_at(const unsigned char* in)
{
    return first[in[0]] | second[in[1]] | third[in[2]] | fourth[in[3]];
}

} // namespace

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    if (std::size_t left = bytes.size() - i; left > 0) {
        std::uint32_t group = at(i) << 16;
        if (left == 2) group |= at(i + 1) << 8;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += left == 2 ? alphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool base64_decode_append(std::string_view text, std::string& out)
{
    if (text.size() % 4 != 0) return false;
    const std::size_t start = out.size();
    const std::size_t groups = text.size() / 4;
    bool decoded = true;
    // The bytes are written straight into the room made for them, never cleared first.
    out.resize_and_overwrite(start + groups * 3, [&](char* bytes, std::size_t) -> std::size_t {
        char* to = bytes + start;
        const auto* in = reinterpret_cast<const unsigned char*>(text.data());
        // Every group but the last is four characters of the alphabet. Two groups at a time are
        // written as one 8-byte store, whose last two bytes fall in the next group's room and are
        // written over by it; a character outside the alphabet is looked for once, at the end.
        std::uint32_t seen = 0;
        std::size_t g = 0;
        for (; g + 2 < groups; g += 2, in += 8) {
            const std::uint64_t a = group_at(in), b = group_at(in + 4);
            seen |= static_cast<std::uint32_t>(a | b);
            std::uint64_t six = (a << 40) | (b << 16);
            if constexpr (std::endian::native == std::endian::little) six = std::byteswap(six);
            std::memcpy(to, &six, 8);
            to += 6;
        }
        for (; g + 1 < groups; ++g, in += 4) {
            const std::uint32_t group = group_at(in);
            seen |= group;
            *to++ = static_cast<char>(group >> 16);
            *to++ = static_cast<char>((group >> 8) & 0xff);
            *to++ = static_cast<char>(group & 0xff);
        }
        if ((seen & outside_alphabet) != 0) {
            decoded = false;
            return start;
        }
        if (groups > 0) {
            // The last may end in one or two "=", and the bits under them must be zero, or two
            // texts would decode to the same bytes.
            const std::size_t padding = in[3] != '=' ? 0 : in[2] != '=' ? 1 : 2;
            std::uint32_t v[4];
            for (std::size_t j = 0; j < 4 - padding; ++j) {
                v[j] = values[in[j]];
                if (v[j] == not_base64) {
                    decoded = false;
                    return start;
                }
            }
            for (std::size_t j = 4 - padding; j < 4; ++j) v[j] = 0;
            if ((padding == 1 && (v[2] & 0x3) != 0) || (padding == 2 && (v[1] & 0xf) != 0)) {
                decoded = false;
                return start;
            }
            const std::uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
            *to++ = static_cast<char>(group >> 16);
            if (padding < 2) *to++ = static_cast<char>((group >> 8) & 0xff);
            if (padding < 1) *to++ = static_cast<char>(group & 0xff);
        }
        return static_cast<std::size_t>(to - bytes);
    });
    return decoded;
}

std::size_t base64_decode_plain_groups(std::string_view text, std::string& out)
{
    const std::size_t groups = text.size() / 4;
    if (groups == 0) return 0;
    const std::size_t start = out.size();
    std::size_t decoded = 0;
    // Two bytes of room past the groups' take the last 8-byte store's spare bytes, and are given
    // back with whatever the groups not decoded would have taken.
    out.resize_and_overwrite(start + groups * 3 + 2, [&](char* bytes, std::size_t) -> std::size_t {
        char* to = bytes + start;
        const auto* in = reinterpret_cast<const unsigned char*>(text.data());
        std::size_t g = 0;
        for (; g + 2 <= groups; g += 2, in += 8) {
            const std::uint64_t a = group_at(in), b = group_at(in + 4);
            if (((a | b) & outside_alphabet) != 0) break;
            std::uint64_t six = (a << 40) | (b << 16);
            if constexpr (std::endian::native == std::endian::little) six = std::byteswap(six);
            std::memcpy(to, &six, 8);
            to += 6;
        }
        for (; g < groups; ++g, in += 4) {
            const std::uint32_t group = group_at(in);
            if ((group & outside_alphabet) != 0) break;
            *to++ = static_cast<char>(group >> 16);
            *to++ = static_cast<char>((group >> 8) & 0xff);
            *to++ = static_cast<char>(group & 0xff);
        }
        decoded = g * 4;
        return static_cast<std::size_t>(to - bytes);
    });
    return decoded;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    std::string out;
    if (!base64_decode_append(text, out)) return std::nullopt;
    return out;
}

std::string base64url_encode(std::string_view bytes)
{
    std::string out = base64_encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text)
{
    if (text.size() % 4 == 1) return std::nullopt;
    std::string standard(text);
    for (char& c : standard) {
        if (c == '+' || c == '/' || c == '=') return std::nullopt;
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    standard.append((4 - standard.size() % 4) % 4, '=');
    return base64_decode(standard);
}

std::string png_data_url(std::string_view bytes)
{
    return "data:image/png;base64," + base64_encode(bytes);
}

} // namespace quindal
