#pragma once
// Waiting for a sign a test can read: a file, an output line, a state. The limit only guards
// against a hang; a loaded machine may take many times as long as an idle one, and a test that
// fails for that proves nothing about the program.
#include <chrono>
#include <thread>

namespace quindal::test {

inline constexpr std::chrono::seconds HANG_GUARD{120};

// Polls `done` until it holds or `limit` has passed; answers its last value.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = HANG_GUARD)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

} // namespace quindal::test
