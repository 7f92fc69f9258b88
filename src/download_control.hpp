#pragma once
// The downloads state: one per application, lent to every command that downloads, installs,
// prepares or ends a transfer, and to the busy guard. Flags are atomics so the download engine and
// the installation flow can claim them without the state lock.
#include <atomic>

#include "common/busy.hpp"

namespace quindal::downloads {

struct DownloadControl : BusyFlags {
    // A stop of the download queue was asked for.
    std::atomic<bool> cancel_requested{false};
    // The account mode is "personal" (downloads go to "PersonalDownloads"); clear means "service".
    std::atomic<bool> personal_mode{false};
};

} // namespace quindal::downloads
