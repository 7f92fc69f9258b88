#pragma once
// Whole-file reads and crash-safe replacement of small state files. Safe from any thread; two
// writers of the same target must be serialised by their owner.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quindal::platform {

std::expected<std::string, PlatformError> read_file(const std::filesystem::path& path);

// Writes the bytes to the sibling "<name>.json.tmp" (the target's extension replaced by
// "json.tmp"), flushes them to disk, and renames the temporary over the target. On any failure the
// temporary is removed and the old target is left as it was.
std::expected<void, PlatformError> replace_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes);

// The temporary name replace_file_atomically uses for a target.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

} // namespace quindal::platform
