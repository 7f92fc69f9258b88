/*
 * Tests the worker that runs the tool's prepare command in the background: first how a single
 * output line is read, then how whole runs change the status. A fixture test scripts the tool's
 * reply, starts the worker on a PrepareControl and polls the status until the worker has caught
 * up. A failed run moves the status from running to waiting and back for another run, until it
 * ends as ready or failed. A reply must be set before the start or retry that is meant to read it.
 * Timings and remembered dialects outlive a single control, so the fixture resets them around each
 * test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/lock.hpp"
#include "platform/process.hpp"
#include "signin/ipatool_dialect.hpp"
#include "signin/login_prepare.hpp"
#include "signin/timing.hpp"
#include "support/eventually.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/temp_home.hpp"

namespace quindal::login_prepare {
namespace {

using json::Json;
using namespace std::chrono_literals;

TEST(PrepareLines, each_line_is_read_by_the_first_rule_that_applies)
{
    using Kind = PrepareLine::Kind;
    struct Case {
        const char* line;
        Kind kind;
        std::uint64_t done, total;
        const char* why;
    };
    // Rows with two keys fix the order of the rules: ready wins over error, and error over
    // progress. The reader passes on 150 of 100 unchanged, because the cap belongs to the status
    // and is tested further down.
    const Case cases[] = {
        {R"({"done":150,"total":100})", Kind::Progress, 150, 100, "progress (capped when applied)"},
        {R"({"done":1.5,"total":10})", Kind::Ignored, 0, 0, "a fraction"},
        {R"({"done":-1,"total":10})", Kind::Ignored, 0, 0, "a negative number"},
        {R"({"ready":true,"error":"x"})", Kind::Ready, 0, 0, "ready before error"},
        {R"({"error":"x","done":1,"total":2})", Kind::Error, 0, 0, "error before progress"},
        {R"({"ready":1})", Kind::Ignored, 0, 0, "ready must be true"},
        {R"([1,2])", Kind::Ignored, 0, 0, "not an object"},
        {"not json", Kind::Ignored, 0, 0, "not JSON"},
    };
    for (const auto& c : cases) {
        PrepareLine line = read_prepare_line(c.line);
        EXPECT_EQ(line.kind, c.kind) << c.why;
        // Only progress rows have meaningful numbers; the zeros in the other rows are fillers and
        // are not compared.
        if (c.kind == Kind::Progress) {
            EXPECT_EQ(line.done, c.done) << c.why;
            EXPECT_EQ(line.total, c.total) << c.why;
        }
    }
    // The error text is kept word for word, including its capital and full stop.
    EXPECT_EQ(read_prepare_line(R"({"error":"Cancelled."})").error, "Cancelled.");
}

using test::eventually;

// Gives each test its own home, scripted tool and control, with shortened timings. Tests that need
// an untouched status in mid-test create a further PrepareControl and keep the same scenario.
class Preparation : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        // A dialect remembered from an earlier test would otherwise decide how this test's tool is
        // treated.
        signin::forget_dialects();
        // Short steps; the waits for the tool to answer its version or to be gone are not what these
        // tests time, so they keep their hang guard.
        signin::Timing quick = signin::scaled_timing(0.01);
        quick.version_probe = test::HANG_GUARD;
        quick.stop_wait = test::HANG_GUARD;
        signin::set_timing(quick);
        scenario = std::make_unique<test::IpatoolScenario>(root() / "scenario", tools_bin());
    }
    void TearDown() override
    {
        // The worker has to stop first: it may still be running the scripted tool or using the
        // short timings that the next lines take away.
        stop_login_prepare(control);
        scenario.reset();
        signin::set_timing(signin::Timing{});
        TempHome::TearDown();
    }

    records::PrepareStatus status() { return login_prepare_status(control); }
    // Returns the pid of every logged call, in log order, without filtering by command. A log that
    // does not exist yet gives an empty list, and a line without a pid throws, so call it once a
    // run is known to have started.
    std::vector<long> prepare_pids() const
    {
        std::vector<long> pids;
        std::ifstream log(root() / "scenario" / "ipatool-calls.jsonl");
        for (std::string line; std::getline(log, line);) pids.push_back(Json::parse(line).at("pid").get<long>());
        return pids;
    }

    PrepareControl control;
    std::unique_ptr<test::IpatoolScenario> scenario;
};

TEST_F(Preparation, the_status_starts_running_and_progress_leads_to_ready)
{
    EXPECT_EQ(json::dump(json::write_value(status())),
              R"({"state":"running","done":0,"total":0,"attempt":0,"retryIn":0,"reason":null})");
    const std::string hold = (root() / "go").string();
    // The hold file keeps the run from finishing, so the progress can be checked while the state
    // is still running. Without it, ready could arrive before the first poll.
    scenario->set("prepare",
                  {{"lines", {Json{{"done", 150}, {"total", 100}}, Json{{"ready", true}}}}, {"holdUntil", hold}});
    start_login_prepare(control);
    ASSERT_TRUE(eventually([&] { return status().total == 100; }));
    EXPECT_EQ(status().done, 100u) << "done never passes total";
    EXPECT_EQ(status().state, "running");
    test::write_text(hold, "");
    ASSERT_TRUE(eventually([&] { return control.is_ready(); }));
    // Exactly one call, with prepare as its only argument: the worker asked for nothing else, such
    // as a version.
    EXPECT_EQ(scenario->calls(), (std::vector<std::vector<std::string>>{{"prepare"}}));
    EXPECT_TRUE(login_prepare_retry(control)) << "a retry when ready answers success";
    EXPECT_EQ(status().state, "ready");
}

TEST_F(Preparation, failures_count_down_three_times_then_fail_and_a_retry_starts_again)
{
    // A step of the countdown passes only when the test moves it, so each attempt's wait stays
    // in view until the test has seen it, however slowly it is polled.
    signin::Timing held = signin::timing();
    held.second = 2 * test::HANG_GUARD;
    signin::set_timing(held);
    auto& shared = *control.shared();
    // This reply has to serve all four runs. The garbage line before the error shows that an
    // ignored line does not spoil the verdict after it.
    scenario->set("prepare", Json::array({Json{{"lines", {"garbage", Json{{"error", "disk full"}}}}, {"exit", 1}}}));
    start_login_prepare(control);
    // The attempt number counts retries, not runs: run 1 fails and waits as attempt 1, run 2 as
    // attempt 2, run 3 as attempt 3, and the failure of run 4 ends in failed with attempt still 3.
    for (std::uint32_t attempt : {1u, 2u, 3u}) {
        SCOPED_TRACE(attempt);
        auto waiting_for_it = [&] {
            auto now = status();
            return now.state == "waiting" && now.attempt == attempt;
        };
        ASSERT_TRUE(eventually(waiting_for_it));
        EXPECT_GT(status().retryIn, 0u);
        // Notifies on every poll rather than once, because a countdown may take several steps and
        // a notification sent while nobody is waiting is lost. The loop ends as soon as the status
        // has left this attempt's wait.
        ASSERT_TRUE(eventually([&] {
            shared.wake.notify_all();
            return !waiting_for_it();
        }));
    }
    ASSERT_TRUE(eventually([&] { return status().state == "failed"; }));
    auto failed = status();
    EXPECT_EQ(failed.reason, "disk full");
    EXPECT_EQ(failed.attempt, 3u);
    EXPECT_EQ(failed.retryIn, 0u);
    EXPECT_EQ(scenario->calls().size(), 4u) << "the first run and three retries";

    scenario->set("prepare", Json{{"lines", {Json{{"ready", true}}}}});
    ASSERT_TRUE(login_prepare_retry(control));
    // The retry replaces the failed status before it returns, so a caller that asks right away
    // does not see the old failure.
    EXPECT_EQ(status().state, "running");
    ASSERT_TRUE(eventually([&] { return control.is_ready(); }));
}

TEST_F(Preparation, a_run_without_a_verdict_fails_as_network_and_cancelled_ends_the_worker_quietly)
{
    struct Case {
        Json reply;
        std::optional<std::string> reason;
        const char* why;
    };
    // A verdict is a ready or an error line; progress alone is none, so the crash row ends as
    // network. In the last row the ready line follows the bad bytes and is never reached, which
    // also leaves no verdict.
    const Case cases[] = {
        {Json{{"lines", Json::array()}}, "network", "nothing said, exit 0"},
        {Json{{"lines", {Json{{"done", 1}, {"total", 2}}}}, {"crash", true}}, "network", "a crash"},
        {Json{{"lines", {Json{{"ready", true}}, Json{{"error", "late"}}}}}, "late", "the last verdict decides"},
        {Json{{"lines", {std::string(70000, 'x'), Json{{"error", "after a long line"}}}}}, "after a long line",
         "an overlong line is dropped, reading goes on"},
        {Json{{"lines", {Json{{"hexBytes", "fffe"}}, Json{{"ready", true}}}}}, "network", "bad UTF-8 ends the reading"},
    };
    for (const auto& c : cases) {
        // A fresh control for each row keeps the attempts and the reason of one reply out of the
        // next.
        PrepareControl one;
        scenario->set("prepare", c.reply);
        start_login_prepare(one);
        ASSERT_TRUE(eventually([&] { return login_prepare_status(one).state == "waiting"; })) << c.why;
        EXPECT_EQ(login_prepare_status(one).reason, c.reason) << c.why;
        stop_login_prepare(one);
    }
    PrepareControl quiet;
    scenario->set("prepare", Json{{"lines", {Json{{"error", "cancelled"}}}}});
    // The call log is shared with the rows above and keeps growing, so the new run is counted from
    // here.
    const auto runs_before = scenario->calls().size();
    start_login_prepare(quiet);
    ASSERT_TRUE(eventually([&] { return scenario->calls().size() == runs_before + 1; }));
    // That nothing more happens cannot be polled for, so the test allows time in which a wrongly
    // scheduled retry would show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(login_prepare_status(quiet), records::PrepareStatus{}) << "the status is left as it was";
    EXPECT_EQ(scenario->calls().size(), runs_before + 1) << "no further run";
}

TEST_F(Preparation, stop_ends_a_lingering_tool_and_returns_once_it_is_gone)
{
    scenario->set("prepare", Json{{"lines", {Json{{"done", 1}, {"total", 9}}}}, {"hang", true}});
    start_login_prepare(control);
    // Seeing the progress proves that the tool is running and has been logged, so its pid can be
    // read below.
    ASSERT_TRUE(eventually([&] { return status().done == 1; }));
    auto pids = prepare_pids();
    ASSERT_EQ(pids.size(), 1u);
    auto before = std::chrono::steady_clock::now();
    stop_login_prepare(control);
    // The fixture sets stop_wait to the long hang guard, so an earlier return means the tool
    // really ended and the wait did not just run out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, signin::timing().stop_wait) << "it returned without the tool gone";
    // Signal 0 delivers nothing and only asks whether the pid exists. An exited child that nobody
    // has reaped still counts as existing, so ESRCH also shows that it was reaped.
    EXPECT_TRUE(::kill(static_cast<pid_t>(pids[0]), 0) != 0 && errno == ESRCH) << "the tool is gone when stop returns";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(scenario->calls().size(), 1u) << "a stopped worker starts no run";
    EXPECT_EQ(status().state, "running") << "a stop is no failure";

    // A restart, as after an update that did not start: the worker prepares again.
    scenario->set("prepare", Json{{"lines", {Json{{"ready", true}}}}});
    // The stop request stays in the control after the worker has ended, so it is cleared before
    // the new start.
    clear_stop_flag(control);
    start_login_prepare(control);
    ASSERT_TRUE(eventually([&] { return control.is_ready(); }));
}

TEST_F(Preparation, a_lock_held_by_another_process_keeps_the_worker_waiting_silently)
{
    const auto lock_path = home() / ".local/state/tezmar-ipatool/sap/.prepare.lock";
    // flock creates a missing lock file but not its directories.
    std::filesystem::create_directories(lock_path.parent_path());
    const auto release = root() / "release";
    // flock, run by another process, holds the lock until the file appears.
    platform::ProcessSpec holder;
    holder.program = "/usr/bin/flock";
    holder.args = {lock_path.string(), "/bin/sh", "-c",
                   "while [ ! -e '" + release.string() + "' ]; do sleep 0.02; done"};
    holder.timeout = test::HANG_GUARD;
    // run_process blocks until the holder exits, so it needs its own thread. The thread refers to
    // holder, which must therefore live until the join.
    std::thread other([&] { (void)platform::run_process(holder); });
    // The worker may start only after the other process has the lock; otherwise it could take the
    // lock first and run the tool at once.
    ASSERT_TRUE(eventually([&] { return !platform::FileLock::try_acquire(lock_path).has_value(); }));

    scenario->set("prepare", Json{{"lines", {Json{{"ready", true}}}}});
    start_login_prepare(control);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(scenario->calls().empty()) << "no run while another instance prepares";
    EXPECT_EQ(status(), records::PrepareStatus{});
    test::write_text(release, "");
    other.join();
    ASSERT_TRUE(eventually([&] { return control.is_ready(); }));
}

TEST_F(Preparation, a_missing_tool_fails_for_good_and_the_retry_says_why)
{
    std::filesystem::remove(tools_bin() / "ipatool");
    start_login_prepare(control);
    ASSERT_TRUE(eventually([&] { return status().state == "failed"; }));
    EXPECT_EQ(status().reason, "missing_tool");
    auto retry = login_prepare_retry(control);
    ASSERT_FALSE(retry);
    EXPECT_EQ(retry.error().code, "missing_tool");
    // The Russian prefix says that signing in to the account is unavailable. Only this part is
    // fixed here; the detail after it may vary.
    EXPECT_TRUE(retry.error().message.starts_with("Вход в аккаунт недоступен: ")) << retry.error().message;
}

TEST_F(Preparation, the_public_tool_has_nothing_to_prepare_and_a_tool_of_neither_dialect_fails)
{
    scenario->set("dialect", "public");
    start_login_prepare(control);
    ASSERT_TRUE(eventually([&] { return control.is_ready(); }));
    EXPECT_EQ(status().reason, std::nullopt);
    EXPECT_EQ(scenario->calls(), (std::vector<std::vector<std::string>>{{"prepare"}}))
        << "cobra's refusal of \"prepare\" is the public tool's: no version probe needed";
    EXPECT_EQ(signin::known_dialect(tools_bin() / "ipatool"), signin::Dialect::Public);

    // The same path was just remembered as Public, and that answer must not be reused for the
    // changed tool.
    signin::forget_dialects();
    scenario->set("dialect", "neither");
    PrepareControl other;
    start_login_prepare(other);
    ASSERT_TRUE(eventually([&] { return login_prepare_status(other).state == "failed"; }));
    EXPECT_EQ(login_prepare_status(other).reason, "unsuitable_tool") << "it runs: it is not missing";
    auto retry = login_prepare_retry(other);
    ASSERT_FALSE(retry);
    EXPECT_EQ(retry.error().code, "unsuitable_tool");
    EXPECT_TRUE(retry.error().message.starts_with("Вход в аккаунт недоступен: ")) << retry.error().message;
}

} // namespace
} // namespace quindal::login_prepare
