#pragma once
// App icons from the phone's home-screen service. get_app_icons starts the program's own
// "--read-icons" child, which connects to the phone, fetches the icons and prints them as JSON;
// the command checks that answer against its request. The home-screen service answers a blank
// placeholder for apps it has no icon for, so the child first fetches the icon of an identifier no
// app has and treats every icon identical to it as none. Safe from any thread; get_app_icons
// blocks its thread while the child runs.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_error.hpp"
#include "records/catalog.hpp"

namespace quindal {

inline constexpr std::size_t icon_request_limit = 16;
inline constexpr std::size_t icon_size_limit = 524'288;
inline constexpr const char* blank_icon_probe = "invalid.tezmar.blank-icon-probe";

// 1 to 255 characters, each A-Z, a-z, 0-9, ".", "-" or "_".
bool is_bundle_id_text(std::string_view text);

// A PNG of 33 to 524,288 bytes with an IHDR chunk first and 1 to 1024 pixels each way.
bool is_valid_icon_png(std::string_view bytes);


// The icons of `bundle_ids`, in request order, dataUrl null where the phone has none;
// "invalid_request" or "icons_unavailable".
std::expected<std::vector<records::AppIcon>, CommandError> get_app_icons(std::string_view udid,
                                                                const std::vector<std::string>& bundle_ids);

// ---- the "--read-icons" child ---------------------------------------------------------------

enum class ReadIconsFailure {
    BadArguments, // exit status 2
    Unavailable,  // exit status 1
};

// `args`: the UDID and 1 to 16 bundle identifiers. The compact JSON array to print. Runs in the
// child.
std::expected<std::string, ReadIconsFailure> read_icons_from_phone(std::span<const std::string_view> args);

} // namespace quindal
