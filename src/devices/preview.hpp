#pragma once
// A picture of what is on a phone's screen, taken with idevicescreenshot. The body blocks its
// thread while the tool runs (at most 30 seconds); calls share nothing and may overlap.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/command_error.hpp"

namespace quindal::preview {

inline constexpr std::size_t MAX_SCREENSHOT_BYTES = 16'777'216;

// The screenshot as a PNG data URL; nothing whenever the picture cannot be had (no tool, the phone
// refused, no plausible PNG). Only an identifier that is not a UDID is an error ("invalid_device").
// The tool writes into a private folder made for this call alone, removed on every path.
std::expected<std::optional<std::string>, CommandError> device_preview(std::string_view udid);

// At least 24 bytes, the PNG signature, an "IHDR" chunk first, and a width and height of 1 to
// 5000 pixels. The size limit is the caller's.
bool is_acceptable_png(std::string_view bytes);


} // namespace quindal::preview
