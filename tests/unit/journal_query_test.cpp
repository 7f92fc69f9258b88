/*
 * Checks how stored runs and running attempts are grouped into transfers by local day and phone,
 * and how pages, calendar, search and detail are answered from them. The first tests call the
 * grouping and summary functions on runs built in memory; the JournalQueries tests write a journal
 * file, at times add running attempts to the control's live map, and ask through the history
 * queries. A transfer points to its runs and does not own them, so the vectors behind it must
 * outlive it and stay as they are. The random test joins both halves by holding the query answers
 * against the plain grouping.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "journal/history_query.hpp"
#include "support/journal_home.hpp"

namespace quindal::history {
namespace {

using test::id_of;

// An item without a name goes by its bundle id, which keeps the tests that do not search by name
// short.
records::Item item(std::string bundle, std::string status, std::string name = "")
{
    records::Item i;
    i.bundleId = bundle;
    i.name = name.empty() ? bundle : name;
    i.status = std::move(status);
    return i;
}

// Runs left on the default phone and started on the same local day fall into one transfer, so a
// test passes another phone to keep them apart. The run ends one second after it starts.
records::Run run(int n, std::uint64_t started, std::vector<records::Item> items, std::string phone = "p1")
{
    records::Run r;
    r.id = id_of(n);
    r.startedAt = started;
    r.finishedAt = started + 1'000;
    r.outcome = "ok";
    r.device = {"iPhone15,2", "", ""};
    r.items = std::move(items);
    r.phoneKey = std::move(phone);
    return r;
}

// 2025-03-14 12:00 UTC
constexpr std::uint64_t noon = 1'741'953'600'000;
// Taking whole multiples of this from noon keeps the time at 12:00 UTC, well away from a change of
// day at offset 0.
constexpr std::uint64_t day_ms = 86'400'000;

// Day keys of start times a page or the service may send: any u64 and any i32 offset.
TEST(JournalQuery, day_keys_are_defined_for_every_input)
{
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    constexpr auto tz_min = std::numeric_limits<std::int32_t>::min();
    constexpr auto tz_max = std::numeric_limits<std::int32_t>::max();
    // The offset is in minutes and is subtracted from UTC, the sign JavaScript's getTimezoneOffset
    // uses. So {0, 1} is 23:59 on the day before the epoch, which means that negative times must
    // round down to a day and not towards zero. The largest start time does not fit a signed
    // 64-bit number, and the smallest offset cannot be negated in 32 bits. Years are written with
    // as many digits as they need, with a minus sign where they fall below zero.
    const std::tuple<std::uint64_t, std::int32_t, std::string> cases[] = {
        {0, 0, "1970-01-01"},
        {0, 1, "1969-12-31"},
        {0, -1, "1970-01-01"},
        {noon, 0, "2025-03-14"},
        {1'743'460'200'000, -180, "2025-04-01"}, // 2025-03-31 22:30 UTC, UTC+3
        {1'743'460'200'000, 0, "2025-03-31"},
        {951'782'400'000, 0, "2000-02-29"},
        {u64_max, 0, "584556019-04-03"},
        {u64_max, tz_min, "584560102-04-26"},
        {u64_max, tz_max, "584551936-03-11"},
        {0, tz_max, "-2114-12-08"},
        {0, tz_min, "6053-01-23"},
    };
    for (const auto& [started, tz, expected] : cases) EXPECT_EQ(day_key(started, tz), expected) << started << " " << tz;
}

TEST(JournalQuery, transfers_group_by_day_and_phone_newest_first)
{
    std::vector<records::Run> stored = {
        run(1, noon, {item("com.a", "installed")}),
        run(2, noon - 3'600'000, {item("com.a", "failed")}),
        run(3, noon, {item("com.b", "installed")}, "p2"),
        run(4, noon - day_ms, {item("com.c", "installed")}),
    };
    records::Run plain = run(5, noon, {item("com.d", "installed")});
    // Without a phone key the run is grouped by model and name instead, which gives
    // "m:iPhone15,2:Ваня" as the second half of its key.
    plain.phoneKey.reset();
    plain.device.name = "Ваня";
    stored.push_back(plain);
    records::Run empty_key = run(6, noon, {item("com.e", "installed")}, "");
    stored.push_back(empty_key);

    // The order goes by a transfer's earliest attempt. The p1 transfer of 14 March holds runs 1
    // and 2 and so starts at 11:00, behind the other three of that day, which start at noon and
    // are ordered by key from the largest down.
    auto transfers = collect_transfers(stored, {}, 0);
    std::vector<std::string> keys;
    for (const auto& t : transfers) keys.push_back(t.key);
    // Newest first attempt first; equal starts by the larger key.
    EXPECT_EQ(keys, (std::vector<std::string>{"2025-03-14|p2", "2025-03-14|m:iPhone15,2:Ваня", "2025-03-14|",
                                              "2025-03-14|p1", "2025-03-13|p1"}));
    ASSERT_EQ(transfers[3].attempts.size(), 2u);
    // Inside a transfer the order is the other way round, oldest first: run 2 started an hour
    // before run 1, though it was stored after it.
    EXPECT_EQ(transfers[3].attempts[0].run->id, id_of(2));

    // At UTC+12:30 the first run's local time passes midnight and the transfer splits.
    auto shifted = collect_transfers(stored, {}, -750);
    auto transfer_of = [&](const Uuid& id) {
        for (const auto& t : shifted)
            for (const auto& a : t.attempts)
                if (a.run->id == id) return t.key;
        return std::string();
    };
    // Run 1 at 12:00 UTC becomes 00:30 on the 15th, while run 2 at 11:00 becomes 23:30 on the
    // 14th.
    EXPECT_EQ(transfer_of(id_of(1)), "2025-03-15|p1");
    EXPECT_EQ(transfer_of(id_of(2)), "2025-03-14|p1");
}

TEST(JournalQuery, app_statuses_and_summary_states)
{
    // Takes the runs by reference because the transfer keeps their addresses; a copy would be gone
    // when the lambda returns. A running list shorter than runs leaves the remaining attempts as
    // finished.
    auto transfer_of = [](std::vector<records::Run>& runs, std::vector<bool> running = {}) {
        Transfer t{"k", "d", {}};
        for (std::size_t i = 0; i < runs.size(); ++i)
            t.attempts.push_back({&runs[i], i < running.size() && running[i]});
        return t;
    };
    std::vector<records::Run> runs = {
        run(1, 1, {item("a", "installed"), item("b", "failed"), item("c", "cancelled"), item("d", "pending")}),
        run(2, 2, {item("a", "failed"), item("b", "cancelled"), item("c", "cancelled"), item("e", "account_skipped"),
                   item("f", "unavailable"), item("g", "weird")}),
    };
    auto apps = transfer_apps(transfer_of(runs));
    // One app has one status over all attempts. Installed in attempt 0 beats the later failure of
    // a, and the failure of b beats its later cancellation. On a tie, as with c, the later attempt
    // is named. account_skipped ends up as cancelled, while unavailable and a status that is not
    // known both end up as failed.
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> got;
    for (const auto& a : apps) got.emplace_back(a.bundleId, a.status, a.attempt);
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::uint64_t>>{
                       {"a", "installed", 0}, {"b", "failed", 0}, {"c", "cancelled", 1}, {"d", "pending", 0},
                       {"e", "cancelled", 1}, {"f", "failed", 1}, {"g", "failed", 1}}));
    auto summary = transfer_state(transfer_of(runs), {{id_of(1), 12}, {id_of(2), 15}}).summary;
    EXPECT_EQ(summary.state, "warn");
    EXPECT_TRUE(summary.problem);
    // Both attempts have a number, 12 and 15, and the summary shows that of the second.
    EXPECT_EQ(summary.number, 15u);
    // Seven apps: one installed (a), three failed (b, f, g), two cancelled (c, e) and one pending
    // (d), which add up to the total in front.
    EXPECT_EQ(summary.counts, (records::StatusCounts{7, 1, 0, 3, 2, 1, 0, 0}));
    std::vector<std::string> preview;
    for (const auto& p : summary.preview) preview.push_back(p.bundleId + ":" + p.status);
    // The preview stops at five of the seven apps and puts failures first, then what is done, then
    // the rest in app order. The cancelled c is shown as pending here, and d and e no longer fit.
    EXPECT_EQ(preview, (std::vector<std::string>{"b:failed", "f:failed", "g:failed", "a:done", "c:pending"}));

    struct Case {
        const char* name;
        std::vector<records::Run> runs;
        std::vector<bool> running;
        const char* state;
        bool problem;
    };
    // A skipped app counts as done, so this run has nothing left open and its "stopped" outcome
    // does not show in the state.
    records::Run stopped = run(3, 3, {item("a", "installed"), item("b", "skipped")});
    stopped.outcome = "stopped";
    records::Run blocked = run(4, 4, {item("a", "failed")});
    blocked.kind = "blocked";
    records::Run stopped_bad = run(5, 5, {item("a", "failed")});
    stopped_bad.outcome = "stopped";
    records::Run nothing = run(6, 6, {});
    // A running attempt decides first and also hides the problem left by an earlier one. Next, all
    // apps done gives ok even after a stop; a blocked attempt leaves that state alone but still
    // marks a problem. Unfinished work is "stopped" or "bad" depending on the run's outcome, and a
    // run without apps is bad, not ok. Blocked attempts by themselves give "none".
    std::vector<Case> cases = {
        {"all done though stopped", {stopped}, {}, "ok", false},
        {"all done with a blocked attempt", {stopped, blocked}, {}, "ok", true},
        {"only blocked", {blocked}, {}, "none", true},
        {"running", {stopped_bad, run(7, 7, {item("a", "downloading")})}, {false, true}, "live", false},
        {"stopped", {stopped_bad}, {}, "stopped", true},
        {"bad", {run(8, 8, {item("a", "failed")})}, {}, "bad", true},
        {"no apps", {nothing}, {}, "bad", true},
    };
    // Taken by reference, so that the transfers point into the runs held by cases and not into a
    // copy made for one turn of the loop.
    for (auto& c : cases) {
        auto s = transfer_state(transfer_of(c.runs, c.running), {});
        EXPECT_EQ(s.summary.state, c.state) << c.name;
        EXPECT_EQ(s.summary.problem, c.problem) << c.name;
        EXPECT_EQ(s.summary.finishedAt.has_value(), std::string(c.state) != "live") << c.name;
    }
    auto only_blocked = transfer_state(transfer_of(cases[2].runs), {});
    EXPECT_EQ(only_blocked.summary.counts.none, 1u);
    // An app met only in a blocked attempt has no status of its own.
    records::Run other_blocked = run(9, 9, {item("z", "failed")});
    other_blocked.kind = "blocked";
    // The blocked run above shared app a with the stopped run and the state was ok. Here z appears
    // in the blocked run alone, so not all apps are done and the stop shows through.
    std::vector<records::Run> mixed = {stopped, other_blocked};
    EXPECT_EQ(transfer_state(transfer_of(mixed), {}).summary.state, "stopped");
    auto live = transfer_state(transfer_of(cases[3].runs, cases[3].running), {});
    EXPECT_EQ(live.summary.current, "a");
}

class JournalQueries : public test::JournalHome {
protected:
    // The parameter hides the fixture's runs(), hence this->. The runs go straight to the journal
    // without passing through control.
    void store(std::vector<records::Run> runs) { ASSERT_TRUE(append_runs(this->runs(), runs)); }
};

TEST_F(JournalQueries, an_empty_journal)
{
    auto page = history_transfers(shell, control, query());
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, records::TransfersPage{});
    auto calendar = history_calendar(shell, control, "", 0);
    ASSERT_TRUE(calendar);
    EXPECT_TRUE(calendar->empty());
    // An empty journal is a normal answer for pages and calendar, but asking for one particular
    // transfer that is not there is an error.
    auto missing = history_transfer(shell, control, "2025-03-14|p1", 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), CommandError::make("history", "Перенос не найден."));
}

TEST_F(JournalQueries, pages_of_45_by_20)
{
    std::vector<records::Run> runs;
    // One run a day makes 45 transfers, so positions in the list can be turned into dates by
    // counting days back from noon.
    for (int i = 0; i < 45; ++i) runs.push_back(run(i + 1, noon - i * day_ms, {item("com.a", "installed")}));
    store(runs);
    // A half-written last line must be counted as unreadable and must not cost any of the 45 runs
    // before it.
    test::write_text(*runs_path(shell), test::read_text(*runs_path(shell)) + "{torn");

    auto first = history_transfers(shell, control, query());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->transfers.size(), 20u);
    EXPECT_EQ(first->total, 45u);
    EXPECT_EQ(first->unreadable, 1u);
    EXPECT_TRUE(first->any);
    // The cursor is the key of the last transfer shown, and the next page starts behind it: the
    // second begins 20 days back, and the third holds the 5 that remain, with no further cursor.
    EXPECT_EQ(first->next, first->transfers[19].key);
    EXPECT_EQ(first->days.size(), 20u);
    auto second_query = query();
    second_query.before = first->next;
    auto second = history_transfers(shell, control, second_query);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->transfers.front().day, day_key(noon - 20 * day_ms, 0));
    EXPECT_EQ(second->next, second->transfers[19].key);
    auto third_query = query();
    third_query.before = second->next;
    auto third = history_transfers(shell, control, third_query);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->transfers.size(), 5u);
    EXPECT_FALSE(third->next);

    auto gone = query();
    // A cursor that matches no transfer gives an empty page and does not start again from the top.
    // The total is still that of the whole list.
    gone.before = "nowhere";
    auto empty = history_transfers(shell, control, gone);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->transfers.empty());
    EXPECT_EQ(empty->total, 45u);
    EXPECT_FALSE(empty->next);

    // A limit of 0 is raised to 1, so a page always has room to move on, and 500 is accepted and
    // returns all 45.
    for (auto [limit, size] : {std::pair<std::uint64_t, std::size_t>{0, 1}, {500, 45}}) {
        auto page = history_transfers(shell, control, query(limit));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->transfers.size(), std::min<std::size_t>(size, 100)) << limit;
    }

    // Both ends of the range belong to it, so two days back up to today is three transfers. With
    // the ends swapped nothing lies between them, and the result is empty, not an error.
    auto range = query(100);
    range.from = day_key(noon - 2 * day_ms, 0);
    range.to = day_key(noon, 0);
    EXPECT_EQ(history_transfers(shell, control, range)->total, 3u);
    std::swap(range.from, range.to);
    EXPECT_EQ(history_transfers(shell, control, range)->total, 0u);

    auto calendar = history_calendar(shell, control, "2025-03", 0);
    ASSERT_TRUE(calendar);
    // The runs reach back into January, but only 1 to 14 March belong to the month. The pair holds
    // the day's transfers and how many of them have a problem.
    EXPECT_EQ(calendar->size(), 14u);
    EXPECT_EQ(calendar->at("2025-03-14"), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
}

TEST_F(JournalQueries, search_words_models_and_fingerprints)
{
    records::Run a = run(1, noon, {item("com.a", "installed", "Сбербанк Онлайн")});
    a.items[0].use = records::Account{"i***n@mail.ru", "fp-1"};
    a.source = records::DeviceRef{"iPhone12,1", "старый"};
    records::Run b = run(2, noon - day_ms, {item("com.b", "failed", "Почта")});
    store({a, b});
    // Gives run 1 the number 12, which the search for "№12" below relies on.
    test::write_text(*numbers_path(shell), "{\"" + id_of(1).text() + "\":12}");

    // Words must all be found in the same transfer, in any letter case: "СБЕР почта" finds
    // nothing, because the two names are in different transfers. Models and the fingerprint are
    // other ways to match beside the words, so "zzz" with iPhone12,1 still finds the first run
    // through its source device. With no words left after blanks and "№" are removed, both are
    // ignored and everything is returned.
    const std::tuple<std::string, std::vector<std::string>, std::optional<std::string>, std::uint64_t> cases[] = {
        {"", {"nothing"}, "x", 2},
        {"  ", {}, std::nullopt, 2},
        {"№", {}, std::nullopt, 2},
        {"сбер онлайн", {}, std::nullopt, 1},
        {"СБЕР почта", {}, std::nullopt, 0},
        {"№12", {}, std::nullopt, 1},
        {"старый", {}, std::nullopt, 1},
        {"i***n", {}, std::nullopt, 1},
        {"zzz", {"iPhone12,1"}, std::nullopt, 1},
        {"zzz", {"iPhone15,2"}, std::nullopt, 2},
        {"zzz", {}, "fp-1", 1},
        {"zzz", {}, "fp-2", 0},
    };
    for (const auto& [q, models, fp, total] : cases) {
        auto search = query();
        search.q = q;
        search.models = models;
        search.accountFp = fp;
        auto page = history_transfers(shell, control, search);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->total, total) << q;
    }
}

TEST_F(JournalQueries, a_running_attempt_replaces_its_stored_run)
{
    records::Run stored = run(1, noon, {item("com.a", "installed")});
    store({stored});
    LiveAttempt attempt;
    // The same id as the stored run makes this the same attempt, and udidHash takes the place of
    // the phone key, so the transfer keeps its key. Without the match by id the detail would list
    // two attempts.
    attempt.live.id = id_of(1);
    attempt.live.startedAt = noon;
    attempt.live.target = {"iPhone15,2", ""};
    attempt.live.udidHash = "p1";
    attempt.live.items = {item("com.a", "downloading")};
    control.live_map.lock()->emplace(id_of(1), attempt);

    auto detail = history_transfer(shell, control, day_key(noon, 0) + "|p1", 0);
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->attempts.size(), 1u);
    EXPECT_TRUE(detail->attempts[0].running);
    EXPECT_FALSE(detail->attempts[0].run.deviceLabel);
    // A running attempt has no end yet, so the current time stands in for it. The minute of slack
    // covers the time between the query and this check.
    EXPECT_GE(detail->attempts[0].run.finishedAt, now_ms() - 60'000);
    EXPECT_EQ(detail->summary.state, "live");
    // Downloading is reported as installing at the level of the transfer; the stored run's
    // "installed" no longer counts.
    EXPECT_EQ(detail->apps, (std::vector<records::TransferAppStatus>{{"com.a", "installing", 0}}));
}


// Pages, calendar, search and detail cut from the index answer as grouping the whole journal
// does, with running attempts laid over it, for several offsets in turn.
TEST_F(JournalQueries, the_index_answers_as_grouping_the_whole_journal)
{
    // A fixed seed makes the engine give the same numbers on each run.
    std::mt19937 random(15);
    const char* statuses[] = {"installed", "failed", "skipped", "cancelled"};
    const char* names[] = {"Почта", "Карты", "Такси", "Music"};
    std::vector<records::Run> runs;
    for (int i = 1; i <= 160; ++i) {
        // Thirty days in milliseconds, 2'592'000'000, still fit the engine's 32-bit range, so
        // starts spread from 12 February to 14 March and the calendar check below has two months
        // to look at.
        std::uint64_t started = noon - random() % (30 * day_ms);
        std::vector<records::Item> items;
        for (int k = 0, count = 1 + static_cast<int>(random() % 3); k < count; ++k)
            items.push_back(item("com.a" + std::to_string(random() % 5), statuses[random() % 4], names[random() % 4]));
        auto r = run(i, started, items, "p" + std::to_string(random() % 4));
        r.finishedAt = started + random() % 7'200'000;
        // Runs 5 and 9, whose phone keys are read further down, are not multiples of 17 and keep
        // theirs.
        if (i % 17 == 0) r.phoneKey.reset();
        if (i % 11 == 0) r.outcome = "stopped";
        runs.push_back(r);
    }
    store(runs);
    test::write_text(*numbers_path(shell), "{\"" + id_of(3).text() + "\":7,\"" + id_of(4).text() + "\":8}");
    // Running: one in place of stored run 5, one joining stored run 9's transfer, one on a new day.
    const auto attempt = [&](int n, std::uint64_t started, std::string phone) {
        LiveAttempt live;
        live.live.id = id_of(n);
        live.live.startedAt = started;
        live.live.target = {"iPhone15,2", ""};
        live.live.udidHash = std::move(phone);
        live.live.items = {item("com.a1", "downloading", "Почта")};
        control.live_map.lock()->emplace(live.live.id, live);
    };
    attempt(5, runs[4].startedAt, *runs[4].phoneKey);
    attempt(1001, runs[8].startedAt + 1, *runs[8].phoneKey);
    attempt(1002, noon + 2 * day_ms, "p9");

    // Read back from the file, so that the expected answers rest on the same stored data as the
    // queries do.
    auto cache = read_runs(*runs_path(shell));
    ASSERT_TRUE(cache);
    const Numbers numbers = {{id_of(3), 7}, {id_of(4), 8}};
    // Days, and with them transfers, change with the offset. Coming back to 0 at the end would
    // show an index that was still cut for 840.
    for (std::int32_t tz : {0, -180, 840, 0}) {
        // Declared outside the block because the expected transfers point into it. The block
        // itself ends the hold on the map before the queries below run.
        std::vector<records::Run> running;
        {
            auto attempts = control.live_map.lock();
            for (const auto& [id, live] : *attempts) running.push_back(run_of_live(live.live, now_ms()));
        }
        auto expected = collect_transfers(cache->runs, running, tz);

        std::vector<records::TransferSummary> pages;
        auto q = query(7);
        q.tzOffset = tz;
        // The bound stops a cursor that never runs out. At most 162 transfers in pages of 7 need
        // 24 turns.
        for (int page_count = 0; page_count < 100; ++page_count) {
            auto page = history_transfers(shell, control, q);
            ASSERT_TRUE(page);
            EXPECT_EQ(page->total, expected.size());
            // The count belongs to the whole day, even when the page shows just a part of it.
            for (const auto& [day, count] : page->days)
                EXPECT_EQ(count, static_cast<std::uint64_t>(std::count_if(expected.begin(), expected.end(),
                                                                          [&](const Transfer& t) { return t.day == day; })))
                    << day;
            pages.insert(pages.end(), page->transfers.begin(), page->transfers.end());
            if (!page->next) break;
            q.before = page->next;
        }
        ASSERT_EQ(pages.size(), expected.size()) << tz;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // The running attempts got their end time from an earlier clock reading than the
            // query's. The summaries can still be equal, because a live one carries no finishedAt.
            auto summary = transfer_state(expected[i], numbers).summary;
            EXPECT_EQ(pages[i], summary) << tz << " " << i;
            // Details are asked for every fourth transfer only, which keeps the number of queries
            // down.
            if (i % 4 != 0) continue;
            auto detail = history_transfer(shell, control, expected[i].key, tz);
            ASSERT_TRUE(detail) << expected[i].key;
            ASSERT_EQ(detail->attempts.size(), expected[i].attempts.size()) << expected[i].key;
            for (std::size_t k = 0; k < detail->attempts.size(); ++k)
                EXPECT_EQ(detail->attempts[k].run.id, expected[i].attempts[k].run->id);
        }

        auto search = query(100);
        search.tzOffset = tz;
        search.q = "почта такси";
        // The two words may be found in different apps of one transfer, so this has to be counted
        // on the grouped transfers and not on single runs.
        std::size_t matching = static_cast<std::size_t>(std::count_if(expected.begin(), expected.end(), [&](const Transfer& t) {
            return matches_transfer_query(search, transfer_state(t, numbers));
        }));
        // Guards against a comparison of zero with zero, which would pass without testing the
        // search.
        ASSERT_GT(matching, 0u);
        EXPECT_EQ(history_transfers(shell, control, search)->total, matching) << tz;

        for (std::string month : {"2025-02", "2025-03"}) {
            Calendar days;
            for (const auto& t : expected) {
                if (!t.day.starts_with(month)) continue;
                ++days[t.day].first;
                // The numbers are left out here, since they have no part in whether there is a
                // problem.
                if (transfer_state(t, {}).summary.problem) ++days[t.day].second;
            }
            auto calendar = history_calendar(shell, control, month, tz);
            ASSERT_TRUE(calendar);
            EXPECT_EQ(*calendar, days) << month << " " << tz;
        }
    }
}

// A query's index must not hide a run stored after it was built.
TEST_F(JournalQueries, a_run_stored_after_the_first_query_shows_in_pages_search_calendar_and_detail)
{
    store({run(1, noon, {item("com.a", "installed", "Почта")})});
    const std::string day = day_key(noon, 0);
    // These two queries come first so that an index exists before the new runs are stored; without
    // them the test could not catch an outdated one.
    ASSERT_EQ(history_transfers(shell, control, query())->total, 1u);
    ASSERT_EQ(history_calendar(shell, control, "2025-03", 0)->at(day), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));

    // Goes through append_run with control, unlike store(). This run shares day and phone with run
    // 1 and so has to join an existing transfer, while run 3 has to open a new one.
    ASSERT_TRUE(append_run(shell, control, run(2, noon + 60'000, {item("com.b", "failed", "Карты")})));
    ASSERT_TRUE(append_run(shell, control, run(3, noon + 120'000, {item("com.c", "installed", "Такси")}, "p2")));

    auto page = history_transfers(shell, control, query());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 2u);
    ASSERT_EQ(page->transfers.size(), 2u);
    // p2 starts two minutes after noon and p1 at noon, so the new transfer comes first.
    EXPECT_EQ(page->transfers[0].key, day + "|p2");
    EXPECT_EQ(page->transfers[1].attempts, 2u);
    // One app installed and one failed make the joined transfer "warn". The same failure is the
    // one problem that the calendar counts below, among two transfers.
    EXPECT_EQ(page->transfers[1].state, "warn");
    auto search = query();
    search.q = "карты";
    EXPECT_EQ(history_transfers(shell, control, search)->total, 1u);
    EXPECT_EQ(history_calendar(shell, control, "2025-03", 0)->at(day), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
    auto detail = history_transfer(shell, control, day + "|p1", 0);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->attempts.size(), 2u);
}

} // namespace
} // namespace quindal::history
