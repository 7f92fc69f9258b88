#pragma once
// The executable's short-lived child modes, run by the desktop process on itself:
// "--read-apps <udid>" and "--read-icons <udid> <bundle id>...". Each writes its answer to
// standard output and returns the process's exit status. Run on the main thread, before anything
// of the desktop application exists.
#include <span>
#include <string_view>

namespace quindal {

// `args` are the arguments after the mode's own flag.
int read_apps_child(std::span<const std::string_view> args);
int read_icons_child(std::span<const std::string_view> args);

// Writes all of `bytes` to standard output; false when that fails (a closed pipe included).
bool write_standard_output(std::string_view bytes);

} // namespace quindal
