#pragma once
// A stand-in for the desktop shell: records every event, and keeps a "main thread" queue that the
// owner drains with pump() on its own thread, as the event loop would. Folders come from HOME and
// XDG_* as for the application. Every AppHandle function is safe from any thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"

namespace quindal::test {

struct RecordedEvent {
    std::string name;
    std::optional<json::Json> payload;
};

class RecordingShell : public AppHandle {
public:
    // Called for each event as it is emitted, on the emitting thread.
    void on_event(std::function<void(const RecordedEvent&)> listener);

    bool emit(std::string_view event, std::optional<json::Json> payload) override;
    bool run_on_main(std::function<void()> task) override;
    std::expected<std::filesystem::path, platform::PlatformError> app_data_folder() override;
    void save_window_state() override;

    // Runs queued main-thread tasks on the calling thread until `done()` holds.
    void pump(const std::function<bool()>& done);
    // Wakes pump() so it looks at `done()` again; call after changing what it looks at.
    void wake();
    // The loop is gone: queued tasks are dropped unrun and run_on_main refuses from now on.
    void close_main_loop();
    // Accepts tasks but never runs them; they are dropped when the loop closes.
    void hold_main_tasks();

    std::vector<RecordedEvent> events() const;
    int window_saves() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
    std::vector<RecordedEvent> m_events;
    std::function<void(const RecordedEvent&)> m_listener;
    bool m_closed = false;
    bool m_holding = false;
    int m_window_saves = 0;
};

} // namespace quindal::test
