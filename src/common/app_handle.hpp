#pragma once
// The one door from the feature modules to the desktop shell, so every command runs in tests
// without a window: the shell implements it over GTK/WebKit, tests and the headless driver with a
// recording double. Every function here is safe from any thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "platform/error.hpp"

namespace quindal {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends an event to the page, with no payload when `payload` is empty. Events sent before the
    // page can take them are queued. Answers false when the event could not be handed over.
    virtual bool emit(std::string_view event, std::optional<json::Json> payload) = 0;

    // Runs `task` on the main thread (at once when called there). Answers false when the main loop
    // is gone and the task will never run.
    virtual bool run_on_main(std::function<void()> task) = 0;

    // The per-user application data folder (roaming data joined with the identifier); not created.
    virtual std::expected<std::filesystem::path, platform::PlatformError> app_data_folder() = 0;

    // Saves the main window's placement now (used before an update's installer starts).
    virtual void save_window_state() = 0;
};

} // namespace quindal
