#pragma once
// Starting a downloaded installer: on the user's request (app_update_now) or when the program
// exits (install_update_on_exit). Both take the installer out of UpdateControl, record its version
// in "UpdateAttempt" and start it; a successful start ends the process. The applying flag keeps
// the two from starting an installer at the same time.
#include <expected>
#include <string>

#include "update/app_update.hpp"

namespace quindal::app_update {

inline constexpr std::string_view WAIT_FOR_TRANSFER = "Дождитесь окончания переноса";
inline constexpr std::string_view ALREADY_INSTALLING = "Обновление уже устанавливается";
inline constexpr std::string_view STILL_DOWNLOADING = "Обновление ещё загружается";
inline constexpr std::string_view INSTALL_FAILED = "Не удалось установить обновление";

// The start operation: checks the signature of the installer's file as it is on disk again, makes
// it executable and starts it from its folder with the install mode as its argument, in its own
// session; the folder then stays, and the process ends. On failure the installer is handed back
// with the failure text.
struct StartFailure {
    std::string text;
    PendingInstall install;
};
std::expected<void, StartFailure> start_installer(UpdateControl& control, PendingInstall install);

// The command body: refuses with a message text; once the installer starts the process ends
// and nothing is answered. Runs off the main thread; blocks while the installer is started.
std::expected<void, std::string> app_update_now(AppHandle& app, UpdateControl& control);

// The exit event's task, on the main thread: waits (100 ms steps, at most 120 s) while
// app_update_now is starting an installer; otherwise starts a waiting installer unless a transfer
// runs. Failures only reach the diagnostic stream.
void install_update_on_exit(AppHandle& app, UpdateControl& control);

} // namespace quindal::app_update
