#pragma once
// Self-update state and policy.
#include <atomic>

#include "common/signal.hpp"

namespace quindal::app_update {

// The self-update's managed state.
class UpdateControl {
public:
    // The front end's transfer-busy flag: while set, no installer is started.
    std::atomic<bool> busy{false};
    // Asks the background task to check again now (or as soon as the floor allows).
    Notify check_retry;
    // Wakes the background task from its rest.
    Notify check_wake;
};

} // namespace quindal::app_update
