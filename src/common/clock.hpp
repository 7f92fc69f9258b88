#pragma once
// The monotonic time and waits of a background task, behind an interface so tests can drive them
// with their own clock instead of waiting.
#include <chrono>
#include <stop_token>

#include "common/signal.hpp"

namespace quindal {

class ScheduleClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class WaitEnd { Timer, Signal, Stopped };

    virtual ~ScheduleClock() = default;
    virtual TimePoint now() = 0;
    // Waits until `until` or a permit of `signal`, whichever comes first.
    virtual WaitEnd wait(Notify& signal, TimePoint until, std::stop_token stop) = 0;
    // Waits until `until`; false when stopped first.
    virtual bool sleep_until(TimePoint until, std::stop_token stop) = 0;
};

// The monotonic clock. When the timer and the signal are both ready, either ends the wait, with
// equal chance. Safe from any thread.
ScheduleClock& real_schedule_clock();

} // namespace quindal
