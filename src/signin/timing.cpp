#include "signin/timing.hpp"

#include <algorithm>
#include <mutex>

namespace quindal::signin {
namespace {

std::mutex timing_lock;
Timing& current()
{
    static Timing values;
    return values;
}

std::chrono::milliseconds times(std::chrono::milliseconds value, double scale)
{
    auto scaled = static_cast<long long>(static_cast<double>(value.count()) * scale);
    return std::chrono::milliseconds(scaled < 1 ? 1 : scaled);
}

} // namespace

Timing scaled_timing(double scale)
{
    Timing values;
    values.second = times(values.second, scale);
    values.lock_retry = times(values.lock_retry, scale);
    // stop_wait is a bound on a kill, not a pause: it stays.
    values.close_delay = times(values.close_delay, scale);
    values.cancel_gap = times(values.cancel_gap, scale);
    // Starting a program takes what it takes: the probe keeps room for a loaded machine.
    values.version_probe = std::max(times(values.version_probe, scale), std::chrono::milliseconds(2000));
    return values;
}

Timing timing()
{
    std::lock_guard lock(timing_lock);
    return current();
}

void set_timing(const Timing& values)
{
    std::lock_guard lock(timing_lock);
    current() = values;
}

} // namespace quindal::signin
