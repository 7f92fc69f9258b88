/*
 * Drives the history commands through a running process: Driver sends command lines, reads one
 * answer line for each, and can kill the process at a chosen moment. The tests then read what
 * reached the disk, which is runs.jsonl for recorded runs and the live folder for attempts still
 * open. An attempt is begun, changed by progress and finally recorded, or else closed by
 * @close_stale_attempts in a later process. The last test repeats this with kills and cut files
 * and keeps its own account of which runs must be present.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/json.hpp"
#include "journal/history.hpp"
#include "journal/history_query.hpp"
#include "support/invoke_driver.hpp"
#include "support/temp_home.hpp"

namespace quindal::history {
namespace {

using json::Json;
using namespace std::chrono_literals;

using test::Driver;

// Spreads n over an id in UUID form: the low 48 bits fill the last group and the bits above them
// the first. id_text(1) gives 00000000-0000-4000-8000-000000000001, so different numbers give
// different ids.
std::string id_text(std::uint64_t n)
{
    // The text has 36 characters and a terminating zero, which fits in 40 bytes.
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012llx", static_cast<unsigned>(n >> 48),
                  static_cast<unsigned long long>(n & 0xFFFFFFFFFFFFull));
    return text;
}

constexpr std::uint64_t started = 1'741'953'600'000; // 2025-03-14 12:00 UTC
const std::string udid = "00008110-001A2B3C4D5E6F70";

// Builds the command that opens an attempt with apps named com.app0, com.app1 and so on; the other
// two builders use the same names, so their lines refer to the same items. The closing line break
// lets several commands be joined into one send.
std::string begin_line(const std::string& id, std::size_t apps)
{
    Json items = Json::array();
    for (std::size_t i = 0; i < apps; ++i)
        items.push_back({{"bundleId", "com.app" + std::to_string(i)}, {"name", "App " + std::to_string(i)}, {"from", "src"}});
    Json input = {{"id", id},          {"startedAt", started}, {"target", {{"model", "iPhone15,2"}, {"label", "Мой"}}},
                  {"placeholders", 2}, {"udid", udid},         {"items", items}};
    return "history_attempt_begin " + json::dump(Json{{"input", input}}) + "\n";
}

std::string progress_line(const std::string& id, const std::string& bundle, const std::string& status)
{
    Json args = {{"id", id}, {"bundleId", bundle}, {"change", {{"status", status}, {"step", "download"}}}};
    return "history_attempt_progress " + json::dump(args) + "\n";
}

// Builds the command that finishes an attempt, one minute after its start. It carries no udid, so
// the phoneKey of the stored run has to come from the attempt begun earlier under the same id.
std::string record_line(const std::string& id, std::size_t apps)
{
    Json items = Json::array();
    for (std::size_t i = 0; i < apps; ++i)
        items.push_back({{"bundleId", "com.app" + std::to_string(i)}, {"name", "App " + std::to_string(i)},
                         {"status", "installed"}});
    Json run = {{"id", id},
                {"startedAt", started},
                {"finishedAt", started + 60'000},
                {"outcome", "ok"},
                {"device", {{"model", "iPhone15,2"}, {"name", "Телефон"}, {"ios", "17.1"}}},
                {"placeholders", 2},
                {"items", items}};
    return "history_record " + json::dump(Json{{"run", run}, {"icons", Json::object()}}) + "\n";
}

class JournalInvoke : public test::TempHome {
protected:
    std::filesystem::path history() { return home() / ".local" / "share" / "app.quindal.desktop" / "History"; }

    // Every line of runs.jsonl read as a run (none for an unreadable one).
    std::vector<std::optional<records::Run>> file_runs()
    {
        std::vector<std::optional<records::Run>> out;
        auto path = history() / "runs.jsonl";
        if (!std::filesystem::exists(path)) return out;
        std::string text = test::read_text(path);
        std::size_t at = 0;
        // A last line without a line break still counts, and a final line break adds no empty
        // entry: "a\nb" and "a\nb\n" both give two entries.
        while (at < text.size()) {
            auto end = text.find('\n', at);
            std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            auto run = records::Run::deserialize(line);
            out.push_back(run ? std::optional<records::Run>(*run) : std::nullopt);
        }
        return out;
    }
};

TEST_F(JournalInvoke, an_attempt_recorded_through_the_session)
{
    const std::string id = id_text(1);
    // The key joins the day and the hashed udid. The same offset has to be used here and in the
    // queries below, or the day part might not match.
    std::string key = day_key(started, -180) + "|" + sha256_hex(udid);
    Driver driver(app_dir());
    ASSERT_TRUE(driver.started());
    // The three commands go out together; their answers are read back in the same order, one line
    // each.
    ASSERT_TRUE(driver.send(begin_line(id, 2) + progress_line(id, "com.app1", "installing") +
                            "history_transfers {\"query\":{\"tzOffset\":-180,\"limit\":20}}\n"));
    EXPECT_EQ(driver.line(), "value null");
    EXPECT_EQ(driver.line(), "value null");
    // Cuts off the six characters of "value " and parses the rest. An answer shorter than that
    // makes substr throw, which fails the test.
    auto page = json::parse(driver.line().value_or("").substr(6), json::Duplicates::Refuse);
    ASSERT_TRUE(page);
    ASSERT_EQ((*page)["transfers"].size(), 1u);
    EXPECT_EQ((*page)["transfers"][0]["state"], "live");
    EXPECT_EQ((*page)["transfers"][0]["key"], key);
    // The app whose status was last set to "installing" is the one shown as current.
    EXPECT_EQ((*page)["transfers"][0]["current"], "App 1");
    // The same query by position: the limit 20 is the sixth value and the offset -180 the seventh,
    // with null or empty values for the keys left out above.
    ASSERT_TRUE(driver.send("history_transfers {\"query\":[null,null,\"\",[],null,20,-180]}\n"));
    auto same = json::parse(driver.line().value_or("").substr(6), json::Duplicates::Refuse);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *page) << "the query as an array of its values in key order";

    ASSERT_TRUE(driver.send(record_line(id, 2)));
    EXPECT_EQ(driver.line(), "value null");
    auto runs = file_runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_TRUE(runs[0]);
    EXPECT_EQ(runs[0]->kind, "run");
    EXPECT_EQ(runs[0]->phoneKey, sha256_hex(udid));
    EXPECT_EQ(runs[0]->appVersion, "0.14.43");
    // The revision is 3 after the begin, one progress change and the record.
    EXPECT_EQ(runs[0]->rev, 3u);
    // Recording also removes the live file, so a later recovery has nothing to close.
    EXPECT_TRUE(std::filesystem::is_empty(history() / "live"));
    std::string file = test::read_text(history() / "runs.jsonl");

    // The last of these commands records the same run once more. It is answered like the first
    // time, yet the file compared at the end must not have changed by a byte, so a caller may
    // repeat a record it is unsure of.
    ASSERT_TRUE(driver.send("history_transfer {\"key\":" + json::dump(Json(key)) + ",\"tzOffset\":-180}\n" +
                            "history_calendar {\"month\":\"2025-03\",\"tzOffset\":-180}\n" + record_line(id, 2)));
    auto detail = driver.line().value_or("");
    EXPECT_TRUE(detail.starts_with("value {\"summary\":{\"key\":" + json::dump(Json(key)))) << detail;
    EXPECT_NE(detail.find("\"running\":false"), std::string::npos);
    EXPECT_EQ(driver.line(), "value {\"2025-03-14\":[1,0]}");
    EXPECT_EQ(driver.line(), "value null");
    // The process is finished before the file is read, so a late write would be seen too.
    EXPECT_EQ(driver.finish(), 0);
    EXPECT_EQ(test::read_text(history() / "runs.jsonl"), file);
}

TEST_F(JournalInvoke, an_attempt_killed_while_installing_is_closed_by_the_next_process)
{
    const std::string id = id_text(2);
    {
        Driver driver(app_dir());
        ASSERT_TRUE(driver.send(begin_line(id, 2) + progress_line(id, "com.app0", "installing")));
        // Both answers are awaited before the kill, so the begin and the progress are known to
        // have been handled.
        EXPECT_EQ(driver.line(), "value null");
        EXPECT_EQ(driver.line(), "value null");
        driver.kill();
    }
    Driver next(app_dir());
    // The recovery is sent twice on purpose: the second has nothing left to close and must not add
    // another run.
    ASSERT_TRUE(next.send("@close_stale_attempts\n@close_stale_attempts\n"));
    EXPECT_EQ(next.line(), "value null");
    EXPECT_EQ(next.line(), "value null");
    EXPECT_EQ(next.finish(), 0);
    auto runs = file_runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_TRUE(runs[0]);
    EXPECT_EQ(runs[0]->outcome, "stopped");
    ASSERT_TRUE(runs[0]->stop);
    EXPECT_EQ(runs[0]->stop->code, "app_closed");
    // The two items show how the recovery decides. com.app0 was installing at the kill, so its
    // result is unknown and it becomes failed with not_confirmed; com.app1 had not begun and
    // becomes cancelled.
    EXPECT_EQ(runs[0]->items[0].status, "failed");
    EXPECT_EQ(runs[0]->items[0].errorCode, "not_confirmed");
    EXPECT_EQ(runs[0]->items[1].status, "cancelled");
    EXPECT_TRUE(std::filesystem::is_empty(history() / "live"));
}

// Kills the session at random moments (and now and then cuts the file inside its last line, as a
// power loss would) and checks that no recorded run is lost, doubled or breaks the lines before it.
TEST_F(JournalInvoke, crash_rounds_keep_the_journal_whole)
{
    // Writing to a process that was just killed raises SIGPIPE, which would end the test itself.
    // Ignored, it turns into a failed write.
    std::signal(SIGPIPE, SIG_IGN);
    const char* rounds_text = std::getenv("TEZMAR_JOURNAL_CRASH_ROUNDS");
    const int rounds = rounds_text ? std::atoi(rounds_text) : 30;
    // The fixed seed repeats the choices from one test run to the next, but not the exact moment
    // at which a kill lands.
    std::mt19937_64 random(20261213);
    // Ids keep rising across the rounds and are not reused, so an id counted twice in the file
    // means a doubled run.
    std::uint64_t next_id = 100;
    std::set<std::string> recorded;   // history_record answered null
    std::set<std::string> cut_ids;    // runs whose line a cut made unreadable
    std::size_t allowed_unreadable = 0;
    auto runs_path = history() / "runs.jsonl";
    // Offset up to which the file has been counted for good. The two totals below belong to the
    // lines before it and save reading the whole file again each round.
    std::size_t stable_end = 0;
    std::map<std::string, int> stable_seen;
    std::size_t stable_unreadable = 0;

    for (int round = 0; round < rounds; ++round) {
        std::string before = std::filesystem::exists(runs_path) ? test::read_text(runs_path) : "";
        // Attempts left behind.
        std::map<std::string, bool> left;
        // The names of the live files are the ids of attempts that the recovery of this round must
        // close.
        if (std::filesystem::exists(history() / "live")) {
            for (const auto& entry : std::filesystem::directory_iterator(history() / "live"))
                if (entry.path().extension() == ".json") left[entry.path().stem().string()] = false;
        }

        // The script: the recovery first, then attempts begun, changed and recorded.
        std::vector<std::pair<std::string, std::string>> commands; // (line, id recorded by it)
        commands.push_back({"@close_stale_attempts\n", ""});
        for (int a = 0; a < 3; ++a) {
            std::string id = id_text(next_id++);
            // About one attempt in eight has 500 apps, so that a kill also has long lines to land
            // in.
            std::size_t apps = random() % 8 == 0 ? 500 : 1 + random() % 5;
            commands.push_back({begin_line(id, apps), ""});
            commands.push_back({progress_line(id, "com.app0", "installing"), ""});
            commands.push_back({record_line(id, apps), id});
        }
        // There are ten commands, one recovery and three for each of three attempts, so this is 0
        // to 9 and the process is killed before the test has waited for all the answers.
        std::size_t kill_after = random() % commands.size();
        auto kill_delay = std::chrono::microseconds(random() % 3000);

        Driver driver(app_dir());
        ASSERT_TRUE(driver.started());
        // The commands are sent from a second thread because a send can block until the process
        // reads, while the process may be waiting for its answers to be read. The thread uses
        // commands and driver by reference, so neither may go away before the join.
        std::thread feed([&] {
            std::string all;
            for (const auto& [line, id] : commands) all += line;
            driver.send(all);
        });
        std::vector<std::string> answers;
        while (answers.size() < kill_after) {
            auto line = driver.line();
            if (!line) break;
            answers.push_back(*line);
        }
        std::this_thread::sleep_for(kill_delay);
        // Answers written before the kill can still be read after it. They have to be collected,
        // since a run whose record was answered must be found in the file.
        driver.kill();
        while (auto line = driver.line()) answers.push_back(*line);
        feed.join();
        // A kill can tear at most the one line being written, so each round allows one more
        // unreadable line.
        ++allowed_unreadable;

        if (!answers.empty()) {
            ASSERT_EQ(answers.front(), "value null") << "round " << round;
        }
        // Answer i belongs to command i. A torn answer does not equal "value null" and promises
        // nothing.
        for (std::size_t i = 0; i < answers.size() && i < commands.size(); ++i)
            if (!commands[i].second.empty() && answers[i] == "value null") recorded.insert(commands[i].second);

        std::string after = std::filesystem::exists(runs_path) ? test::read_text(runs_path) : "";
        // What the file held at the start of the round, a cut line from the round before included,
        // must still stand unchanged at its front.
        ASSERT_TRUE(after.starts_with(before)) << "round " << round;

        // Every tenth round a power loss cuts the last line.
        if (round % 10 == 9 && !after.empty()) {
            // The search starts before the final line break, so it finds the end of the line
            // before. In "aa\nbbb\n" it finds offset 2, which makes the last line start at 3 with
            // a size of 4.
            std::size_t last_start = after.rfind('\n', after.size() - 2);
            last_start = last_start == std::string::npos ? 0 : last_start + 1;
            std::size_t line_size = after.size() - last_start;
            if (line_size > 2) {
                auto run = records::Run::deserialize(after.substr(last_start, line_size - 1));
                // This run is about to be lost through the test's own doing, so its id is excused
                // from the checks below.
                if (run) cut_ids.insert(run->id.text());
                // Keeps from 1 to line_size - 2 bytes of the line. Of "bbb\n" one or two bytes
                // stay, so the line is neither emptied nor left whole.
                after.resize(last_start + 1 + random() % (line_size - 2));
                test::write_text(runs_path, after);
                ++allowed_unreadable;
            }
        }

        // Lines before the last one never change (appends only add, a cut only shortens the last
        // line), so only the last line and what follows it are read again.
        std::map<std::string, int> seen = stable_seen;
        // Starts from the settled totals, and the loop adds the lines from stable_end on.
        std::size_t unreadable = stable_unreadable;
        for (std::size_t at = stable_end; at < after.size();) {
            auto end = after.find('\n', at);
            bool last = end == std::string::npos || end + 1 == after.size();
            std::string line = after.substr(at, end == std::string::npos ? std::string::npos : end - at);
            auto run = records::Run::deserialize(line);
            // The last line goes into this round's counts but not into the settled ones, because a
            // cut may still shorten it. stable_end stays at its start, so the next round reads it
            // again.
            if (!last) {
                if (run)
                    ++stable_seen[run->id.text()];
                else
                    ++stable_unreadable;
                stable_end = end + 1;
            }
            if (run)
                ++seen[run->id.text()];
            else
                ++unreadable;
            at = end == std::string::npos ? after.size() : end + 1;
        }
        EXPECT_LE(unreadable, allowed_unreadable) << "round " << round;
        for (const auto& id : recorded)
            if (!cut_ids.contains(id)) {
                // An id that is missing reads as 0 here, so a lost run fails as surely as a
                // doubled one.
                EXPECT_EQ(seen[id], 1) << id << " round " << round;
            }
        for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id << " round " << round;

        // The recovery of this round answered: every attempt left behind is one run now.
        if (!answers.empty()) {
            for (const auto& [id, was_recorded] : left) {
                EXPECT_FALSE(std::filesystem::exists(history() / "live" / (id + ".json"))) << id;
                if (!cut_ids.contains(id)) {
                    EXPECT_EQ(seen[id], 1) << id << " round " << round;
                }
            }
        }
        for (const auto& entry : std::filesystem::directory_iterator(history() / "live")) {
            if (entry.path().extension() != ".json") continue;
            // A kill in the middle of a write may not leave a half-written .json file: each one
            // must still read as an attempt.
            EXPECT_TRUE(records::Live::deserialize(test::read_text(entry.path()))) << entry.path();
        }
    }

    // Closes whatever the last round left open; after an undisturbed recovery the live folder must
    // be empty.
    Driver last(app_dir());
    ASSERT_TRUE(last.send("@close_stale_attempts\n"));
    EXPECT_EQ(last.line(), "value null");
    EXPECT_EQ(last.finish(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(history() / "live"));
}

} // namespace
} // namespace quindal::history
