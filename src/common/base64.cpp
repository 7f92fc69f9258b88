#include "common/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// Four groups at a time, sixteen characters in one vector register, where the processor has SSSE3
// (every x86-64 one of the last fifteen years). A character is told by its two halves: the high
// half picks a class (0x2_, 0x3_, 0x4_ or 0x6_, 0x5_ or 0x7_, a bit each, none for the rest and
// for every byte past ASCII) and the low half the classes it belongs to in the alphabet; the high
// half also gives what the character adds to become its value, "/" apart from "+". The values are
// joined into groups by two multiply-adds and the groups' bytes put in order by one shuffle.
__attribute__((target("ssse3"))) bool decode_block_ssse3(const unsigned char* in, char* to)
{
    // Classes by high half: 0x2_ 1, 0x3_ 2, 0x4_ and 0x6_ 4 (the letters from 1), 0x5_ and 0x7_ 8
    // (the letters to 0xA).
    const __m128i class_of_high = _mm_setr_epi8(0, 0, 1, 2, 4, 8, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0);
    // For each low half, the classes in which it is a character of the alphabet: 0 in 0x3_, 0x5_
    // and 0x7_; 1 to 9 in all but 0x2_; 0xA in the letters; 0xB ("+") and 0xF ("/") in 0x2_ and
    // 0x4_/0x6_; 0xC to 0xE in 0x4_/0x6_.
    const __m128i classes_of_low =
        _mm_setr_epi8(0x0A, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0C, 0x05, 0x04, 0x04, 0x04, 0x05);
    // 'A' is 0, 'a' 26, '0' 52, '+' 62 (and '/' three less than '+' adds: 63).
    const __m128i add_of_high = _mm_setr_epi8(0, 0, 62 - '+', 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a', 0, 0, 0, 0, 0,
                                              0, 0, 0);
    const __m128i halves = _mm_set1_epi8(0x0F);
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(c, 4), halves);
    const __m128i low = _mm_and_si128(c, halves);
    const __m128i known = _mm_and_si128(_mm_shuffle_epi8(class_of_high, high), _mm_shuffle_epi8(classes_of_low, low));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(known, _mm_setzero_si128())) != 0) return false;
    const __m128i slash = _mm_and_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8('/')), _mm_set1_epi8(-3));
    const __m128i values = _mm_add_epi8(c, _mm_add_epi8(_mm_shuffle_epi8(add_of_high, high), slash));
    // Two characters into 12 bits (the first times 64), then two of those into a group's 24.
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    // Each group's three bytes, high first, one after another; the last four are spare.
    const __m128i bytes = _mm_shuffle_epi8(groups, _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
    return true;
}

// Blocks of four groups from the start; where fewer than four are left after them, one more
// block that ends with the last group and overlaps the one before, whose bytes it writes again
// (lines of data are seldom a multiple of four groups). Each block writes 16 bytes for its 12, so
// the room needs 4 more past the last. Returns how many groups it decoded: all, or a multiple of
// four before a block holding a character outside the alphabet.
__attribute__((target("ssse3"))) std::size_t decode_groups_ssse3(const unsigned char* in, std::size_t groups, char* to)
{
    std::size_t g = 0;
    for (; g + 4 <= groups; g += 4)
        if (!decode_block_ssse3(in + 4 * g, to + 3 * g)) return g;
    if (g < groups && groups >= 4 && decode_block_ssse3(in + 4 * (groups - 4), to + 3 * (groups - 4))) return groups;
    return g;
}

const bool has_ssse3 = __builtin_cpu_supports("ssse3");
#endif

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
    // Four bytes of room past the groups' take the spare bytes of the last wide store, and are
    // given back with whatever the groups not decoded would have taken.
    out.resize_and_overwrite(start + groups * 3 + 4, [&](char* bytes, std::size_t) -> std::size_t {
        char* to = bytes + start;
        const auto* in = reinterpret_cast<const unsigned char*>(text.data());
        std::size_t g = 0;
#if defined(__x86_64__)
        if (has_ssse3 && groups >= 4) {
            g = decode_groups_ssse3(in, groups, to);
            in += g * 4;
            to += g * 3;
        }
#endif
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
