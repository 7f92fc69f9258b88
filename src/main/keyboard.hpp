#pragma once
// Which input language is active, for the sign-in panel: the active keyboard group's name in the
// system's display language. Nothing is kept between calls.
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "common/json.hpp"

namespace quindal::keyboard {

// The language name, or none. Main thread only.
std::optional<std::string> foreground_keyboard_layout();

// The command body: asks the main thread and waits for its answer, a string or null. Never
// fails, and never waits on a main loop that is gone: a task the loop drops unrun answers null,
// and so does a main thread that has not answered within a few seconds.
json::Json keyboard_layout(AppHandle& app);

} // namespace quindal::keyboard
