#include "common/plist_xml_values.hpp"

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <optional>

#include "common/base64.hpp"

namespace quindal::plist::detail {
namespace {

bool is_c_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The alphabet and "=", which make up the groups; anything else in data is skipped. A table,
// since every line's indentation and end is looked at a character at a time.
constexpr std::array<bool, 256> base64_characters = [] {
    std::array<bool, 256> table{};
    for (unsigned c = 0; c < 256; ++c)
        table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '/' || c == '=';
    return table;
}();

// What a plain data text may hold: the above and XML white space.
constexpr std::array<bool, 256> plain_data_characters = [] {
    std::array<bool, 256> table = base64_characters;
    for (unsigned char c : {' ', '\t', '\n', '\r'}) table[c] = true;
    return table;
}();

bool is_base64_character(char c)
{
    return base64_characters[static_cast<unsigned char>(c)];
}

int digit_in_base(char c, unsigned base)
{
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    return digit >= 0 && static_cast<unsigned>(digit) < base ? digit : -1;
}

// Days from 1970-01-01 to the first of a month of the proleptic Gregorian calendar, any year. This
// is Howard Hinnant's public-domain days_from_civil ("chrono-Compatible Low-Level Date
// Algorithms"), its day fixed at the first.
std::int64_t days_to_month(std::int64_t year, std::int64_t month)
{
    // Months counted from March, so that February's leap day ends the counted year.
    const std::int64_t from_march = (month + 9) % 12;
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t year_of_era = y - era * 400;
    const std::int64_t day_of_year = (153 * from_march + 2) / 5;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// Reads the digits at `at` as one field, moving past them and the separator that must follow.
std::optional<std::int64_t> date_field(std::string_view text, std::size_t& at, char separator)
{
    std::int64_t value = 0;
    const std::size_t start = at;
    // Nine digits keep every product below in range; no real date needs more.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 9) value = value * 10 + (text[at++] - '0');
    if (at == start) return std::nullopt;
    if (separator != '\0') {
        if (at >= text.size() || text[at] != separator) return std::nullopt;
        ++at;
    }
    return value;
}

constexpr double unix_epoch_since_2001 = -978307200.0;

} // namespace

XmlInteger xml_integer(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && is_c_white_space(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    unsigned base = 10;
    if (at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    } else if (at < text.size() && text[at] == '0') {
        base = 8;
    }
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (; at < text.size(); ++at) {
        const int digit = digit_in_base(text[at], base);
        if (digit < 0) break;
        if (magnitude > (UINT64_MAX - static_cast<unsigned>(digit)) / base) overflow = true;
        else magnitude = magnitude * base + static_cast<unsigned>(digit);
    }
    constexpr std::uint64_t most_negative = std::uint64_t{1} << 63;
    XmlInteger out;
    out.value = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    out.fits = !overflow && (negative ? magnitude <= most_negative : magnitude < most_negative);
    return out;
}

double xml_real(const std::string& text)
{
    // The user's locale may read a decimal comma; lists are written with a point.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text.c_str(), nullptr, c_locale);
}

double xml_date(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && is_c_white_space(text[at])) ++at;
    const auto year = date_field(text, at, '-');
    const auto month = year ? date_field(text, at, '-') : std::nullopt;
    const auto day = month ? date_field(text, at, 'T') : std::nullopt;
    const auto hour = day ? date_field(text, at, ':') : std::nullopt;
    const auto minute = hour ? date_field(text, at, ':') : std::nullopt;
    const auto second = minute ? date_field(text, at, '\0') : std::nullopt;
    if (!second) return unix_epoch_since_2001;
    // Month 13 is January of the next year, month 0 December of the one before.
    const std::int64_t months = *year * 12 + (*month - 1);
    const std::int64_t whole_year = months >= 0 ? months / 12 : (months - 11) / 12;
    const std::int64_t days = days_to_month(whole_year, months - whole_year * 12 + 1) + (*day - 1);
    const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second;
    return static_cast<double>(seconds) + unix_epoch_since_2001;
}

std::size_t plain_data_run(std::string_view text)
{
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    // A short text, as packed small data holds, costs less a byte at a time than the blocks below
    // cost to start and finish.
    const std::size_t head = std::min<std::size_t>(text.size(), 64);
    for (std::size_t i = 0; i < head; ++i)
        if (!plain_data_characters[at[i]]) return i;
    // It runs over every byte of an app list's data, so it is written in blocks with no branch
    // inside, which the compiler turns into vector instructions; a chain of equalities it would
    // turn into a bit test instead, so the four lone characters are told by the least of their
    // differences, each a byte wide.
    for (std::size_t from = head; from < text.size(); from += 256) {
        const std::size_t to = std::min(text.size(), from + 256);
        unsigned char other = 0;
        for (std::size_t i = from; i < to; ++i) {
            const unsigned char c = at[i];
            // Only letters land among the lower-case ones once the 0x20 bit is set.
            const unsigned char letter = static_cast<unsigned char>((c | 0x20) - 'a') < 26;
            const unsigned char slash_or_digit = static_cast<unsigned char>(c - '/') < 11;
            const unsigned char tab_or_line_feed = static_cast<unsigned char>(c - '\t') < 2;
            const auto differs = [c](unsigned char lone) { return static_cast<unsigned char>(c ^ lone); };
            const unsigned char lone =
                std::min(std::min(differs('+'), differs('=')), std::min(differs(' '), differs('\r')));
            other |= static_cast<unsigned char>(((letter | slash_or_digit | tab_or_line_feed) ^ 1) & (lone != 0));
        }
        if (other == 0) continue;
        std::size_t i = from;
        while (plain_data_characters[at[i]]) ++i;
        return i;
    }
    return text.size();
}

void XmlDataDecoder::append(std::string_view piece, std::string& out)
{
    // Writers wrap data in lines of whole groups, so each line is decoded from where its
    // indentation ends as one run of groups; only a group broken by another character, padded, or
    // cut by the piece's end is gathered a character at a time.
    std::size_t at = 0;
    while (at < piece.size()) {
        if (m_held == 0) {
            while (at < piece.size() && !is_base64_character(piece[at])) ++at;
            if (piece.size() - at >= 4) at += base64_decode_plain_groups(piece.substr(at), out);
            if (at == piece.size()) break;
        }
        const char c = piece[at++];
        if (!is_base64_character(c)) continue;
        m_group[m_held++] = c;
        if (m_held == 4) {
            // A group that is no Base64 gives nothing, and the next starts after it.
            base64_decode_append(std::string_view(m_group, 4), out);
            m_held = 0;
        }
    }
}

} // namespace quindal::plist::detail
