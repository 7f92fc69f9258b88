/*
 * Checks the synchronisation as a whole at three levels: through tezmar-invoke sessions, through
 * start_history_sync with its background task, and through sync_history with a service that only
 * counts. The tests put finished runs or a live attempt into the temporary home, let the code
 * work, and then compare the files it left with what the service received. Where a task was
 * started, it is stopped and joined before the results are read, so nothing changes under the
 * checks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "common/crypto.hpp"
#include "support/eventually.hpp"
#include "support/invoke_driver.hpp"
#include "support/invoke_session.hpp"
#include "support/live_attempt.hpp"
#include "sync_fixture.hpp"

namespace quindal::sync {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// tezmar-invoke and the stand-in in this process: the driver finds it through the test build's
// two variables.
class SyncInvoke : public SyncFixture {
protected:
    // The order matters: the address is known only after the base SetUp has started the service,
    // and the variables must be in place before a test body starts the driver.
    void SetUp() override
    {
        SyncFixture::SetUp();
        ::setenv("TEZMAR_SERVICE_URL", stand_in.base_address().c_str(), 1);
        ::setenv("TEZMAR_SERVICE_CA", stand_in.ca_file().c_str(), 1);
    }
    // The variables belong to the whole test process, so they are removed here; otherwise later
    // tests would still see the address of a service that has gone.
    void TearDown() override
    {
        ::unsetenv("TEZMAR_SERVICE_URL");
        ::unsetenv("TEZMAR_SERVICE_CA");
        SyncFixture::TearDown();
    }

    // EXPECT is used because ASSERT cannot return from a function with a result. A failed session
    // therefore still hands back its lines, and callers check their number before they index them.
    std::vector<std::string> session(const std::string& script)
    {
        auto run = test::run_invoke_session({"--tools", app_dir().string(), "--session"}, script);
        EXPECT_TRUE(run.ran) << run.err;
        EXPECT_EQ(run.status, 0) << run.err;
        return run.lines;
    }
};

TEST_F(SyncInvoke, forty_five_runs_go_up_in_three_posts_once_and_their_numbers_show_in_the_journal)
{
    std::vector<records::Run> runs;
    for (int i = 0; i < 45; ++i) runs.push_back(make_run(i));
    const std::string content = lines_of(runs);
    test::write_text(runs_file(), content);

    // Both passes run in one session, and the query after them reads the numbers they stored. Each
    // of the three script lines gives one answer line.
    auto lines = session("@sync_history\n@sync_history\nhistory_transfers {\"query\":{\"tzOffset\":0,\"limit\":100}}\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "value null");
    EXPECT_EQ(lines[1], "value null");
    // 45 runs split into batches of at most 20 give 20, 20 and 5; anything sent again by the
    // second pass would show as a fourth size.
    EXPECT_EQ(stand_in.upload_sizes("/history/attempts"), (std::vector<std::size_t>{20, 20, 5})) << "the second pass sent nothing";
    // The progress mark is a byte offset into the journal, so after a full upload it equals the
    // length of the file.
    EXPECT_EQ(entry().sent, content.size());
    // The head is the SHA-256 of the journal's first 4096 bytes; substr would simply take less
    // from a shorter text.
    EXPECT_EQ(entry().head, crypto::sha256_hex(content.substr(0, 4096)));
    EXPECT_EQ(json::parse(test::read_text(numbers_file())).size(), 45u);
    ASSERT_TRUE(lines[2].starts_with("value ")) << lines[2];
    // Six characters are the length of "value ", which the assertion above has just checked.
    auto page = json::parse(lines[2].substr(6));
    // The runs share one device model and start within 44 seconds, from 22:13:20 to 22:14:04 UTC,
    // so with a tzOffset of 0 they fall on the same day and form one transfer.
    ASSERT_EQ(page["transfers"].size(), 1u) << "one phone, one day";
    EXPECT_EQ(page["transfers"][0]["number"], 1045) << "the highest number of its attempts";
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
}

TEST_F(SyncInvoke, a_sync_killed_at_any_moment_sends_every_run_at_least_once_and_every_repeat_identically)
{
    std::vector<records::Run> runs;
    // Every fourth run has no kind, which gives 12 plain runs (0, 4 and so on to 44) and 33
    // attempts, so the kills can hit both kinds of upload.
    for (int i = 0; i < 45; ++i) runs.push_back(make_run(i, i % 4 == 0 ? std::nullopt : std::optional<std::string>("run")));
    test::write_text(runs_file(), lines_of(runs));
    // The fixed seed repeats the same eight delays on each execution; where a kill lands within
    // the pass still depends on the machine's speed.
    std::mt19937 random(20261213);
    for (int round = 0; round < 8; ++round) {
        test::Driver driver(app_dir());
        ASSERT_TRUE(driver.started());
        driver.send("@sync_history\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000)); // from start-up to a finished pass
        driver.kill();
    }
    // One undisturbed pass finishes whatever the killed ones left. Only after it can each run be
    // expected at the service and the offset at the end of the file.
    auto lines = session("@sync_history\n");
    ASSERT_EQ(lines, std::vector<std::string>{"value null"});

    auto received = stand_in.run_receipts();
    auto attempts = stand_in.attempt_receipts();
    for (const auto& run : runs) {
        const std::string id = run.id.text();
        // The kind decides which table a run must appear in: attempts are looked up by the id
        // followed by " 1", plain runs by the bare id. Presence is asserted first, so the lookup
        // with [] does not create the receipt it is about to judge.
        if (run.kind) {
            ASSERT_TRUE(attempts.contains(id + " 1")) << id;
            EXPECT_FALSE(attempts[id + " 1"].differed) << id;
        } else {
            ASSERT_TRUE(received.contains(id)) << id;
            EXPECT_FALSE(received[id].differed) << id;
        }
    }
    EXPECT_EQ(entry().sent, fs::file_size(runs_file()));
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
}

TEST_F(SyncFixture, the_task_closes_an_attempt_left_open_at_start_up_with_no_service_reachable)
{
    const records::Live left = test::live_attempt(run_id(7), {{"com.example.a", "installing"}});
    test::write_text(history_dir() / "live" / (left.id.text() + ".json"), left.serialize());

    // This service runs just long enough to give a real address. It is stopped before the task
    // starts, so the client has a well-formed address with nothing listening behind it.
    test::CatalogService gone;
    gone.start();
    auto unreachable = make_client(gone.base_address());
    gone.stop();
    start_history_sync(shell, control, *unreachable, [](std::function<void()>) {
        ADD_FAILURE() << "a configured service has its task";
        return false;
    });
    test::eventually([&] { return fs::exists(runs_file()); });
    // Joining before the reads keeps the task from touching the journal while it is checked, and
    // from using `unreachable` after this test's scope has ended.
    control.sync_task.request_stop();
    control.sync_task.join(); // the task is in its back-off now: the stop ends it at once

    auto journal = history::read_runs(runs_file());
    ASSERT_TRUE(journal);
    ASSERT_EQ(journal->runs.size(), 1u);
    EXPECT_EQ(journal->runs[0].id, left.id);
    ASSERT_TRUE(journal->runs[0].stop);
    EXPECT_EQ(journal->runs[0].stop->code, "app_closed");
    EXPECT_FALSE(fs::exists(history_dir() / "live" / (left.id.text() + ".json")));
}

TEST_F(SyncFixture, without_a_service_address_no_task_starts_and_attempts_left_open_still_close)
{
    // Regression: the shipped address named a host nobody here controls, and the task retried it for ever.
    const records::Live left = test::live_attempt(run_id(8), {{"com.example.a", "downloading"}});
    test::write_text(history_dir() / "live" / (left.id.text() + ".json"), left.serialize());

    auto none = make_client("");
    std::vector<std::function<void()>> handed;
    // The callback keeps the task instead of running it, so the test can look at the home before
    // and after the recovery.
    start_history_sync(shell, control, *none, [&](std::function<void()> task) {
        handed.push_back(std::move(task));
        return true;
    });
    EXPECT_FALSE(control.sync_task.joinable()) << "no synchronisation task";
    ASSERT_EQ(handed.size(), 1u) << "the recovery goes elsewhere, off the caller's thread";
    EXPECT_FALSE(fs::exists(runs_file())) << "nothing done on the caller's thread";
    handed[0]();

    auto journal = history::read_runs(runs_file());
    ASSERT_TRUE(journal);
    ASSERT_EQ(journal->runs.size(), 1u);
    EXPECT_EQ(journal->runs[0].id, left.id);
    EXPECT_EQ(journal->runs[0].items[0].status, "cancelled");
    EXPECT_TRUE(control.recovery_done);
    EXPECT_FALSE(fs::exists(sync_file())) << "no synchronisation state without a service";
}

TEST_F(SyncFixture, with_a_service_address_the_task_starts_and_sends_the_journal)
{
    test::write_text(runs_file(), lines_of({make_run(1), make_run(2)}));
    start_history_sync(shell, control, *client, [](std::function<void()>) {
        ADD_FAILURE() << "a configured service has its task";
        return false;
    });
    EXPECT_TRUE(control.sync_task.joinable());
    // The first pass starts at once.
    test::eventually([&] { return !stand_in.upload_sizes("/history/attempts").empty(); });
    // The wait above ends with the first upload. After the join no further post can come, so the
    // exact list can be compared: two runs fit into one batch.
    control.sync_task.request_stop();
    control.sync_task.join();
    EXPECT_EQ(stand_in.upload_sizes("/history/attempts"), std::vector<std::size_t>{2});
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
}

// The pass itself with an injected service: no identifier yet ends it good with nothing sent, and
// a process without the journal's lock touches nothing.
class CountingService final : public SyncService {
public:
    std::expected<std::optional<Uuid>, std::string> computer() override { return id; }
    std::string origin() override { return "https://example.invalid"; }
    // Answers each call with success and an empty object and counts it whatever the path, so
    // uploads and list requests end up in the same number.
    std::expected<quindal::json::Value, std::string> call(std::string_view, const nlohmann::json&, std::uint64_t,
                                                 std::chrono::milliseconds, std::stop_token) override
    {
        ++calls;
        return quindal::json::Value::object();
    }
    // Empty means that the computer has no identifier yet; the test sets and clears it between
    // passes.
    std::optional<Uuid> id;
    int calls = 0;
};

TEST_F(SyncFixture, without_the_journal_s_lock_or_a_computer_identifier_the_pass_is_good_and_sends_nothing)
{
    test::write_text(runs_file(), lines_of({make_run(1)}));
    CountingService service;
    service.id = run_id(99);
    // A second control on the same home takes the lock, so the pass with the fixture's own control
    // finds it held. That pass must not even do the recovery, since the attempts may belong to the
    // holder.
    history::HistoryControl owner; // another copy of the program, holding the lock first
    ASSERT_TRUE(history::hold_journal_lock(shell, owner));
    EXPECT_TRUE(sync_history(shell, control, service, options));
    EXPECT_EQ(service.calls, 0) << "without the journal's lock nothing is touched";
    EXPECT_FALSE(control.recovery_done);

    *owner.journal_lock.lock() = std::nullopt;
    // With the lock free again, the same control can take it in the next pass. Clearing the
    // identifier separates the two conditions: local recovery needs only the lock, while sending
    // needs both.
    service.id.reset();
    EXPECT_TRUE(sync_history(shell, control, service, options));
    EXPECT_EQ(service.calls, 0) << "no identifier yet";
    EXPECT_TRUE(control.recovery_done) << "left-behind attempts are closed all the same";
    EXPECT_FALSE(fs::exists(sync_file()));

    service.id = run_id(99);
    EXPECT_TRUE(sync_history(shell, control, service, options));
    EXPECT_EQ(service.calls, 3) << "one upload, two lists";
}

} // namespace
} // namespace quindal::sync
