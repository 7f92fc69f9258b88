#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <thread>
#include <map>
#include <vector>

#include "sync/sync.hpp"

namespace quindal::sync {
namespace {

using namespace std::chrono_literals;

// Time moves only when the task waits. Wake-ups are given at set moments of that time (or by a
// pass, at its own moment); a wait whose signal is already pending ends at once.
class FakeClock final : public ScheduleClock {
public:
    explicit FakeClock(Notify& wake) : m_wake(wake) {}

    TimePoint now() override { return m_now; }

    WaitEnd wait(Notify& signal, TimePoint until, std::stop_token stop) override
    {
        if (stop.stop_requested()) return WaitEnd::Stopped;
        deliver_until(m_now);
        if (signal.try_take()) return WaitEnd::Signal;
        if (!m_wakes.empty() && *m_wakes.begin() <= until) {
            m_now = *m_wakes.begin();
            m_wakes.erase(m_wakes.begin());
            return WaitEnd::Signal;
        }
        m_now = until;
        return WaitEnd::Timer;
    }

    bool sleep_until(TimePoint until, std::stop_token stop) override
    {
        if (stop.stop_requested()) return false;
        m_now = std::max(m_now, until);
        deliver_until(m_now); // they stay pending
        return true;
    }

    // A wake-up at `at` seconds after the start.
    void wake_at(std::chrono::seconds at) { m_wakes.insert(TimePoint{} + at); }

private:
    void deliver_until(TimePoint moment)
    {
        while (!m_wakes.empty() && *m_wakes.begin() <= moment) {
            m_wakes.erase(m_wakes.begin());
            m_wake.notify();
        }
    }

    Notify& m_wake;
    TimePoint m_now{};
    std::multiset<TimePoint> m_wakes;
};

struct Schedule {
    std::vector<bool> results;                           // of the passes, in order; then good
    std::vector<std::chrono::seconds> wakes = {};        // moments of wake-ups from outside
    std::map<std::size_t, int> wakes_during_pass = {};   // pass number -> wake-ups it gives
};

// The moments (seconds from the start) at which the first `passes` passes begin.
std::vector<long> run(const Schedule& schedule, std::size_t passes)
{
    Notify wake;
    FakeClock clock(wake);
    for (auto at : schedule.wakes) clock.wake_at(at);
    std::stop_source stop;
    std::vector<long> starts;
    history_sync_task(clock, wake,
                      [&](std::stop_token) {
                          const std::size_t n = starts.size();
                          starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
                          if (auto found = schedule.wakes_during_pass.find(n); found != schedule.wakes_during_pass.end())
                              for (int i = 0; i < found->second; ++i) wake.notify();
                          if (starts.size() == passes) stop.request_stop();
                          return n < schedule.results.size() ? schedule.results[n] : true;
                      },
                      stop.get_token());
    return starts;
}

TEST(SyncSchedule, passes_follow_the_timer_the_wake_ups_and_the_back_off)
{
    struct Case {
        const char* what;
        Schedule schedule;
        std::vector<long> starts;
    };
    const Case cases[] = {
        {"the first pass at once, then every 20 s", {{}}, {0, 20, 40}},
        {"a wake-up while waiting: a pass 10 s later", {{}, {5s}}, {0, 15, 35}},
        {"failures back off 40, 80, 160, 320, 600, 600; a good pass brings back 20",
         {{false, false, false, false, false, false, false, true}},
         {0, 40, 120, 280, 600, 1200, 1800, 2400, 2420}},
        {"a wake-up during the back-off waits for a good pass, then only the settle",
         {{false, true}, {10s}},
         {0, 40, 50, 70}},
        {"fifty wake-ups during one pass give one extra pass", {{}, {}, {{0, 50}}}, {0, 10, 30}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.schedule, c.starts.size()), c.starts) << c.what;
}

TEST(SyncSchedule, a_stop_ends_the_back_off_on_the_real_clock_at_once)
{
    Notify wake;
    std::stop_source stop;
    std::promise<void> first_pass;
    int passes = 0;
    std::jthread task([&] {
        history_sync_task(real_schedule_clock(), wake,
                          [&](std::stop_token) {
                              if (++passes == 1) first_pass.set_value();
                              return false; // then a back-off of 40 s
                          },
                          stop.get_token());
    });
    first_pass.get_future().wait();
    stop.request_stop();
    task.join(); // a back-off that ignored the stop would hold this for 40 s
    EXPECT_EQ(passes, 1);
}

} // namespace
} // namespace quindal::sync
