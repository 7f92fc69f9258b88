/*
 * Records emitted events and window saves, and queues main-thread tasks that run only while some
 * thread is in pump(). One mutex guards this state, and it is released before a listener, task or
 * done() is called, so these may call back into the shell.
 */
#include "support/recording_shell.hpp"

#include "platform/folders.hpp"

namespace quindal::test {

void RecordingShell::on_event(std::function<void(const RecordedEvent&)> listener)
{
    std::lock_guard lock(m_lock);
    m_listener = std::move(listener);
}

bool RecordingShell::emit(std::string_view event, std::optional<json::Json> payload)
{
    RecordedEvent recorded{std::string(event), std::move(payload)};
    std::function<void(const RecordedEvent&)> listener;
    {
        std::lock_guard lock(m_lock);
        m_events.push_back(recorded);
        listener = m_listener;
    }
    // The event is already stored, so a listener that calls events() finds it there.
    if (listener) listener(recorded);
    return true;
}

bool RecordingShell::run_on_main(std::function<void()> task)
{
    {
        std::lock_guard lock(m_lock);
        if (m_closed) return false;
        m_tasks.push_back(std::move(task));
    }
    m_changed.notify_all();
    return true;
}

std::expected<std::filesystem::path, platform::PlatformError> RecordingShell::app_data_folder()
{
    return platform::app_data_folder();
}

void RecordingShell::save_window_state()
{
    std::lock_guard lock(m_lock);
    ++m_window_saves;
}

void RecordingShell::pump(const std::function<bool()>& done)
{
    std::unique_lock lock(m_lock);
    for (;;) {
        if (!m_holding && !m_tasks.empty()) {
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            // Destroys what the task captured before the lock is taken again, as a destructor may
            // call the shell.
            task = nullptr;
            lock.lock();
            continue;
        }
        lock.unlock();
        if (done()) return;
        lock.lock();
        // A wake() that arrives while done() runs unlocked is missed by this wait; the 20 ms limit
        // bounds the delay.
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void RecordingShell::wake()
{
    m_changed.notify_all();
}

void RecordingShell::close_main_loop()
{
    // Declared outside the locked block so that the dropped tasks are destroyed with the lock
    // free.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        dropped.swap(m_tasks);
    }
    m_changed.notify_all();
}

void RecordingShell::hold_main_tasks()
{
    std::lock_guard lock(m_lock);
    m_holding = true;
}

std::vector<RecordedEvent> RecordingShell::events() const
{
    std::lock_guard lock(m_lock);
    return m_events;
}

int RecordingShell::window_saves() const
{
    std::lock_guard lock(m_lock);
    return m_window_saves;
}

} // namespace quindal::test
