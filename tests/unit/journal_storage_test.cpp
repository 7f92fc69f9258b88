/*
 * Checks how runs are kept in the journal file, one JSON line per run, and in the cache loaded
 * from it. read_runs turns the file into a RunsCache sorted newest first and counts the lines it
 * cannot use; append_run loads that cache, skips an id it already holds, and writes one line. A
 * table of altered lines holds the faster line readers to the answers of Run::deserialize. The
 * remaining tests cover the numbers file, which is loaded once per control, and the clock's unit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "journal/history.hpp"
#include "journal/history_check.hpp"
#include "records/journal_line.hpp"
#include "support/journal_home.hpp"

namespace quindal::history {
namespace {

// A valid run that differs only by id and time. finished must be at least 10, since the
// subtraction is unsigned and would wrap below that.
records::Run make_run(std::string_view id, std::uint64_t finished)
{
    records::Run run;
    run.id = *Uuid::parse(id);
    run.startedAt = finished - 10;
    run.finishedAt = finished;
    run.outcome = "ok";
    run.device = {"iPhone15,2", "Телефон", "17.1"};
    records::Item item;
    item.bundleId = "com.a";
    item.name = "A";
    item.status = "installed";
    run.items.push_back(item);
    return run;
}

// The ids differ only in the last digit, so id1 < id2 < id3, which the sorting checks rely on.
const char* id1 = "00000000-0000-4000-8000-000000000001";
const char* id2 = "00000000-0000-4000-8000-000000000002";
const char* id3 = "00000000-0000-4000-8000-000000000003";

// Keeps the cache's order, so one comparison checks both which runs are there and how they are
// sorted.
std::vector<std::string> ids_of(const RunsCache& cache)
{
    std::vector<std::string> out;
    for (const auto& run : cache.runs) out.push_back(run.id.text());
    return out;
}

class JournalStorage : public test::JournalHome {};

TEST_F(JournalStorage, a_missing_file_is_an_empty_journal_and_the_first_append_creates_it)
{
    // A missing file means no runs yet and is no error, unlike a path that exists but cannot be
    // read.
    auto cache = read_runs(runs());
    ASSERT_TRUE(cache);
    EXPECT_TRUE(cache->runs.empty());
    EXPECT_EQ(cache->unreadable, 0u);

    ASSERT_TRUE(append_run(shell, control, make_run(id1, 100)));
    // Compares the exact bytes: one serialized run and one newline, with nothing before or after.
    EXPECT_EQ(test::read_text(runs()), make_run(id1, 100).serialize_file() + "\n");
}

TEST_F(JournalStorage, reading_skips_blank_lines_counts_bad_ones_and_keeps_the_first_of_an_id)
{
    // Well-formed JSON whose outcome is not an accepted value, so it fails on its content and not
    // on its syntax.
    auto invalid = make_run(id3, 300);
    invalid.outcome = "done";
    // Same id with a later time. The first line must win, which finishedAt 100 shows below; 999
    // would mean the repeat had replaced it.
    auto repeated = make_run(id1, 999);
    test::write_text(runs(), make_run(id1, 100).serialize_file() + "\r\n" + "\n \t\r\n" +
                                 make_run(id2, 200).serialize_file() + "\n" + invalid.serialize_file() + "\n" +
                                 "{not json}\n" + repeated.serialize_file() + "\n" + "{\"id\":\"0000");

    auto cache = read_runs(runs());
    ASSERT_TRUE(cache);
    // id2 leads because 200 is later than 100. The three unreadable lines are the bad outcome, the
    // broken JSON and the cut-off end; blank lines and the repeated id are not counted.
    EXPECT_EQ(ids_of(*cache), (std::vector<std::string>{id2, id1}));
    EXPECT_EQ(cache->runs[1].finishedAt, 100u);
    EXPECT_EQ(cache->unreadable, 3u);
}

TEST_F(JournalStorage, a_file_read_in_parts_reads_as_in_one)
{
    std::string text;
    // Sixty lines over 45 ids make the last 15 repeats, with times that may differ: id 0 has 100
    // first and 103 at i = 45. A broken line follows every ninth run from 0 to 54, seven in all,
    // and the torn end makes eight.
    for (int i = 0; i < 60; ++i) {
        // An id is 36 characters, 24 fixed and 12 digits, so 40 leaves room for the closing null.
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i % 45);
        text += make_run(id, 100 + i % 7).serialize_file() + (i % 5 == 0 ? "\r\n" : "\n");
        if (i % 9 == 0) text += "{broken\n\n";
    }
    text += "{\"id\":\"torn";
    test::write_text(runs(), text);
    auto whole = read_runs(runs());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->runs.size(), 45u);
    EXPECT_EQ(whole->unreadable, 8u);
    // A part of one byte breaks every line and each CR LF pair; the larger sizes cut at uneven
    // places or hold many lines at once. Whatever is left of a line at the end of a part must be
    // carried into the next.
    for (std::size_t part : {1u, 64u, 333u, 5000u}) {
        auto parts = read_runs(runs(), part);
        ASSERT_TRUE(parts) << part;
        EXPECT_EQ(parts->runs, whole->runs) << part;
        EXPECT_EQ(parts->unreadable, whole->unreadable) << part;
    }
}

// Every line the file reader takes or refuses, as the value reader does, and each of the two
// readers behind it too. The full line has every field of a run and of an item; the edits below
// break it in each way a field can be wrong.
TEST(JournalLineReader, reads_what_the_value_reader_reads)
{
    const std::string id = "5f0c3a1e-9b2d-4c7e-8a61-0d2f4b6c8e9a";
    // Cyrillic text, a null icon and both step forms, with and without "stopped", are in the item
    // so that the edits below can reach each of them.
    const std::string item = R"({"bundleId":"com.a","name":"Сбербанк","appStoreId":"123","version":"1.2","status":"failed",)"
                             R"("reason":"r","account":"i***@mail.ru","fromFile":true,"icon":null,"from":"lib","size":42,)"
                             R"("sha256":"ab","buy":{"mask":"i***@mail.ru","fp":"f1"},"use":{"mask":"o***@ya.ru"},)"
                             R"("errorCode":"e","steps":[{"step":"download","at":5,"ok":true},{"step":"install","at":6,)"
                             R"("ok":false,"stopped":true}],"store":false,"storeIn":["ru","us"],"storefront":"s",)"
                             R"("versionFrom":"v","latestCode":"l","detail":"d"})";
    // The placeholders value is the largest that fits 32 unsigned bits. "extra" is a key no record
    // defines, so the readers have to skip whatever is nested in it.
    const std::string full = R"({"id":")" + id + R"(","startedAt":1700000000000,"finishedAt":1700000500000,)"
                             R"("outcome":"stopped","device":{"model":"iPhone15,2","name":"n","ios":"17.4"},)"
                             R"("placeholders":4294967295,"accounts":["i***@mail.ru"],"items":[)" + item +
                             R"(,{"bundleId":"com.b","name":"B","status":"installed"}],"restored":true,"kind":"run",)"
                             R"("stage":"login","reasonCode":"c","reason":"x","deviceLabel":"L","source":{"model":"iPhone12,1",)"
                             R"("label":"old"},"appVersion":"0.14.43","rev":7,"loginTrail":[{"e":"signed_in","at":9}],)"
                             R"("phoneKey":"pk","stop":{"code":"user_stopped","detail":"d","phase":"installing","at":8},)"
                             R"("running":true,"extra":{"a":[1,{"b":null}],"c":1.5}})";
    // Changes the first match only. A pattern that is no longer in the full line fails the test;
    // otherwise the edit would silently compare the unchanged line again.
    const auto with = [&](std::string_view from, std::string_view to) {
        std::string out = full;
        auto at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) out.replace(at, from.size(), to);
        return out;
    };
    // No expected answer is written next to a line: whatever Run::deserialize says is the
    // reference. The rows try null, wrong types, missing and repeated keys, numbers at and past
    // their limits, odd id forms, deep nesting, and broken UTF-8 or escapes. A new field needs its
    // own rows here, for only the table makes the readers disagree visibly.
    std::vector<std::string> lines = {
        full,
        " \t" + full + " \r",
        "\xEF\xBB\xBF" + full,
        full + "x",
        full + full,
        "",
        "[]",
        "null",
        "\"text\"",
        R"({"id":")" + id + R"(","startedAt":1,"finishedAt":2,"outcome":"ok","device":{"model":"m"},"placeholders":0,"items":[]})",
        std::string(full).insert(10, std::string(1, '\0')),
        with(R"("kind":"run")", R"("kind":null)"),
        with(R"("kind":"run")", R"("kind":1)"),
        with(R"("restored":true)", R"("restored":null)"),
        with(R"("restored":true)", R"("restored":"true")"),
        with(R"("rev":7)", R"("rev":4294967296)"),
        with(R"("rev":7)", R"("rev":-1)"),
        with(R"("rev":7)", R"("rev":-0)"),
        with(R"("rev":7)", R"("rev":7.0)"),
        with(R"("rev":7)", R"("rev":7e0)"),
        with(R"("startedAt":1700000000000)", R"("startedAt":18446744073709551615)"),
        with(R"("startedAt":1700000000000)", R"("startedAt":18446744073709551616)"),
        with(R"("startedAt":1700000000000)", R"("startedAt":null)"),
        with(R"("id":")" + id + "\"", R"("id":"5F0C3A1E9B2D4C7E8A610D2F4B6C8E9A")"),
        with(R"("id":")" + id + "\"", R"("id":"{)" + id + R"(}")"),
        with(R"("id":")" + id + "\"", R"("id":"5f0c3a1e")"),
        with(R"("id":")" + id + "\"", R"("id":5)"),
        with(R"("accounts":["i***@mail.ru"])", R"("accounts":null)"),
        with(R"("accounts":["i***@mail.ru"])", R"("accounts":["a",1])"),
        with(R"("accounts":["i***@mail.ru"])", R"("accounts":[null])"),
        with(R"("accounts":["i***@mail.ru"])", R"("accounts":{})"),
        with(R"("source":{"model":"iPhone12,1",)", R"("source":null,"x":{"model":"iPhone12,1",)"),
        with(R"("source":{"model":"iPhone12,1",)", R"("source":{)"),
        with(R"("source":{"model":"iPhone12,1",)", R"("source":"iPhone12,1","y":{)"),
        with(R"("device":{"model":"iPhone15,2",)", R"("device":{"model":null,)"),
        with(R"(,"name":"n","ios":"17.4"})", R"(})"),
        with(R"("name":"n")", R"("name":null)"),
        with(R"("stop":{"code":"user_stopped",)", R"("stop":{)"),
        with(R"("phase":"installing","at":8})", R"("phase":"installing","at":null})"),
        with(R"("phase":"installing","at":8})", R"("phase":"installing","at":-8})"),
        with(R"("stop":{"code":"user_stopped")", R"("stop":null,"s":{"code":"user_stopped")"),
        with(R"("loginTrail":[{"e":"signed_in","at":9}])", R"("loginTrail":[{"e":"signed_in"}])"),
        with(R"("loginTrail":[{"e":"signed_in","at":9}])", R"("loginTrail":[{"e":"signed_in","at":9.5}])"),
        with(R"("loginTrail":[{"e":"signed_in","at":9}])", R"("loginTrail":null)"),
        with(R"("loginTrail":[{"e":"signed_in","at":9}])", R"("loginTrail":[])"),
        with(R"("items":[)", R"("items":[[],)"),
        with(R"("items":[)", R"("items":[null,)"),
        with(R"("items":[)" + item, R"("items":{})"),
        with(R"("bundleId":"com.b",)", ""),
        with(R"("version":"1.2")", R"("version":null)"),
        with(R"("size":42)", R"("size":null)"),
        with(R"("size":42)", R"("size":-42)"),
        with(R"("fromFile":true)", R"("fromFile":null)"),
        with(R"("store":false)", R"("store":null)"),
        with(R"("store":false)", R"("store":0)"),
        with(R"("storeIn":["ru","us"])", R"("storeIn":null)"),
        with(R"("storeIn":["ru","us"])", R"("storeIn":[1])"),
        with(R"("buy":{"mask":"i***@mail.ru","fp":"f1"})", R"("buy":null)"),
        with(R"("buy":{"mask":"i***@mail.ru","fp":"f1"})", R"("buy":{"fp":"f1"})"),
        with(R"("buy":{"mask":"i***@mail.ru","fp":"f1"})", R"("buy":{"mask":"m","fp":null})"),
        with(R"("buy":{"mask":"i***@mail.ru","fp":"f1"})", R"("buy":["m"])"),
        with(R"({"step":"download","at":5,"ok":true})", R"({"step":"download","at":5})"),
        with(R"({"step":"download","at":5,"ok":true})", R"({"step":"download","at":5,"ok":"yes"})"),
        with(R"({"step":"download","at":5,"ok":true})", R"({"step":"download","at":5,"ok":true,"stopped":null})"),
        with(R"("steps":[)", R"("steps":null,"s2":[)"),
        with(R"("outcome":"stopped")", R"("outcome":"stopped","outcome":"ok")"),
        with(R"("outcome":"stopped")", R"("outcome":"stopped","running":1)"),
        with(R"("outcome":"stopped")", R"("outcome":"stopped","other":1,"other":2)"),
        with(R"({"b":null})", R"({"b":null,"b":1})"),
        with(R"("mask":"o***@ya.ru")", R"("mask":"o***@ya.ru","mask":"x")"),
        with(R"("extra":{"a")", R"("extra":)" + std::string(600, '[') + std::string(600, ']') + R"(,"z":{"a")"),
        with(R"("extra":{"a")", R"("extra":)" + std::string(505, '[') + std::string(505, ']') + R"(,"z":{"a")"),
        with(R"("name":"Сбербанк")", "\"name\":\"\xD0\""),
        with(R"("name":"Сбербанк")", R"("name":"\u0421\ud83d\ude00")"),
        with(R"("name":"Сбербанк")", R"("name":"\ud83d")"),
        // Integers past 64 bits: skipped where no record defines the key, refused where one does.
        with(R"("c":1.5)", R"("c":18446744073709551616)"),
        with(R"("c":1.5)", R"("c":-9223372036854775809)"),
        with(R"("c":1.5)", R"("c":1e400)"),
        with(R"("size":42)", R"("size":18446744073709551616)"),
        with(R"("name":"Сбербанк")", "\"name\":\"a\x01\""),
        with(R"("name":"Сбербанк")", "\"name\":\"\xED\xA0\x80\""),
        with(R"("name":"Сбербанк")", R"("name":"\udc00")"),
        with(R"("name":"Сбербанк")", R"("name":"a\u0000b")"),
        with(R"("outcome":"stopped")", R"("outcome":"stopped","\u006fut\u0063ome":"ok")"),
    };
    for (auto& line : test::seeded_edits(std::vector<std::string>{full}, 800, 1213)) lines.push_back(std::move(line));
    // Every key with one byte changed, at each place in it: the simdjson reader compares keys a
    // word at a time, and a byte its words miss would take an unknown key for a known one.
    const std::regex key(R"re("([A-Za-z0-9]+)":)re");
    // Group 1 is the key without its quotes, so the changes below leave the JSON well formed and
    // alter only the name. full must stay unchanged during the loop, as the matches point into it.
    for (auto match = std::sregex_iterator(full.begin(), full.end(), key); match != std::sregex_iterator(); ++match) {
        for (auto at = static_cast<std::size_t>(match->position(1)); at < static_cast<std::size_t>(match->position(1) + match->length(1)); ++at) {
            std::string line = full;
            // An x becomes y and any other byte becomes x, so the line always differs from the
            // full one. In "fp" this gives "xp" and then "fx".
            line[at] = line[at] == 'x' ? 'y' : 'x';
            lines.push_back(std::move(line));
        }
    }
    std::size_t taken = 0;
    std::size_t fast_answers = 0;
    for (const auto& line : lines) {
        // Four readers get the same text. This one sets the answer, and the others must agree on
        // acceptance and on every field.
        auto by_value = records::Run::deserialize(line);
        auto by_line = records::Run::read_line(line);
        auto by_events = records::read_run_line_by_events(line);
        // Made anew for each line, so no field of an earlier line can remain and hide one the
        // reader failed to set.
        records::Run fast;
        auto fast_read = records::read_run_line_fast(line, fast);
        const std::string why = line + "\n" + (by_value ? "" : by_value.error().text());
        // These are ASSERTs because by_line and by_events are dereferenced further down, which
        // needs them to hold a value.
        ASSERT_EQ(by_line.has_value(), by_value.has_value()) << why;
        ASSERT_EQ(by_events.has_value(), by_value.has_value()) << why;
        // The simdjson reader takes and refuses as the value reader; what it cannot parse it
        // leaves to the event reader.
        if (fast_read != records::LineRead::Unparsed) {
            ++fast_answers;
            // Unparsed is not a refusal and is left out here. Any other answer is final, so it has
            // to match the reference.
            ASSERT_EQ(fast_read == records::LineRead::Taken, by_value.has_value()) << why;
        }
        if (by_value) {
            EXPECT_EQ(*by_line, *by_value) << line;
            EXPECT_EQ(*by_events, *by_value) << line;
            if (fast_read == records::LineRead::Taken) {
                EXPECT_EQ(fast, *by_value) << line;
            }
            ++taken;
        }
    }
    // Both kinds of answer are well represented, and the simdjson reader answers most texts itself.
    EXPECT_GT(taken, 30u);
    // If every reader refused everything, the comparisons above would all pass and prove nothing.
    // These lower bounds rule that out, and also a fast reader that hands nearly all texts on.
    EXPECT_GT(lines.size() - taken, 300u);
    EXPECT_GT(fast_answers, 100u);
}

TEST_F(JournalStorage, a_torn_last_line_stays_one_unreadable_line_and_the_next_run_starts_a_new_one)
{
    // The second line stops in the middle of an id and has no newline, as after a write that was
    // cut short.
    std::string before = make_run(id1, 100).serialize_file() + "\n" + "{\"id\":\"00000000-00";
    test::write_text(runs(), before);

    ASSERT_TRUE(append_run(shell, control, make_run(id2, 200)));

    // The append first ends the torn line and then writes its own. Without that newline the new
    // run would be glued to the fragment and both would be unreadable.
    EXPECT_EQ(test::read_text(runs()), before + "\n" + make_run(id2, 200).serialize_file() + "\n");
    auto cache = read_runs(runs());
    ASSERT_TRUE(cache);
    EXPECT_EQ(ids_of(*cache), (std::vector<std::string>{id2, id1}));
    EXPECT_EQ(cache->unreadable, 1u);
    // The cache loaded by append_run counted the torn line too.
    EXPECT_EQ((*control.run_cache.lock())->unreadable, 1u);
}

TEST_F(JournalStorage, appending_nothing_only_closes_an_unfinished_line)
{
    // With no runs to add, the one possible change is the missing newline. The second call finds
    // the line already ended and leaves the file as it is.
    test::write_text(runs(), "abc");
    ASSERT_TRUE(append_runs(runs(), {}));
    EXPECT_EQ(test::read_text(runs()), "abc\n");
    ASSERT_TRUE(append_runs(runs(), {}));
    EXPECT_EQ(test::read_text(runs()), "abc\n");
}

TEST_F(JournalStorage, a_run_already_recorded_succeeds_and_writes_nothing)
{
    ASSERT_TRUE(append_run(shell, control, make_run(id1, 100)));
    auto once = test::read_text(runs());
    // Only the id decides whether a run is known; the different time changes nothing. The call
    // still succeeds, so a caller may safely repeat it.
    ASSERT_TRUE(append_run(shell, control, make_run(id1, 500)));
    EXPECT_EQ(test::read_text(runs()), once);
    EXPECT_EQ((*control.run_cache.lock())->runs.size(), 1u);
}

TEST_F(JournalStorage, runs_sort_newest_first_then_by_larger_id)
{
    // Three runs share the time 100 and are ordered by id, largest first, while id3 at 50 comes
    // last despite its larger id. The second id1 is ignored; had its 700 been taken, it would
    // stand at the front.
    RunsCache cache;
    cache_insert_run(cache, make_run(id1, 100));
    cache_insert_run(cache, make_run(id3, 50));
    cache_insert_run(cache, make_run(id2, 100));
    cache_insert_run(cache, make_run("ffffffff-0000-4000-8000-000000000000", 100));
    cache_insert_run(cache, make_run(id1, 700));
    EXPECT_EQ(ids_of(cache), (std::vector<std::string>{"ffffffff-0000-4000-8000-000000000000", id2, id1, id3}));

    // The file order sorts alike when loaded.
    std::string lines;
    // The lines are in another order than the inserts above, so an equal result shows that loading
    // sorts for itself. The string_view makes the comparison with id3 one of text, not of
    // pointers.
    for (auto id : {id3, id1, "ffffffff-0000-4000-8000-000000000000", id2}) {
        lines += make_run(id, std::string_view(id) == id3 ? 50 : 100).serialize_file() + "\n";
    }
    test::write_text(runs(), lines);
    auto loaded = read_runs(runs());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(ids_of(*loaded), ids_of(cache));
}

TEST_F(JournalStorage, an_unreadable_file_is_an_error_and_the_cache_stays_absent)
{
    // A folder in place of the file: the path exists, but it cannot be read as a journal.
    std::filesystem::create_directories(runs());
    auto cache = read_runs(runs());
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error(), CommandError::make("history", "Не удалось прочитать историю."));
    // append_run has to load the journal before it can look for a repeated id, so it fails along
    // with the read. The cache stays absent and not empty, since an empty one would claim there
    // are no runs.
    EXPECT_FALSE(append_run(shell, control, make_run(id1, 100)));
    EXPECT_FALSE(control.run_cache.lock()->has_value());
}

TEST_F(JournalStorage, the_folder_deleted_meanwhile_comes_back)
{
    ASSERT_TRUE(append_run(shell, control, make_run(id1, 100)));
    // Removes the folder while control still has the first run cached. The next append must create
    // the folder again, and it writes its own run only; cached runs are not put back in the file.
    std::filesystem::remove_all(runs().parent_path());
    ASSERT_TRUE(append_run(shell, control, make_run(id2, 200)));
    EXPECT_EQ(test::read_text(runs()), make_run(id2, 200).serialize_file() + "\n");
}

TEST_F(JournalStorage, numbers_load_once_and_one_bad_entry_empties_them)
{
    auto path = *numbers_path(shell);
    // The file is one JSON object that maps run ids to numbers.
    test::write_text(path, std::string("{\"") + id1 + "\":7,\"" + id2 + "\":12}");
    auto numbers = load_numbers(shell, control);
    EXPECT_EQ(numbers.size(), 2u);
    // The size is checked first because operator[] adds a missing id with the value 0.
    EXPECT_EQ(numbers[*Uuid::parse(id2)], 12u);
    // Loaded once: a later change of the file is not seen.
    test::write_text(path, "{}");
    EXPECT_EQ(load_numbers(shell, control).size(), 2u);

    // The bad files are, in turn, a key that is no id, a negative number, an array in place of the
    // object, and one id given twice. In the last two kinds of entry a valid one comes first, yet
    // nothing of the file is kept.
    for (std::string bad : {std::string("{\"x\":1}"), std::string("{\"") + id1 + "\":-1}", std::string("[1]"),
                            std::string("{\"") + id1 + "\":1,\"" + id1 + "\":2}"}) {
        // The numbers are loaded once per control, so the used one would return its two entries
        // and never read the bad file.
        HistoryControl fresh;
        test::write_text(path, bad);
        EXPECT_TRUE(load_numbers(shell, fresh).empty()) << bad;
    }
}

TEST(JournalTime, now_is_in_milliseconds)
{
    // The bounds tell the units apart: a count of seconds would be about a thousand times too
    // small, one of microseconds a thousand times too large.
    auto now = now_ms();
    EXPECT_GT(now, 1'700'000'000'000u);
    EXPECT_LT(now, 4'000'000'000'000u);
}

} // namespace
} // namespace quindal::history
