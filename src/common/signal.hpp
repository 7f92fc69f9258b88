#pragma once
// A single-permit notification: notify() leaves one permit (several notifies before a wait still
// leave one), and a wait takes it. Safe from any thread.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quindal {

class Notify {
public:
    void notify()
    {
        {
            std::lock_guard lock(m_lock);
            m_permit = true;
        }
        m_changed.notify_all();
    }

    // Takes the permit if there is one, without waiting.
    bool try_take()
    {
        std::lock_guard lock(m_lock);
        bool had = m_permit;
        m_permit = false;
        return had;
    }

    // Waits until a permit comes (true), the time runs out or a stop is requested (false).
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> limit, std::stop_token stop = {})
    {
        std::unique_lock lock(m_lock);
        bool got = m_changed.wait_for(lock, stop, limit, [this] { return m_permit; });
        if (got) m_permit = false;
        return got;
    }

private:
    std::mutex m_lock;
    std::condition_variable_any m_changed;
    bool m_permit = false;
};

} // namespace quindal
