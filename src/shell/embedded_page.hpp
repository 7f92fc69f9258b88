#pragma once
// The page's files, compiled into the executable by the build (cmake/embed.cmake). Immutable and
// safe from any thread.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quindal::shell {

// The bytes of the file at `path` ("/index.html", "/assets/…"), or none.
std::optional<std::span<const unsigned char>> embedded_file(std::string_view path);
// "'sha256-<base64>'" of every script file, for the content-security policy.
std::span<const std::string_view> embedded_script_hashes();
std::size_t embedded_file_count();

} // namespace quindal::shell
