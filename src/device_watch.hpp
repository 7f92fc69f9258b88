#pragma once
// Watching iPhones come and go.

namespace quindal::device_watch {

// The device watch's managed state.
class DeviceWatch {
public:
    // Stops the watch if one runs; safe to call when none does.
    void stop() {}
};

} // namespace quindal::device_watch
