#pragma once
// Watching iPhones come and go: a plain thread subscribes to libimobiledevice's device events and
// emits "device-connection-changed" (no payload) for every phone added, removed or paired, so the
// page can refresh its phone list. The library is loaded from the tools folder by the thread
// itself and unloaded after it has unsubscribed.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/app_handle.hpp"

namespace quindal::device_watch {

inline constexpr const char* device_event = "device-connection-changed";

struct StopChannel;

// The device watch's managed state. start and stop may be called from any thread; they are
// serialised by the state's lock. The AppHandle given to start must outlive the watch and every
// watcher thread (the shell's handle lives as long as the application).
class DeviceWatch {
public:
    DeviceWatch() = default;
    // A watch whose start waits `report_limit` instead of 3 seconds (tests use a short one).
    explicit DeviceWatch(std::chrono::milliseconds report_limit) : m_report_limit(report_limit) {}
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;
    ~DeviceWatch();

    // True when a watcher runs: one already did, or a new one subscribed within 3 seconds. Blocks
    // up to those 3 seconds; a watcher that has not subscribed by then is told to stop and ends by
    // itself.
    bool start(AppHandle& app);

    // Stops the running watcher and waits until it has unsubscribed and unloaded the library;
    // returns at once when none runs.
    void stop();

private:
    struct Watcher {
        std::shared_ptr<StopChannel> stop;
        std::thread thread;
    };

    std::chrono::milliseconds m_report_limit = std::chrono::seconds(3);
    std::mutex m_lock;
    std::optional<Watcher> m_watcher;
};

// The command body: whether the watch runs.
bool start_device_watch(DeviceWatch& watch, AppHandle& app);

} // namespace quindal::device_watch
