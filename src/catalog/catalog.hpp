#pragma once
// The service catalog of apps no longer in the App Store.
#include <atomic>

namespace quindal::catalog {

// Set by catalog_check_cancel, cleared by catalog_check when it starts.
inline std::atomic<bool> CATALOG_CHECK_STOP{false};

} // namespace quindal::catalog
