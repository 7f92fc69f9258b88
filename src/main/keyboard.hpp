#pragma once
// Which input language is active, for the sign-in panel: the active keyboard group's name in the
// system's display language. Nothing is kept between calls.
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "main/commands.hpp"

namespace quindal::keyboard {

// The language name, or none. Main thread only.
std::optional<std::string> foreground_keyboard_layout();

// The command: hands the question to the main thread and returns at once; the answer, a string
// or null, goes to `respond` from the main thread once it has asked. Never fails, and holds no
// thread while the main thread is busy: a loop that refuses the task or drops it unrun answers
// null.
void keyboard_layout(AppHandle& app, Respond respond);

} // namespace quindal::keyboard
