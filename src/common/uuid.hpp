#pragma once
// UUIDs as the journal keeps them: read in the 32-digit, hyphenated, braced or URN form with
// digits of either case, written hyphenated in lower case.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/error.hpp"

namespace quindal {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static std::expected<Uuid, platform::PlatformError> make_v4();
    // `count` random UUIDs from one draw of the kernel's random bytes, for a caller that needs
    // one for each of thousands of records.
    static std::expected<std::vector<Uuid>, platform::PlatformError> make_v4(std::size_t count);
    static std::optional<Uuid> parse(std::string_view text);
    std::string text() const;

    auto operator<=>(const Uuid&) const = default;
};

json::Read<void> read_json(const json::Value& value, Uuid& out);
json::Json to_json(const Uuid& value);

} // namespace quindal
