#include <gtest/gtest.h>

#include <filesystem>

#include "journal/history.hpp"
#include "journal/history_check.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal::history {
namespace {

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

const char* id1 = "00000000-0000-4000-8000-000000000001";
const char* id2 = "00000000-0000-4000-8000-000000000002";
const char* id3 = "00000000-0000-4000-8000-000000000003";

std::vector<std::string> ids_of(const RunsCache& cache)
{
    std::vector<std::string> out;
    for (const auto& run : cache.runs) out.push_back(run.id.text());
    return out;
}

class JournalStorage : public test::TempHome {
protected:
    std::filesystem::path runs() { return *runs_path(shell); }

    test::RecordingShell shell;
    HistoryControl control;
};

TEST_F(JournalStorage, a_missing_file_is_an_empty_journal_and_the_first_append_creates_it)
{
    auto cache = read_runs(runs());
    ASSERT_TRUE(cache);
    EXPECT_TRUE(cache->runs.empty());
    EXPECT_EQ(cache->unreadable, 0u);

    ASSERT_TRUE(append_run(shell, control, make_run(id1, 100)));
    EXPECT_EQ(test::read_text(runs()), make_run(id1, 100).serialize_file() + "\n");
}

TEST_F(JournalStorage, reading_skips_blank_lines_counts_bad_ones_and_keeps_the_first_of_an_id)
{
    auto invalid = make_run(id3, 300);
    invalid.outcome = "done";
    auto repeated = make_run(id1, 999);
    test::write_text(runs(), make_run(id1, 100).serialize_file() + "\r\n" + "\n \t\r\n" +
                                 make_run(id2, 200).serialize_file() + "\n" + invalid.serialize_file() + "\n" +
                                 "{not json}\n" + repeated.serialize_file() + "\n" + "{\"id\":\"0000");

    auto cache = read_runs(runs());
    ASSERT_TRUE(cache);
    EXPECT_EQ(ids_of(*cache), (std::vector<std::string>{id2, id1}));
    EXPECT_EQ(cache->runs[1].finishedAt, 100u);
    EXPECT_EQ(cache->unreadable, 3u);
}

TEST_F(JournalStorage, a_file_read_in_parts_reads_as_in_one)
{
    std::string text;
    for (int i = 0; i < 60; ++i) {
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
    for (std::size_t part : {1u, 64u, 333u, 5000u}) {
        auto parts = read_runs(runs(), part);
        ASSERT_TRUE(parts) << part;
        EXPECT_EQ(parts->runs, whole->runs) << part;
        EXPECT_EQ(parts->unreadable, whole->unreadable) << part;
    }
}

TEST_F(JournalStorage, a_torn_last_line_stays_one_unreadable_line_and_the_next_run_starts_a_new_one)
{
    std::string before = make_run(id1, 100).serialize_file() + "\n" + "{\"id\":\"00000000-00";
    test::write_text(runs(), before);

    ASSERT_TRUE(append_run(shell, control, make_run(id2, 200)));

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
    ASSERT_TRUE(append_run(shell, control, make_run(id1, 500)));
    EXPECT_EQ(test::read_text(runs()), once);
    EXPECT_EQ((*control.run_cache.lock())->runs.size(), 1u);
}

TEST_F(JournalStorage, runs_sort_newest_first_then_by_larger_id)
{
    RunsCache cache;
    cache_insert_run(cache, make_run(id1, 100));
    cache_insert_run(cache, make_run(id3, 50));
    cache_insert_run(cache, make_run(id2, 100));
    cache_insert_run(cache, make_run("ffffffff-0000-4000-8000-000000000000", 100));
    cache_insert_run(cache, make_run(id1, 700));
    EXPECT_EQ(ids_of(cache), (std::vector<std::string>{"ffffffff-0000-4000-8000-000000000000", id2, id1, id3}));

    // The file order sorts alike when loaded.
    std::string lines;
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
    std::filesystem::create_directories(runs());
    auto cache = read_runs(runs());
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error(), CommandError::make("history", "Не удалось прочитать историю."));
    EXPECT_FALSE(append_run(shell, control, make_run(id1, 100)));
    EXPECT_FALSE(control.run_cache.lock()->has_value());
}

TEST_F(JournalStorage, the_folder_deleted_meanwhile_comes_back)
{
    ASSERT_TRUE(append_run(shell, control, make_run(id1, 100)));
    std::filesystem::remove_all(runs().parent_path());
    ASSERT_TRUE(append_run(shell, control, make_run(id2, 200)));
    EXPECT_EQ(test::read_text(runs()), make_run(id2, 200).serialize_file() + "\n");
}

TEST_F(JournalStorage, numbers_load_once_and_one_bad_entry_empties_them)
{
    auto path = *numbers_path(shell);
    test::write_text(path, std::string("{\"") + id1 + "\":7,\"" + id2 + "\":12}");
    auto numbers = load_numbers(shell, control);
    EXPECT_EQ(numbers.size(), 2u);
    EXPECT_EQ(numbers[*Uuid::parse(id2)], 12u);
    // Loaded once: a later change of the file is not seen.
    test::write_text(path, "{}");
    EXPECT_EQ(load_numbers(shell, control).size(), 2u);

    for (std::string bad : {std::string("{\"x\":1}"), std::string("{\"") + id1 + "\":-1}", std::string("[1]"),
                            std::string("{\"") + id1 + "\":1,\"" + id1 + "\":2}"}) {
        HistoryControl fresh;
        test::write_text(path, bad);
        EXPECT_TRUE(load_numbers(shell, fresh).empty()) << bad;
    }
}

TEST(JournalTime, now_is_in_milliseconds)
{
    auto now = now_ms();
    EXPECT_GT(now, 1'700'000'000'000u);
    EXPECT_LT(now, 4'000'000'000'000u);
}

} // namespace
} // namespace quindal::history
