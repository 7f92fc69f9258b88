/*
 * Makes random version 4 UUIDs, reads them from text in four spellings and writes them in one.
 * Uuid::parse checks the length before from_digits indexes the characters, which does no bounds
 * checks of its own. A single new UUID is a batch of one, so both makers share the same bit
 * handling and error path. The JSON functions wrap parse and text.
 */
#include "common/uuid.hpp"

#include <algorithm>

#include "platform/random.hpp"

namespace quindal {
namespace {

// A table rather than ranges: the digits of an id are random, and the journal's load reads a
// hundred thousand ids, where a branch per digit guesses wrong about half the time.
constexpr std::array<std::int8_t, 256> hex_values = [] {
    std::array<std::int8_t, 256> values{};
    // -1 marks a character that is no hex digit; from_digits relies on the sign to refuse it.
    values.fill(-1);
    for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) values['a' + i] = values['A' + i] = static_cast<std::int8_t>(10 + i);
    return values;
}();

int hex_value(char c)
{
    // The cast keeps the index within 0 to 255; a negative char would index outside the table.
    return hex_values[static_cast<unsigned char>(c)];
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

// `text` must hold exactly 32 characters, or 36 when hyphenated. The hyphens are then expected at
// positions 8, 13, 18 and 23, before bytes 4, 6, 8 and 10.
std::optional<Uuid> from_digits(std::string_view text, bool hyphenated)
{
    Uuid out;
    std::size_t at = 0;
    for (std::size_t byte = 0; byte < 16; ++byte) {
        if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
            if (text[at] != '-') return std::nullopt;
            ++at;
        }
        int high = hex_value(text[at]);
        int low = hex_value(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high half: "aF" gives 10 << 4 | 15, which is 0xAF.
        out.bytes[byte] = static_cast<std::uint8_t>(high << 4 | low);
        at += 2;
    }
    return out;
}

} // namespace

std::expected<Uuid, platform::PlatformError> Uuid::make_v4()
{
    auto made = make_v4(1);
    if (!made) return std::unexpected(made.error());
    return made->front();
}

std::expected<std::vector<Uuid>, platform::PlatformError> Uuid::make_v4(std::size_t count)
{
    std::vector<std::uint8_t> random(16 * count);
    if (auto ok = platform::random_bytes(random); !ok) return std::unexpected(ok.error());
    std::vector<Uuid> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        Uuid& uuid = out[i];
        // UUID i takes its own slice of the draw, bytes 16 * i to 16 * i + 15, so no random byte
        // is used twice.
        std::copy_n(random.begin() + static_cast<std::ptrdiff_t>(16 * i), 16, uuid.bytes.begin());
        // The high half of byte 6 becomes version 4 (0xC7 turns into 0x47) and the top two bits of
        // byte 8 become the variant 10 (0xC5 turns into 0x85). The other 122 bits stay random.
        uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
        uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    }
    return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    constexpr std::string_view urn = "urn:uuid:";
    // The accepted lengths 32, 36, 38 and 45 (9 + 36) differ, so at most one spelling is tried.
    if (text.size() == 32) return from_digits(text, false);
    if (text.size() == 36) return from_digits(text, true);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return from_digits(text.substr(1, 36), true);
    if (text.size() == urn.size() + 36 && equals_ignoring_case(text.substr(0, urn.size()), urn))
        return from_digits(text.substr(urn.size()), true);
    return std::nullopt;
}

std::string Uuid::text() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t byte = 0; byte < 16; ++byte) {
        if (byte == 4 || byte == 6 || byte == 8 || byte == 10) out.push_back('-');
        out.push_back(digits[bytes[byte] >> 4]);
        out.push_back(digits[bytes[byte] & 0x0F]);
    }
    return out;
}

json::Read<void> read_json(const json::Value& value, Uuid& out)
{
    if (!value.is_string()) return std::unexpected(json::ReadError{"", "expected a UUID string"});
    auto parsed = Uuid::parse(value.get_ref<const std::string&>());
    if (!parsed) return std::unexpected(json::ReadError{"", "not a UUID"});
    // Assigned only after a full parse, so `out` keeps its old value on either error.
    out = *parsed;
    return {};
}

json::Json to_json(const Uuid& value)
{
    return value.text();
}

} // namespace quindal
