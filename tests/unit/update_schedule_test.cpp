/*
 * Runs the update-check task and the start-up housekeeping around it without waiting in real time.
 * The schedule tests feed the task a scripted list of pass outcomes through a fake clock, then
 * compare the seconds at which passes began with hand-worked sums, so an expected list encodes
 * each wait between two passes. The start-up tests work on real files under a temporary home: the
 * attempt file left by an installer, and the update folders. One of them lets the task run on its
 * own thread against a local HTTPS server, and the last checks the real clock against the same
 * wait contract that the fake one imitates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

#include "update/app_update_schedule.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "support/update_fixture.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using app_update::PassEnd;
using app_update::PassOutcome;
using app_update::ScheduleClock;
using app_update::UpdateControl;
using app_update::UpdateStatus;
using std::chrono::seconds;

// Time moves only when the task waits: a wait ends at its deadline, or earlier when a signal the
// test scheduled for an earlier moment gives it a permit.
class FakeClock final : public ScheduleClock {
public:
    TimePoint now() override { return m_now; }

    // The permit is looked for before the deadline, so one stored earlier ends the wait with no
    // time passing. After each action the loop looks again: an action that notified some other
    // signal leaves this wait running towards `until`.
    WaitEnd wait(Notify& signal, TimePoint until, std::stop_token) override
    {
        for (;;) {
            if (signal.try_take()) return WaitEnd::Signal;
            auto next = m_actions.begin();
            if (next == m_actions.end() || next->first > until) break;
            // An action can be overdue, because `advance` moves time without running anything. The
            // maximum makes it run late instead of turning the clock back.
            m_now = std::max(m_now, next->first);
            auto action = std::move(next->second);
            // The entry leaves the map before its action runs, so the action may schedule further
            // ones and cannot run twice.
            m_actions.erase(next);
            action();
        }
        m_now = std::max(m_now, until);
        return WaitEnd::Timer;
    }

    // Takes no signal, so nothing ends it early. Actions due on the way still run, and a permit
    // they give stays stored for a later `wait`. True means the full time was slept; the real
    // clock answers false when a stop is requested.
    bool sleep_until(TimePoint until, std::stop_token) override
    {
        while (!m_actions.empty() && m_actions.begin()->first <= until) {
            m_now = std::max(m_now, m_actions.begin()->first);
            auto action = std::move(m_actions.begin()->second);
            m_actions.erase(m_actions.begin());
            action();
        }
        m_now = std::max(m_now, until);
        return true;
    }

    // Stands for time spent inside a pass. Actions that fall due meanwhile run at the next wait or
    // sleep.
    void advance(seconds by) { m_now += by; }
    // Runs `action` once the task's waiting reaches `at` seconds after the start.
    void at(seconds at, std::function<void()> action) { m_actions.emplace(start + at, std::move(action)); }

    // Must stay declared before `m_now`, which is initialised from it.
    const TimePoint start = TimePoint{} + std::chrono::hours(1000);

private:
    TimePoint m_now = start;
    // A multimap, so that two actions set for the same moment are both kept, and run in the order
    // they were added.
    std::multimap<TimePoint, std::function<void()>> m_actions;
};

class UpdateSchedule : public test::TempHome {
protected:
    // Runs the task over scripted pass outcomes; answers when each pass began, in seconds since
    // the start.
    std::vector<long> run(std::deque<PassEnd> script)
    {
        std::vector<long> starts;
        std::stop_source stop;
        app_update::PassRunner runner = [&](ScheduleClock::TimePoint deadline, std::stop_token) {
            // Each pass must be given the whole limit, counted from its own beginning and not from
            // the previous schedule.
            EXPECT_EQ(deadline - clock.now(), app_update::PASS_LIMIT);
            starts.push_back(std::chrono::duration_cast<seconds>(clock.now() - clock.start).count());
            if (script.empty()) {
                stop.request_stop();
                return PassOutcome{PassEnd::Stopped, {}};
            }
            PassEnd end = script.front();
            script.pop_front();
            // A timed-out pass has used its whole limit, so the wait after it is counted from that
            // later moment.
            if (end == PassEnd::TimedOut) clock.advance(app_update::PASS_LIMIT);
            return PassOutcome{end, end == PassEnd::Failure ? "scripted failure" : ""};
        };
        app_update::update_check_task(app, control, clock, runner, stop.get_token());
        return starts;
    }

    FakeClock clock;
    UpdateStatus status;
    // Built over `status`, which is declared first and so outlives it.
    UpdateControl control{status};
    test::RecordingApp app;
};

constexpr auto S = PassEnd::Success;
constexpr auto F = PassEnd::Failure;

TEST_F(UpdateSchedule, failures_back_off_doubling_up_to_a_day_and_a_success_resets_the_interval)
{
    // Running sums of the waits: 0 + 1800 = 1800, + 3600 = 5400, + 7200 = 12600, + 14400 = 27000,
    // + 28800 = 55800. The last entry is the pass that stops the task.
    EXPECT_EQ(run({F, F, F, F, F}), (std::vector<long>{0, 1800, 5400, 12600, 27000, 55800}))
        << "waits of 1800, 3600, 7200, 14400 and 28800 s; the first pass at once";

    // This run begins where the first one left the clock, so differences are compared instead of
    // the starts. The first wait is 1800 again: the interval does not carry over from one task to
    // the next. After 57600 doubling would give 115200, which the day's limit cuts to 86400.
    std::vector<long> starts = run({F, F, F, F, F, F, F, F});
    std::vector<long> waits;
    for (std::size_t i = 1; i < starts.size(); ++i) waits.push_back(starts[i] - starts[i - 1]);
    EXPECT_EQ(waits, (std::vector<long>{1800, 3600, 7200, 14400, 28800, 57600, 86400, 86400}));
}

TEST_F(UpdateSchedule, a_success_rests_an_hour_and_resets_the_back_off)
{
    // The success at 5400 rests until 9000. The failure there waits 1800, until 10800, where an
    // interval that had not been reset would have waited longer.
    EXPECT_EQ(run({F, F, S, F, S}), (std::vector<long>{0, 1800, 5400, 9000, 10800, 14400}))
        << "fail, fail, rest 3600 after success, fail waits 1800 again, rest 3600";
}

TEST_F(UpdateSchedule, a_retry_during_the_failure_wait_starts_a_pass_at_once_and_keeps_the_interval)
{
    // app_update_retry gives both signals; the wake permit then ends the next rest early.
    clock.at(seconds(100), [this] {
        control.check_retry.notify();
        control.check_wake.notify();
    });
    // The failure wait would have lasted until 1800, but the retry ends it at 100. The success at
    // 100 then meets the stored wake, and 100 + 600 = 700. The failure at 700 waits 1800, until
    // 2500.
    EXPECT_EQ(run({F, S, F}), (std::vector<long>{0, 100, 700, 2500}))
        << "retry at 100 s; the stored wake holds the next pass to 600 s after the second began; "
           "the interval was not doubled by the retry";
}

TEST_F(UpdateSchedule, a_retry_does_not_double_the_interval_but_the_timer_does)
{
    clock.at(seconds(1900), [this] { control.check_retry.notify(); });
    // The second failure, at 1800, would wait until 5400. The retry cuts that to 1900, and the
    // third failure waits 3600 from there: 1900 + 3600 = 5500. Had the retry doubled the interval,
    // the last start would be 9100.
    EXPECT_EQ(run({F, F, F}), (std::vector<long>{0, 1800, 1900, 5500}))
        << "the timer doubled 1800 to 3600; the retry at 1900 s left 3600 for the next wait";
}

TEST_F(UpdateSchedule, a_policy_wake_during_the_rest_respects_the_600_second_floor)
{
    clock.at(seconds(100), [this] { control.check_wake.notify(); });
    clock.at(seconds(600 + 1200), [this] { control.check_wake.notify(); });
    // The wake at 100 is held until 600. The wake at 1800 comes 1200 s after the pass at 600, past
    // the floor, so it starts a pass immediately. With no further wake, the last rest is the full
    // 3600, until 5400.
    EXPECT_EQ(run({S, S, S}), (std::vector<long>{0, 600, 1800, 5400}))
        << "a wake 100 s after a pass began starts the next 600 s after that beginning; "
           "one 20 minutes after starts it at once";
}

TEST_F(UpdateSchedule, signals_given_outside_their_wait_stay_stored_for_it)
{
    // A wake during a failure wait does not end that wait, but ends the next rest at once.
    clock.at(seconds(10), [this] { control.check_wake.notify(); });
    // The wake at 10 s leaves the failure wait to run to 1800. After the success there the stored
    // permit ends the rest, but the floor still holds the next pass to 1800 + 600 = 2400. The
    // permit is spent by then, so the following rest runs in full to 6000.
    EXPECT_EQ(run({F, S, S}), (std::vector<long>{0, 1800, 2400, 6000}));
}

TEST_F(UpdateSchedule, a_pass_past_its_limit_reports_the_found_version_unless_it_waits)
{
    // The version found is set by hand, because the scripted runner never looks for one.
    status.exchange_found_version("0.15.0");
    EXPECT_EQ(run({PassEnd::TimedOut}), (std::vector<long>{0, 3600})) << "1800 s of pass, then the 1800 s wait";
    EXPECT_EQ(app.sequence(), (std::vector<std::string>{"app-update-failed 0.15.0"}));
    EXPECT_EQ(app_update::update_report_status(status), "download_failed");
    EXPECT_TRUE(status.failed_flag.load());

    app.clear();
    // The first run raised the flag, so it has to be lowered before its absence can prove anything
    // about the second.
    status.failed_flag.store(false);
    control.store_pending(test::pending_install({"0.15.0", "https://x/i", "s", std::nullopt, std::nullopt}, "bytes"));
    run({PassEnd::TimedOut});
    EXPECT_TRUE(app.events().empty()) << "the found version is the one downloaded";
    EXPECT_FALSE(status.failed_flag.load());

    status.exchange_found_version(std::nullopt);
    // With the pending install taken away, the silence of the last run can come from nothing but
    // the missing version.
    control.take_pending();
    run({PassEnd::TimedOut});
    EXPECT_TRUE(app.events().empty()) << "nothing was found";
}

class UpdateStartUp : public test::TempHome {
protected:
    // The attempt file lives under `.local/share`, while the update folders of the tests below
    // live under `.local/state`.
    fs::path attempt_file() const { return home() / ".local/share/app.quindal.desktop/UpdateAttempt"; }
};

TEST_F(UpdateStartUp, the_attempt_file_tells_whether_the_last_installer_took_effect)
{
    // The file names the version an installer was started for. A version newer than the running
    // one means that the installation did not happen, so the file is kept and the failure
    // reported. Anything else removes the file and reports nothing.
    struct Case {
        std::optional<std::string> content;
        bool kept;
        const char* report;
        const char* why;
    } cases[] = {
        {"0.14.43", false, "on", "the running version was installed"},
        {"0.14.40", false, "on", "an older version"},
        {"0.15.0", true, "install_failed", "the started installer did not take effect"},
        {" 0.15.0\n", true, "install_failed", "surrounding spaces and a line end are ignored"},
        {"not a version", false, "on", "unreadable content"},
        {std::nullopt, false, "on", "no file"},
    };
    for (const auto& c : cases) {
        UpdateStatus status;
        test::RecordingApp app;
        std::error_code ignored;
        // A case that keeps the file would otherwise leave it for the next one, and the case
        // without a file needs it gone.
        fs::remove(attempt_file(), ignored);
        if (c.content) test::write_text(attempt_file(), *c.content);
        app_update::check_update_attempt(app, status);
        EXPECT_EQ(fs::exists(attempt_file()), c.kept) << c.why;
        EXPECT_EQ(app_update::update_report_status(status), c.report) << c.why;
    }
}

// Makes an update folder with one file, last changed `age` ago.
fs::path old_folder(const fs::path& parent, std::string_view name, std::chrono::hours age)
{
    fs::path folder = parent / name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    test::write_text(folder / "tezmar-installer", "old installer");
    // The time is set last, since creating the file inside has just changed the folder's own time.
    fs::last_write_time(folder, fs::file_time_type::clock::now() - age);
    return folder;
}

TEST_F(UpdateStartUp, older_update_folders_go_while_the_newest_a_folder_in_use_links_and_other_names_stay)
{
    // Every started installer's folder stayed under the local data folder for ever.
    using std::chrono::hours;
    const fs::path local = home() / ".local/state/app.quindal.desktop";
    const fs::path outside = root() / "outside";
    test::write_text(outside / "precious", "keep me");

    old_folder(local, "update-Ab12Cd", hours(72));
    fs::path nested = old_folder(local, "update-zz9XY0", hours(48));
    fs::create_directories(nested / "deeper");
    test::write_text(nested / "deeper" / "part", "x");
    fs::create_symlink(outside, nested / "deeper" / "link-to-outside");
    fs::create_symlink(outside / "precious", nested / "file-link");
    // The entries added to the folder since `old_folder` renewed its time, so its age is set
    // again.
    fs::last_write_time(nested, fs::file_time_type::clock::now() - hours(48));
    old_folder(local, "update-Newest", hours(1));
    // This link and the plain file below carry six characters after the dash, as a name made by
    // mkdtemp would, so they can be spared only for what they are and not for their names.
    fs::create_directory_symlink(outside, local / "update-Linked");
    test::write_text(local / "update-AFile1", "a file, not a folder");
    old_folder(local, "update-toolong1", hours(96));
    old_folder(local, "update-AB", hours(96));
    old_folder(local, "backup-Ab12Cd", hours(96));
    // A running program's folder (a download or a waiting installer) is in use, however old.
    auto waiting = test::pending_install({"0.15.0", "https://x/i", "s", std::nullopt, std::nullopt}, "installer");
    // Far older than the folders that go, so age alone would have it removed.
    fs::last_write_time(waiting.folder.path(), fs::file_time_type::clock::now() - hours(500));
    std::string waiting_name = waiting.folder.path().filename().string();

    app_update::remove_old_update_folders();

    std::vector<std::string> expected = {"update-AB", "update-AFile1", "update-Linked", "update-Newest",
                                         "update-toolong1", waiting_name};
    // The waiting folder's name is known only at run time, so its place in the sorted list is too.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(test::update_folder_names(), expected)
        << "the two older folders went; the newest (its installer may still run), a link, a file, names "
           "mkdtemp does not make and the folder in use stayed";
    EXPECT_TRUE(fs::exists(local / "backup-Ab12Cd"));
    EXPECT_EQ(test::read_text(outside / "precious"), "keep me") << "links were removed, never followed";
    EXPECT_TRUE(fs::is_symlink(local / "update-Linked"));
    EXPECT_EQ(test::read_text(waiting.installer_path()), "installer");

    app_update::remove_old_update_folders();
    EXPECT_TRUE(fs::exists(local / "update-Newest")) << "a second clean-up keeps the newest still";
}

TEST_F(UpdateStartUp, update_folders_in_a_linked_local_folder_are_left_alone)
{
    const fs::path elsewhere = root() / "elsewhere";
    old_folder(elsewhere, "update-Ab12Cd", std::chrono::hours(72));
    old_folder(elsewhere, "update-Newest", std::chrono::hours(1));
    fs::create_directories(home() / ".local/state");
    // The data folder itself is the link here. The same two folders inside a real one would lose
    // the older, as the previous test shows.
    fs::create_directory_symlink(elsewhere, home() / ".local/state/app.quindal.desktop");

    app_update::remove_old_update_folders();
    EXPECT_TRUE(fs::exists(elsewhere / "update-Ab12Cd"));
    EXPECT_TRUE(fs::exists(elsewhere / "update-Newest"));
}

TEST_F(UpdateStartUp, start_update_checks_runs_the_first_pass_at_once_on_its_own_task)
{
    test::HttpsServer server;
    // The route spells out `linux`, so the request arrives only if `{{target}}` in the endpoint
    // was replaced by it. Status 204 has no body and is taken as no release on offer.
    server.routes().Get("/downloads/update-linux.json",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server.start();
    test::TestSigner signer;
    app_update::UpdaterSettings settings;
    settings.endpoint = server.url("/downloads/update-{{target}}.json");
    settings.pubkey = signer.public_key_base64();
    settings.install_mode = "passive";
    settings.ca_file = server.ca_file();

    test::RecordingApp app;
    UpdateStatus status;
    // Newer than the running version, so the start-up check by itself would keep this file. Its
    // removal below therefore comes from the pass that found no release.
    test::write_text(attempt_file(), "0.15.0");
    const fs::path local = home() / ".local/state/app.quindal.desktop";
    old_folder(local, "update-Older1", std::chrono::hours(48));
    old_folder(local, "update-Newer1", std::chrono::hours(24));
    {
        // The inner block makes the control, and the task with it, end before the files and flags
        // are examined, while `status` and `app` outlive both.
        UpdateControl control(status, settings);
        app_update::start_update_checks(app, control);
        EXPECT_EQ(status.app_handle(), &app);
        EXPECT_TRUE(control.has_task());
        EXPECT_TRUE(control.snapshot().enabled);
        EXPECT_TRUE(app.wait_for("app-update-none", test::HANG_GUARD));
        // Destroying the state stops its task, which is resting now.
    }
    EXPECT_TRUE(status.no_release_flag.load());
    EXPECT_FALSE(fs::exists(attempt_file())) << "no release offered removes the attempt file";
    EXPECT_EQ(test::update_folder_names(), std::vector<std::string>{"update-Newer1"})
        << "the task removed the older update folder before its first pass";
    EXPECT_EQ(app_update::update_report_status(status), "on");
}

TEST_F(UpdateStartUp, without_an_update_address_no_check_runs_and_the_state_says_self_update_is_off)
{
    // Regression: the shipped update address named a host nobody here controls, and was asked hourly.
    test::RecordingApp app;
    UpdateStatus status;
    app_update::UpdaterSettings settings; // no endpoint, as the configuration ships
    settings.install_mode = "passive";
    UpdateControl control(status, settings);
    app_update::start_update_checks(app, control);
    EXPECT_EQ(status.app_handle(), &app) << "the service's policy still reaches the page";
    EXPECT_FALSE(control.has_task());
    EXPECT_FALSE(control.snapshot().enabled) << "the page then says how to update by hand";
    // With no task to take the permit, a retry has no effect.
    control.check_retry.notify();
    EXPECT_TRUE(app.events().empty());
}

TEST(UpdateRealClock, a_wait_ends_on_a_permit_or_at_its_deadline)
{
    auto& clock = app_update::real_schedule_clock();
    Notify signal;
    signal.notify();
    // The permit given beforehand ends this wait at once and is used up by it, so the next wait on
    // the same signal runs to its deadline.
    EXPECT_EQ(clock.wait(signal, clock.now() + seconds(60), {}), ScheduleClock::WaitEnd::Signal);
    EXPECT_EQ(clock.wait(signal, clock.now() + std::chrono::milliseconds(10), {}), ScheduleClock::WaitEnd::Timer);
    std::stop_source stop;
    stop.request_stop();
    // The stop was requested before the call, so both this wait and the sleep below must return
    // without spending their 60 seconds.
    EXPECT_EQ(clock.wait(signal, clock.now() + seconds(60), stop.get_token()), ScheduleClock::WaitEnd::Stopped);
    EXPECT_FALSE(clock.sleep_until(clock.now() + seconds(60), stop.get_token()));
}

} // namespace
} // namespace quindal
