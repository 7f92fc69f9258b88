#include "devices/device_watch.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_lib_fixture.hpp"
#include "support/eventually.hpp"

namespace quindal::device_watch {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

class RecordingApp : public AppHandle {
public:
    bool emit(std::string_view event, std::optional<json::Json> payload) override
    {
        std::lock_guard guard(m_lock);
        m_events.emplace_back(event, payload);
        return true;
    }
    bool run_on_main(std::function<void()> task) override
    {
        task();
        return true;
    }
    std::expected<std::filesystem::path, platform::PlatformError> app_data_folder() override { return "/nonexistent"; }
    void save_window_state() override {}

    std::vector<std::pair<std::string, std::optional<json::Json>>> events()
    {
        std::lock_guard guard(m_lock);
        return m_events;
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<std::string, std::optional<json::Json>>> m_events;
};

// The ids of this process's threads.
std::set<std::string> thread_ids()
{
    std::set<std::string> ids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
        ids.insert(entry.path().filename().string());
    return ids;
}

class Watch : public test::DeviceLibHome {
protected:
    // Waits until the stand-in's log holds `line`.
    bool wait_for_log(const std::string& line)
    {
        return test::eventually([&] {
            auto lines = log_lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    std::size_t count_in_log(const std::string& line)
    {
        auto lines = log_lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

TEST_F(Watch, emits_one_event_per_add_remove_and_pair_in_both_apis)
{
    struct Case {
        const char* variant;
        const char* subscribe;
        const char* unsubscribe;
    } cases[] = {
        {"full", "idevice_events_subscribe -> 0", "idevice_events_unsubscribe"},
        {"legacy_events", "idevice_event_subscribe -> 0", "idevice_event_unsubscribe"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(tools_bin());
        std::filesystem::remove(log_path());
        install_fake_library(c.variant);
        set_scenario({{"subscribe", {{"events", {1, 2, 3, 7, -1}}}}});
        RecordingApp app;
        DeviceWatch watch;
        ASSERT_TRUE(start_device_watch(watch, app)) << c.variant;
        ASSERT_TRUE(wait_for_log("events fired 5")) << c.variant;
        EXPECT_TRUE(start_device_watch(watch, app)) << "a second start finds the watcher running";
        watch.stop();
        EXPECT_EQ(app.events().size(), 3u) << c.variant;
        for (const auto& [name, payload] : app.events()) {
            EXPECT_EQ(name, "device-connection-changed");
            EXPECT_EQ(payload, std::nullopt);
        }
        // Stop returns only after unsubscribing and unloading; one thread subscribed once.
        EXPECT_EQ(log_lines(), (std::vector<std::string>{c.subscribe, "events fired 5", c.unsubscribe,
                                                         "unload devices=0 clients=0"}))
            << c.variant;
        watch.stop(); // nothing runs: returns at once
    }
}

TEST_F(Watch, events_that_come_before_subscribe_returns_still_reach_the_page)
{
    // Regression: the process-wide API's receiver was set only after subscribing, so events the
    // library sent during the call were dropped.
    for (const char* variant : {"full", "legacy_events"}) {
        std::filesystem::remove_all(tools_bin());
        std::filesystem::remove(log_path());
        install_fake_library(variant);
        set_scenario({{"subscribe", {{"events", {1, 2}}, {"returnDelayMs", 200}}}});
        RecordingApp app;
        DeviceWatch watch;
        ASSERT_TRUE(start_device_watch(watch, app)) << variant;
        ASSERT_TRUE(wait_for_log("events fired 2")) << variant;
        watch.stop();
        EXPECT_EQ(app.events().size(), 2u) << variant;
    }
}

TEST_F(Watch, answers_false_without_library_or_when_subscription_is_refused)
{
    RecordingApp app;
    DeviceWatch watch;
    EXPECT_FALSE(start_device_watch(watch, app));

    install_fake_library();
    set_scenario({{"subscribe", {{"error", -1}}}});
    EXPECT_FALSE(start_device_watch(watch, app));
    EXPECT_TRUE(wait_for_log("unload devices=0 clients=0"));

    // The state stayed empty: a later start subscribes anew.
    set_scenario(json::Json::object());
    EXPECT_TRUE(start_device_watch(watch, app));
    watch.stop();
}

TEST_F(Watch, late_watcher_never_cancels_a_newer_ones_process_wide_subscription)
{
    install_fake_library("legacy_events");
    RecordingApp app;
    DeviceWatch watch;
    // The first watcher's subscription takes longer than the 3 seconds the start waits.
    set_scenario({{"subscribe", {{"delayMs", 3500}}}});
    const auto before = thread_ids();
    EXPECT_FALSE(start_device_watch(watch, app));
    // The given-up watcher's thread, still inside the slow subscribe.
    std::vector<std::string> given_up;
    std::ranges::set_difference(thread_ids(), before, std::back_inserter(given_up));
    ASSERT_FALSE(given_up.empty());

    set_scenario({{"subscribe", {{"events", {1}}, {"eventDelayMs", 300}}}});
    ASSERT_TRUE(start_device_watch(watch, app));
    // The late watcher decides about the shared subscription after its slow subscribe returns,
    // possibly after the newer one took it over and this start returned. Leaving it alone writes
    // nothing to the stand-in's log, so its thread ending is the sign it has decided.
    ASSERT_TRUE(test::eventually([&] {
        const auto now = thread_ids();
        return std::ranges::none_of(given_up, [&](const std::string& id) { return now.contains(id); });
    })) << "the given-up watcher never ended";
    // Whichever of the two got to the shared subscription first, the late watcher has let go of
    // it and the newer one still holds it (the stand-in aborts on a second subscription).
    const std::size_t subscribed = count_in_log("idevice_event_subscribe -> 0");
    EXPECT_EQ(subscribed - count_in_log("idevice_event_unsubscribe"), 1u);
    if (subscribed == 2) {
        // The late watcher unsubscribed first; the newer subscription delivers its event.
        ASSERT_TRUE(wait_for_log("events fired 1"));
        EXPECT_THAT(app.events(), ElementsAre(std::make_pair(std::string("device-connection-changed"), std::nullopt)));
    }
    watch.stop();
    EXPECT_EQ(count_in_log("idevice_event_unsubscribe"), subscribed);
}

// Guards against a watcher the start gave up on during a slow library load taking the
// process-wide subscription over from the newer watcher and ending it.
TEST_F(Watch, a_watcher_given_up_during_a_slow_load_leaves_the_newer_subscription_alone)
{
    install_fake_library("legacy_events");
    // The load outlasts the first start's patience; the second start's load waits for the first
    // (the loader's lock), so both watchers then reach the shared subscription together. Which
    // gets there first varies: a few rounds see both orders.
    set_scenario({{"load", {{"delayMs", 400}}}, {"subscribe", {{"events", {1}}, {"eventDelayMs", 300}}}});
    for (int round = 1; round <= 3; ++round) {
        std::filesystem::remove(log_path());
        RecordingApp app;
        DeviceWatch impatient(std::chrono::milliseconds(100));
        EXPECT_FALSE(start_device_watch(impatient, app)) << round;
        DeviceWatch watch;
        ASSERT_TRUE(start_device_watch(watch, app)) << round;
        ASSERT_TRUE(wait_for_log("events fired 1")) << "the newer subscription was ended early in round " << round;
        EXPECT_THAT(app.events(), ElementsAre(std::make_pair(std::string("device-connection-changed"), std::nullopt)))
            << round;
        watch.stop();
        auto lines = log_lines();
        // The late watcher may have closed the library before the newer one opened it.
        if (!lines.empty() && lines.front() == "unload devices=0 clients=0") lines.erase(lines.begin());
        // The late watcher never subscribed, not even for a moment.
        EXPECT_EQ(lines, (std::vector<std::string>{"idevice_event_subscribe -> 0", "events fired 1",
                                                         "idevice_event_unsubscribe", "unload devices=0 clients=0"}))
            << round;
    }
}

} // namespace
} // namespace quindal::device_watch
