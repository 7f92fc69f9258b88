#pragma once
// Every wait of the sign-in and its preparation, in one place so tests can shorten them all.
// Read and set from any thread; set it before the first session or preparation starts.
#include <atomic>
#include <chrono>

namespace quindal::signin {

struct Timing {
    // One step of the preparation's countdown and of the session's watchdog ("one second").
    std::chrono::milliseconds second{1000};
    // The preparation's wait before it tries a lock file another instance holds again.
    std::chrono::milliseconds lock_retry{2000};
    // How long stopping the preparation waits for the tool to be gone.
    std::chrono::milliseconds stop_wait{2000};
    // After the tool has ended, how long its terminal's output is still read.
    std::chrono::milliseconds close_delay{500};
    // The cancel command's look at the exclusive-operation flag: this often, this far apart.
    int cancel_checks = 100;
    std::chrono::milliseconds cancel_gap{30};
    // How long the tool's "--version" answer may take while its dialect is learnt.
    std::chrono::milliseconds version_probe{10000};
};

// The program's values, every duration multiplied by `scale` (tests use 0.01 and the like).
Timing scaled_timing(double scale);

// The values in force.
Timing timing();
void set_timing(const Timing& values);

} // namespace quindal::signin
