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

// Writes a new file (mode 0600) that must not exist yet, and flushes it to disk. On failure the
// partial file is removed; an existing file fails with EEXIST and is left alone.
std::expected<void, PlatformError> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Puts a whole new file (mode 0600) at `target` only when nothing is there: the bytes go to the
// private temporary `temporary` first, which is then linked into place and always removed, so a
// reader never sees a partial file and of two creators exactly one wins. Answers false when
// `target` already existed (the file there is left alone).
std::expected<bool, PlatformError> create_file_without_replacing(const std::filesystem::path& target,
                                                                 const std::filesystem::path& temporary,
                                                                 std::string_view bytes);

// The temporary name replace_file_atomically uses for a target.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

} // namespace quindal::platform
