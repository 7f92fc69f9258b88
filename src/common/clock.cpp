/*
 * Provides the steady-clock implementation of ScheduleClock, whose waits end early on a stop
 * request.
 */
#include "common/clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "platform/random.hpp"

namespace quindal {
namespace {

class RealClock final : public ScheduleClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }

    WaitEnd wait(Notify& signal, TimePoint until, std::stop_token stop) override
    {
        // Which of two ready causes ends the wait is a coin toss, so neither starves the other.
        std::uint8_t coin = 0;
        (void)platform::random_bytes(std::span(&coin, 1));
        // An overdue timer wins on an odd coin without the signal being looked at; on an even coin
        // the signal is tried first.
        if ((coin & 1) != 0 && now() >= until) return WaitEnd::Timer;
        // Clamped so that a time already past waits zero, not a negative span.
        auto remaining = std::max(until - now(), TimePoint::duration::zero());
        if (signal.wait_for(remaining, stop)) return WaitEnd::Signal;
        return stop.stop_requested() ? WaitEnd::Stopped : WaitEnd::Timer;
    }

    bool sleep_until(TimePoint until, std::stop_token stop) override
    {
        std::mutex lock;
        std::condition_variable_any never;
        std::unique_lock held(lock);
        // Nothing notifies `never` and the predicate stays false, so only the time or a stop ends
        // this.
        never.wait_until(held, stop, until, [] { return false; });
        return !stop.stop_requested();
    }
};

} // namespace

ScheduleClock& real_schedule_clock()
{
    static RealClock clock;
    return clock;
}

} // namespace quindal
