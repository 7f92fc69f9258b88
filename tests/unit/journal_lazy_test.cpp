/*
 * Checks that loading the journal by run heads gives the same result as reading each line whole.
 * The first part compares read_run_head with the whole reader over many edited lines, then
 * read_runs with a plain reference reader over one awkward file. After that the history queries
 * run on a cache whose runs are built when they are asked for, and built() shows which ones were.
 * The last part runs a sync pass over such a cache and checks that it adds the new run without
 * touching the lines already there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "journal/history.hpp"
#include "journal/history_check.hpp"
#include "journal/history_query.hpp"
#include "support/journal_home.hpp"
#include "sync_fixture.hpp"

namespace quindal::history {
namespace {

using test::id_of;

constexpr std::uint64_t day_ms = 86'400'000;
constexpr std::uint64_t first_day = 1'741'953'600'000; // 2025-03-14 12:00 UTC

// Builds a run fully determined by its arguments, so a test can build it again for comparison. n
// steers the variety: there are 1 + n % 4 items, an odd n gives "ok" without a stop and an even n
// "stopped" with one, and n % 3 picks the device name. For n = 3 that is four items, "ok" and
// "Телефон 0".
records::Run full_run(int n, std::uint64_t started, std::optional<std::string> phone)
{
    records::Run run;
    run.id = id_of(n);
    run.startedAt = started;
    run.finishedAt = started + 60'000;
    run.outcome = n % 2 ? "ok" : "stopped";
    run.device = {"iPhone15,2", "Телефон " + std::to_string(n % 3), "17.4"};
    run.placeholders = static_cast<std::uint32_t>(n);
    run.accounts = {"i***@mail.ru"};
    for (int k = 0; k < 1 + n % 4; ++k) {
        records::Item item;
        item.bundleId = "com.example.app" + std::to_string(k);
        // When n is a multiple of ten the names get an extra word, which the search test further
        // down looks for.
        item.name = "Сбербанк " + std::to_string(k) + (n % 10 == 0 ? " Почта" : "");
        item.status = k % 2 ? "installed" : "failed";
        item.appStoreId = std::to_string(1000 + k);
        item.icon = std::string(64, 'a');
        item.buy = records::Account{"i***@mail.ru", "fp" + std::to_string(k)};
        // Both step flags vary: the install step is ok for odd k, and stopped for k = 2.
        item.steps = {{"download", started + 1, true, false}, {"install", started + 2, k % 2 == 1, k == 2}};
        item.storeIn = std::vector<std::string>{"ru", "us"};
        run.items.push_back(std::move(item));
    }
    run.kind = "run";
    run.phoneKey = std::move(phone);
    run.loginTrail = {{"signed_in", started + 3}};
    if (n % 2 == 0) run.stop = records::Stop{"user_stopped", std::nullopt, "installing", started + 4};
    return run;
}

// What the journal held before runs were kept by their heads: every readable line read whole,
// the first line of an id counted, in the journal's order.
struct WholeRead {
    std::vector<records::Run> runs;
    std::uint64_t unreadable = 0;
};

// The plain reference the lazy load is measured against. It is kept simple on purpose: one line at
// a time, each parsed in full, with no blocks and no heads.
WholeRead read_whole_lines(std::string_view text)
{
    WholeRead out;
    std::set<Uuid> ids;
    while (!text.empty()) {
        auto newline = text.find('\n');
        auto line = text.substr(0, newline);
        // Without a line break the rest of the text is the last line, and the empty view set here
        // ends the loop.
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        // Blank lines are passed over before parsing, so they do not count as unreadable.
        if (line.find_first_not_of(" \t\r\n\f") == std::string_view::npos) continue;
        auto run = records::Run::read_line(line);
        // A line that parses but breaks a rule of validate_run counts as unreadable too.
        if (!run || !validate_run(*run)) {
            ++out.unreadable;
            continue;
        }
        // The first line of an id wins in file order, which is why sorting waits until after the
        // loop. A later duplicate is dropped without being counted as unreadable.
        if (ids.insert(run->id).second) out.runs.push_back(std::move(*run));
    }
    std::sort(out.runs.begin(), out.runs.end(), run_order);
    return out;
}

// The load checks each line without building its run: it must take exactly the lines the whole
// reader and validate_run take, and keep the same head.
TEST(JournalRunHead, takes_the_lines_the_whole_reader_takes_and_keeps_their_heads)
{
    // Sets the optional fields that full_run leaves out, so the edits below find text to replace.
    // The number must be even, because the stop that gets a detail further down exists for even
    // numbers only.
    auto with_all = full_run(2, first_day, "pk");
    with_all.items[0].detail = "d";
    with_all.items[0].from = "lib";
    with_all.items[0].size = 42;
    with_all.items[0].use = records::Account{"o***@ya.ru", std::nullopt};
    with_all.items[0].store = false;
    with_all.source = records::DeviceRef{"iPhone12,1", "old"};
    with_all.rev = 7;
    with_all.stop->detail = "user_gone";
    const std::string full = with_all.serialize_file();
    const std::string bare = full_run(3, first_day, std::nullopt).serialize_file();
    // Replaces the first occurrence of a piece of text in a line. The expectation matters: if the
    // written form of a run changes, an edit that no longer applies fails here instead of quietly
    // testing the unedited line again.
    const auto with = [&](std::string_view from, std::string_view to, const std::string& base) {
        std::string out = base;
        auto at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) out.replace(at, from.size(), to);
        return out;
    };
    // Ends up holding two lines, one with 501 items and one with 500, on either side of the limit
    // in validate_run. They are split at the line break in the list below.
    std::string many_items = bare;
    {
        auto item = records::Item{};
        item.bundleId = "com.x";
        item.name = "X";
        item.status = "installed";
        auto run = full_run(4, first_day, std::nullopt);
        run.items.assign(501, item);
        many_items = run.serialize_file();
        run.items.resize(500);
        many_items += "\n" + run.serialize_file();
    }
    // No line states whether it should be taken; the whole reader decides that in the loop. The
    // list aims at places where a quicker check could differ: repeated keys, escaped keys, nulls,
    // deep nesting and broken text. Numbers sit at their limits, such as 4294967295 and 4294967296
    // around the top of 32 bits, or a start of 1741953660001, one millisecond after the finish.
    std::vector<std::string> lines = {
        full,
        bare,
        " \t" + full + " \r",
        "\xEF\xBB\xBF" + full,
        full + "x",
        "[]",
        many_items.substr(0, many_items.find('\n')),
        many_items.substr(many_items.find('\n') + 1),
        with(R"("outcome":"ok")", R"("outcome":"stopped","running":true,"extra":{"a":[1,{"b":null}],"c":1.5})", bare),
        with(R"("outcome":"ok")", R"("outcome":"done")", bare),
        with(R"("outcome":"ok")", R"("outcome":"ok","outcome":"ok")", bare),
        with(R"("outcome":"ok")", R"("outcome":"ok","x":1,"x":2)", bare),
        with(R"("outcome":"ok")", R"("outcome":"ok","x":{"y":1,"y":2})", bare),
        with(R"("outcome":"ok")", R"("outcome":"ok","x":18446744073709551616)", bare),
        with(R"("outcome":"ok")", R"("outcome":"ok","\u0070honeKey":"pk")", bare),
        with(R"("model":"iPhone15,2")", R"("model":"iPhone 15")", bare),
        with(R"("model":"iPhone15,2")", R"("model":")" + std::string(41, 'a') + "\"", bare),
        with(R"("model":"iPhone15,2")", R"("model":null)", bare),
        with(R"("name":"Телефон 2")", R"("name":null)", full),
        with(R"(,"ios":"17.4")", "", full),
        with(R"("status":"failed")", R"("status":"done")", full),
        with(R"("name":"Сбербанк 0")", R"("name":" \u00a0")", bare),
        with(R"("icon":")", R"("icon":"A)", bare),
        with(R"("icon":")", R"("icon":null,"i":")", bare),
        with(R"("appStoreId":"1000")", R"("appStoreId":"0100")", bare),
        with(R"("appStoreId":"1000")", R"("appStoreId":1000)", bare),
        with(R"("bundleId":"com.example.app0")", R"("bundleId":"com example")", bare),
        with(R"("code":"user_stopped")", R"("code":"stopped")", full),
        with(R"("detail":"user_gone")", R"("detail":"Gone")", full),
        with(R"("phase":"installing")", R"("phase":"done")", full),
        with(R"("phase":"installing")", R"("phase":null)", full),
        with(R"("stop":{)", R"("stop":null,"s":{)", full),
        with(R"("startedAt":1741953600000)", R"("startedAt":1741953660001)", bare),
        with(R"("startedAt":1741953600000)", R"("startedAt":1741953600000.0)", bare),
        with(R"("startedAt":1741953600000)", R"("startedAt":-1)", bare),
        with(R"("placeholders":3)", R"("placeholders":4294967296)", bare),
        with(R"("placeholders":3)", R"("placeholders":4294967295)", bare),
        with(R"("rev":7)", R"("rev":null)", full),
        with(R"("size":42)", R"("size":-1)", full),
        with(R"("store":false)", R"("store":null)", full),
        with(R"("store":false)", R"("store":0)", full),
        with(R"("storeIn":["ru","us"])", R"("storeIn":null)", full),
        with(R"("storeIn":["ru","us"])", R"("storeIn":[null])", full),
        with(R"("accounts":["i***@mail.ru"])", R"("accounts":null)", full),
        with(R"("use":{"mask":"o***@ya.ru"})", R"("use":{"fp":"x"})", full),
        with(R"("use":{"mask":"o***@ya.ru"})", R"("use":null)", full),
        with(R"("source":{"model":"iPhone12,1",)", R"("source":{)", full),
        with(R"("source":{"model":"iPhone12,1","label":"old"})", R"("source":null)", full),
        with(R"("ok":true)", R"("ok":true,"stopped":null)", full),
        with(R"("ok":true)", R"("ok":1)", full),
        with(R"("loginTrail":[{"e":"signed_in")", R"("loginTrail":[{"e":null)", full),
        with(R"("phoneKey":"pk")", R"("phoneKey":null)", full),
        with(R"("phoneKey":"pk")", R"("phoneKey":"p\u006b\n")", full),
        with(R"("id":"00000000-0000-4000-8000-000000000002")", R"("id":"{00000000-0000-4000-8000-000000000002}")", full),
        with(R"("id":"00000000-0000-4000-8000-000000000002")", R"("id":"0000")", full),
        with(R"("outcome":"ok")", R"("outcome":"ok","extra":)" + std::string(600, '[') + std::string(600, ']'), bare),
        with(R"("outcome":"ok")", R"("outcome":"ok","extra":)" + std::string(505, '[') + std::string(505, ']'), bare),
        with(R"("name":"Сбербанк 0")", "\"name\":\"\xD0\"", bare),
        with(R"("name":"Сбербанк 0")", R"("name":"\ud83d")", bare),
    };
    // The lines made by seeded_edits from the two good ones join the hand-written cases and go
    // through the same comparison.
    for (auto& line : test::seeded_edits(std::vector<std::string>{bare, full}, 1500, 32)) lines.push_back(std::move(line));
    std::size_t taken = 0;
    // One table of devices serves both ways of making a head, and a head's device is turned back
    // into text through it.
    DeviceKeys devices;
    for (const auto& line : lines) {
        auto run = records::Run::read_line(line);
        // The verdict to match: the line parses and its run also passes validate_run.
        const bool valid = run && validate_run(*run);
        // The in-place read gets a view with spare bytes behind it. They are filled with closing
        // braces, which could complete a torn object, so a reader that took them for part of the
        // line would give a wrong verdict.
        std::string padded = line + std::string(run_head_padding, '}');
        // Both ways of reading must agree: from the line as it is, and in place from the padded
        // copy.
        for (bool in_place : {false, true}) {
            auto head = read_run_head(in_place ? std::string_view(padded).substr(0, line.size()) : std::string_view(line),
                                      in_place, devices);
            ASSERT_EQ(head.has_value(), valid) << line;
            if (!valid) continue;
            auto expected = RunHead::of(*run, devices);
            EXPECT_EQ(head->id, expected.id) << line;
            EXPECT_EQ(head->startedAt, expected.startedAt) << line;
            EXPECT_EQ(head->finishedAt, expected.finishedAt) << line;
            // Devices are compared by their text, which is what matters to a reader of the head,
            // and not by the handle stored in it.
            EXPECT_EQ(devices.text(head->device), devices.text(expected.device)) << line;
        }
        taken += valid;
    }
    // These two floors keep the test from passing on nothing: a reader that refused almost all
    // lines, or a list with hardly any bad ones, would fail here.
    EXPECT_GT(taken, 100u);
    EXPECT_GT(lines.size() - taken, 1000u);
}

class JournalLazy : public test::JournalHome {};

TEST_F(JournalLazy, every_run_read_on_demand_equals_its_line_read_whole)
{
    // Well-formed JSON with an outcome that validate_run refuses, so it must be counted as
    // unreadable even though it parses.
    auto refused = full_run(90, first_day, "pk-x");
    refused.outcome = "done";
    auto long_detail = full_run(7, first_day + 7 * day_ms, std::nullopt);
    // Past the reader's 1 MiB blocks, so the line is put together from two of them.
    long_detail.items[0].detail = std::string(1'300'000, 'x');
    // Seven runs and four unreadable lines are hidden in here. The unreadable ones are the broken
    // object, the refused run, the id holding a zero byte and the torn end; blank lines count as
    // neither. Runs 4 and 5 start at the same moment, so their places depend on how run_order
    // settles a tie.
    const std::string lines[] = {
        full_run(1, first_day, "pk-1").serialize_file(),
        " \t" + full_run(2, first_day + day_ms, std::nullopt).serialize_file() + " \r",
        "",
        "{not json}",
        full_run(3, first_day + 2 * day_ms, "pk-1").serialize_file(),
        refused.serialize_file(),
        long_detail.serialize_file(),
        full_run(4, first_day + 3 * day_ms, "pk-2").serialize_file() + "\r",
        "  ",
        // A later line of an id already read: the first one counts.
        full_run(1, first_day + 9 * day_ms, "pk-9").serialize_file(),
        std::string("{\"id\":\"") + std::string(1, '\0') + "\"}",
        full_run(5, first_day + 3 * day_ms, "pk-2").serialize_file(),
        full_run(6, first_day + 5 * day_ms, std::nullopt).serialize_file(),
        "{\"id\":\"00000000-00",
    };
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    text.pop_back(); // the torn last line has no line break
    test::write_text(runs(), text);
    const auto expected = read_whole_lines(text);
    // Checks the reference itself first, so that a mistake shared by both readers does not pass as
    // agreement.
    ASSERT_EQ(expected.runs.size(), 7u);
    ASSERT_EQ(expected.unreadable, 4u);

    // The result must not depend on the part size. The text is a little over 1.3 million bytes, so
    // 8 MiB is larger than all of it, while the other sizes are smaller than its longest line.
    for (std::size_t part : {std::size_t{8} << 20, std::size_t{1}, std::size_t{700}, std::size_t{1'000'000}}) {
        SCOPED_TRACE(part);
        auto cache = read_runs(runs(), part);
        ASSERT_TRUE(cache);
        EXPECT_EQ(cache->unreadable, expected.unreadable);
        ASSERT_EQ(cache->runs.size(), expected.runs.size());
        for (std::size_t k = 0; k < expected.runs.size(); ++k) {
            // Heads are available straight after the load, with no run built.
            EXPECT_FALSE(cache->runs.built(k)) << "nothing is read whole at the load";
            EXPECT_EQ(cache->runs.head(k).id, expected.runs[k].id);
            EXPECT_EQ(cache->runs.head(k).startedAt, expected.runs[k].startedAt);
        }
        // Asked for from the last to the first, so no run is read as a side effect of another.
        for (std::size_t k = expected.runs.size(); k-- > 0;) {
            // Indexing is what reads a run whole, so built() is checked right after it, and the
            // run before it must still be unbuilt.
            EXPECT_EQ(cache->runs[k], expected.runs[k]) << k;
            EXPECT_TRUE(cache->runs.built(k));
            // k is unsigned, so k - 1 would wrap around at 0.
            if (k > 0) {
                EXPECT_FALSE(cache->runs.built(k - 1)) << k;
            }
        }
        // Converting to a vector gives the runs in journal order, here after all of them have been
        // built.
        EXPECT_EQ(std::vector<records::Run>(cache->runs), expected.runs);
    }
}

TEST_F(JournalLazy, pages_details_and_appends_read_only_the_runs_they_show)
{
    // Thirty transfers, one a day, on three phones (one known only by its model and name), and an
    // unreadable line among them.
    std::vector<records::Run> stored;
    std::string text;
    for (int n = 0; n < 30; ++n) {
        // When n is a multiple of three the run has no phone key, so its transfer has to be told
        // apart by model and name.
        stored.push_back(full_run(n, first_day + static_cast<std::uint64_t>(n) * day_ms,
                                  n % 3 ? std::optional<std::string>("pk-" + std::to_string(n % 3)) : std::nullopt));
        text += stored.back().serialize_file() + "\n";
        if (n == 11) text += "{\"id\":1}\n";
    }
    test::write_text(runs(), text);

    auto page = history_transfers(shell, control, query(2));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 30u);
    EXPECT_EQ(page->unreadable, 1u);
    ASSERT_EQ(page->transfers.size(), 2u);
    // The newest run comes first. It is number 29, and 29 % 3 = 2 gives the phone "pk-2".
    EXPECT_EQ(page->transfers[0].key, day_key(stored[29].startedAt, 0) + "|pk-2");
    {
        // The braces end the lock on the cache before the calls below, which are given the same
        // control.
        auto cache = control.run_cache.lock();
        std::size_t built = 0;
        for (std::size_t k = 0; k < (*cache)->runs.size(); ++k) built += (*cache)->runs.built(k);
        EXPECT_EQ(built, 2u) << "the first page reads its own two runs whole and no other";
    }

    // The oldest transfer's detail, never read whole before.
    const std::string oldest = day_key(stored[0].startedAt, 0) + "|m:iPhone15,2:Телефон 0";
    auto detail = history_transfer(shell, control, oldest, 0);
    ASSERT_TRUE(detail) << detail.error().message;
    ASSERT_EQ(detail->attempts.size(), 1u);
    EXPECT_EQ(detail->attempts[0].run, stored[0]);
    EXPECT_FALSE(detail->attempts[0].running);

    // A run recorded after the load takes its place in the order; the runs loaded before still
    // read from their lines although the file grew after them.
    auto newest = full_run(40, first_day + 40 * day_ms, "pk-1");
    // The cache is already loaded at this point, so the append has to bring both the file and the
    // cache up to date; the comparisons below look at each.
    ASSERT_TRUE(append_run(shell, control, newest));
    auto after = history_transfers(shell, control, query(1));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->total, 31u);
    ASSERT_EQ(after->transfers.size(), 1u);
    EXPECT_EQ(after->transfers[0].key, day_key(newest.startedAt, 0) + "|pk-1");
    stored.push_back(newest);
    // The new run was put at the end of stored, so it is sorted the way the journal orders its
    // runs before comparing.
    std::sort(stored.begin(), stored.end(), run_order);
    auto reloaded = read_runs(runs());
    ASSERT_TRUE(reloaded);
    // The lock lasts until the end of this statement, so the runs are read and copied into the
    // vector while it is held.
    std::vector<records::Run> held = (*control.run_cache.lock())->runs;
    // The cache that grew by an append and a fresh load of the file must both equal the expected
    // list.
    EXPECT_EQ(held, stored);
    EXPECT_EQ(std::vector<records::Run>(reloaded->runs), stored);

    // A search reads them all, and finds a word that only runs never shown hold.
    auto search = query(100);
    // The word is in lower case while the names hold it with a capital, so the search has to
    // ignore case for Cyrillic letters too.
    search.q = "почта";
    auto found = history_transfers(shell, control, search);
    ASSERT_TRUE(found);
    // The word is in the runs numbered 0, 10, 20 and 40, the last being the one appended above.
    EXPECT_EQ(found->total, 4u);
}

} // namespace
} // namespace quindal::history

namespace quindal::sync {
namespace {

// Adds dated runs to the sync fixture. A higher number means a later day, so the numbers also give
// the order in which the cache holds the runs, newest first.
class JournalLazySync : public SyncFixture {
protected:
    // A run a day apart from the others, so each is a transfer of its own.
    static records::Run spaced(int i)
    {
        auto run = make_run(i, std::nullopt);
        // Start and finish move by the same amount, so the run keeps its length and its finish
        // stays after its start.
        run.startedAt += static_cast<std::uint64_t>(i) * 86'400'000;
        run.finishedAt += static_cast<std::uint64_t>(i) * 86'400'000;
        return run;
    }
};

// Guards against the restore or the upload needing runs that were loaded only by their heads.
TEST_F(JournalLazySync, a_pass_over_runs_never_read_whole_restores_only_new_ids)
{
    // Kept as text, so that the file can be compared byte for byte after the pass.
    const std::string before = lines_of({spaced(1), spaced(2), spaced(3)});
    test::write_text(runs_file(), before);
    {
        records::TransferQuery query;
        // Asking for one transfer loads the cache but builds the newest run alone, which leaves
        // the pass to meet runs known by their heads. The block then lets the lock go before the
        // pass starts.
        query.limit = 1;
        ASSERT_TRUE(history::history_transfers(shell, control, query));
        auto cache = control.run_cache.lock();
        // The cache is empty until something loads it, so this is checked before its runs are
        // touched.
        ASSERT_TRUE(*cache);
        EXPECT_FALSE((*cache)->runs.built(2)) << "the oldest run is known by its head only";
    }
    // The service offers run 1 again with another outcome, next to run 4, which the journal does
    // not have. The id decides: the known run is left as it is and the new one is added.
    auto changed = spaced(1);
    changed.outcome = "failed";
    stand_in.update([&](test::CatalogScenario& s) {
        s.lists["runs"].pages =
            std::vector<nlohmann::json>{nlohmann::json{{"runs", {run_payload(changed), run_payload(spaced(4))}}}};
    });
    ASSERT_TRUE(pass());
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
    const std::string text = test::read_text(runs_file());
    EXPECT_EQ(text.substr(0, before.size()), before) << "the known id is not written again";
    // Three lines before the pass and four after it, with the front unchanged, mean that exactly
    // one line was added.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    // The search starts where the old text ended, so the id has to be in the added part.
    EXPECT_NE(text.find(run_id(4).text(), before.size()), std::string::npos);
    std::vector<records::Run> held = (*control.run_cache.lock())->runs;
    ASSERT_EQ(held.size(), 4u);
    // Run 4 is the latest by date and comes first, although its line is the last one in the file.
    EXPECT_EQ(held[0].id, run_id(4));
    EXPECT_EQ(held[3], spaced(1)) << "the journal's own line of the id stays";
    EXPECT_TRUE(entry().restored);
}

} // namespace
} // namespace quindal::sync
