#pragma once
// Finding the external tools. They are looked for in the two tools folders beside the executable.
// Only the App Store tool, which a person installs themselves (`go install`, a release binary in
// ~/.local/bin or /usr/local/bin), is then looked up on PATH; the device tools and libraries come
// only from where the build linked them, so no folder on PATH can stand in for those. Nothing is
// cached: a tool put in place while the program runs is found by the next call. Safe from any
// thread (PATH is read, never changed).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quindal {

// The base folder the tools folders hang off: the executable's folder unless the process named
// another one at start (the headless driver and tests do).
std::optional<std::filesystem::path> tools_base();
// Call once at start-up, before any other thread looks for tools.
void set_tools_base(std::filesystem::path base);

// <base>/tools/x86_64/bin, where the tools and the device libraries live.
std::optional<std::filesystem::path> tools_arch_dir();

// The first folder/name that is an existing file (links followed; a folder of that name, a broken
// link or an unreadable path does not count).
std::optional<std::filesystem::path> first_existing_file(std::span<const std::filesystem::path> folders,
                                                         std::string_view name);

// The first <folder>/<name> of PATH's absolute folders that is a regular file this process may
// execute (links followed). Relative and empty entries, which would name a folder depending on
// where the program was started, are skipped.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The tool's program file, in <base>/tools/x86_64/bin, then <base>/tools; "ipatool" then on PATH.
// No ".exe" on this platform.
std::optional<std::filesystem::path> find_tool(std::string_view key);

struct ToolState {
    std::string name;
    bool available = false;
};
json::Json to_json(const ToolState& state);

std::vector<ToolState> tool_presence(std::span<const std::string_view> keys);

// The environment check: idevice_id, ideviceinfo, ideviceinstaller and ipatool, in that order.
json::Json inspect_environment();

} // namespace quindal
