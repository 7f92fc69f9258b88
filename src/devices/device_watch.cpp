#include "devices/device_watch.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "devices/device_library.hpp"

namespace quindal::device_watch {

using namespace device_library;

// One-way, no payload: set once by the state (or when it lets go), awaited by the thread.
struct StopChannel {
    std::mutex lock;
    std::condition_variable changed;
    bool stopped = false;

    void send()
    {
        {
            std::lock_guard guard(lock);
            stopped = true;
        }
        changed.notify_all();
    }
    void wait()
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [this] { return stopped; });
    }
    bool sent()
    {
        std::lock_guard guard(lock);
        return stopped;
    }
};

namespace {

struct ReportChannel {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<bool> report;
    bool thread_ended = false;

    void send(bool value)
    {
        {
            std::lock_guard guard(lock);
            if (!report) report = value;
        }
        changed.notify_all();
    }
    void end()
    {
        {
            std::lock_guard guard(lock);
            thread_ended = true;
        }
        changed.notify_all();
    }
    // The report, or nothing after the limit or when the thread ended without one.
    std::optional<bool> wait(std::chrono::milliseconds limit)
    {
        std::unique_lock guard(lock);
        changed.wait_for(guard, limit, [this] { return report.has_value() || thread_ended; });
        return report;
    }
};

bool is_connection_event(const DeviceEvent* event)
{
    return event != nullptr && (event->type == 1 || event->type == 2 || event->type == 3);
}

// Called on the library's own event thread: nothing may escape into the library.
void on_device_event(const DeviceEvent* event, void* user_data)
{
    if (event == nullptr || user_data == nullptr) return;
    try {
        if (is_connection_event(event)) static_cast<AppHandle*>(user_data)->emit(device_event, std::nullopt);
    } catch (...) {
    }
}

// The older event API is one subscription for the whole process, so it is shared: whichever
// watcher is newest owns it and receives its events, and only the owner may end it. A watcher the
// start gave up on never becomes the owner: its stop is sent before any newer watcher exists, so
// checking for it under the shared lock keeps it from taking over a newer watcher's subscription.
struct LegacyEvents {
    std::mutex lock;
    bool subscribed = false;
    std::uint64_t owner = 0;
    // Read by the library's event thread without the lock: the lock is held while unsubscribing,
    // which waits for that thread.
    std::atomic<AppHandle*> app = nullptr;
    std::uint64_t next_id = 1;
};

LegacyEvents& legacy_events()
{
    static LegacyEvents shared;
    return shared;
}

void on_legacy_event(const DeviceEvent* event, void*)
{
    if (!is_connection_event(event)) return;
    on_device_event(event, legacy_events().app.load());
}

void watch_with_contexts(const DynamicLibrary& library, AppHandle& app, StopChannel& stop, ReportChannel& report)
{
    auto subscribe = library.symbol<EventsSubscribeFn>("idevice_events_subscribe");
    auto unsubscribe = library.symbol<EventsUnsubscribeFn>("idevice_events_unsubscribe");
    auto user_data = std::make_unique<AppHandle*>(&app);
    SubscriptionObject* context = nullptr;
    if (subscribe(&context, on_device_event, *user_data) != 0) {
        report.send(false);
        return;
    }
    report.send(true);
    stop.wait();
    unsubscribe(context);
    // user_data is released here, after the library can no longer call back.
}

void watch_with_process_subscription(const DynamicLibrary& library, AppHandle& app, StopChannel& stop,
                                     ReportChannel& report)
{
    auto subscribe = library.symbol<EventSubscribeFn>("idevice_event_subscribe");
    auto unsubscribe = library.symbol<EventUnsubscribeFn>("idevice_event_unsubscribe");
    if (!subscribe || !unsubscribe) {
        report.send(false);
        return;
    }
    LegacyEvents& shared = legacy_events();
    std::uint64_t me = 0;
    {
        std::lock_guard guard(shared.lock);
        if (stop.sent()) {
            report.send(false);
            return;
        }
        me = shared.next_id++;
        // The library may call back before subscribe returns: the receiver is in place first.
        AppHandle* previous = shared.app.exchange(&app);
        if (!shared.subscribed) {
            if (subscribe(on_legacy_event, nullptr) != 0) {
                shared.app = previous;
                report.send(false);
                return;
            }
            shared.subscribed = true;
        }
        shared.owner = me;
    }
    report.send(true);
    stop.wait();
    std::lock_guard guard(shared.lock);
    if (shared.owner == me && shared.subscribed) {
        unsubscribe();
        shared.subscribed = false;
        shared.owner = 0;
        shared.app = nullptr;
    }
}

void watch_device_events(AppHandle& app, std::shared_ptr<StopChannel> stop, std::shared_ptr<ReportChannel> report)
{
    {
        auto library = load_imobiledevice();
        if (!library) {
            report->send(false);
        } else if (library->symbol<EventsSubscribeFn>("idevice_events_subscribe") &&
                   library->symbol<EventsUnsubscribeFn>("idevice_events_unsubscribe")) {
            watch_with_contexts(*library, app, *stop, *report);
        } else {
            // libimobiledevice 1.3.0 has only the older, process-wide pair.
            watch_with_process_subscription(*library, app, *stop, *report);
        }
    } // the library is unloaded here, after unsubscribing
    report->end();
}

} // namespace

DeviceWatch::~DeviceWatch()
{
    stop();
}

bool DeviceWatch::start(AppHandle& app)
{
    std::lock_guard guard(m_lock);
    if (m_watcher) return true;
    auto stop = std::make_shared<StopChannel>();
    auto report = std::make_shared<ReportChannel>();
    std::thread thread;
    try {
        thread = std::thread(watch_device_events, std::ref(app), stop, report);
    } catch (...) {
        return false;
    }
    if (report->wait(m_report_limit) == true) {
        m_watcher = Watcher{std::move(stop), std::move(thread)};
        return true;
    }
    stop->send();
    thread.detach();
    return false;
}

void DeviceWatch::stop()
{
    std::lock_guard guard(m_lock);
    if (!m_watcher) return;
    Watcher watcher = std::move(*m_watcher);
    m_watcher.reset();
    watcher.stop->send();
    if (watcher.thread.joinable()) watcher.thread.join();
}

bool start_device_watch(DeviceWatch& watch, AppHandle& app)
{
    try {
        return watch.start(app);
    } catch (...) {
        return false;
    }
}

} // namespace quindal::device_watch
