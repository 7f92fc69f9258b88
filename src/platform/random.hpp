#pragma once
// Random bytes from the kernel. Safe from any thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/error.hpp"

namespace quindal::platform {

std::expected<void, PlatformError> random_bytes(std::span<std::uint8_t> out);

} // namespace quindal::platform
