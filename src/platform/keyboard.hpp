#pragma once
// The keyboard layout as the X server holds it. Main thread only: the display is the shell's
// own connection, which only its thread may use.
#include <optional>
#include <string>
#include <string_view>

namespace quindal::platform {

// The X display (a Display*) the layout is read from, or none on Wayland or without a display.
// The shell sets it once at start; the display must outlive every later call.
void set_keyboard_display(void* x_display);

// The name of the active XKB group ("English (US)") with the server's bytes unchecked, or none: no
// display, keyboard focus on no window, or no name for the group.
std::optional<std::string> active_keyboard_group_name();

// The name in the display language, through the xkeyboard-config translations; unchanged when
// there is none. Safe from any thread once the process's locale is set.
std::string localized_layout_name(std::string_view xkb_name);

} // namespace quindal::platform
