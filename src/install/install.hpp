#pragma once
// Installing packages onto a phone.
#include <atomic>

namespace quindal::install {

// The installation's managed state.
class InstallControl {
public:
    // A stop of the installation queue was asked for.
    std::atomic<bool> stop_requested{false};
};

} // namespace quindal::install
