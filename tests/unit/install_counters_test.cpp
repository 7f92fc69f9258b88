/*
 * Checks the installation counters, a table from App Store id to count that is kept as a JSON
 * object in a file. The tests bump and read counts through the two public operations and compare
 * the raw file text as well as the results, so a change in formatting fails here too. The failures
 * tested must leave the stored file as it was. Error messages are compared with their Russian
 * wording, so rewording one means changing it here as well.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include "install/counters.hpp"
#include "platform/files.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstallCounters : public test::TempHome {
protected:
    // Dereferences the path without a check, so it relies on the recording shell being able to
    // supply one.
    fs::path file() { return *counts_path(shell); }
    test::RecordingShell shell;
};

TEST_F(InstallCounters, no_file_answers_an_empty_table_and_the_first_bump_writes_one)
{
    EXPECT_EQ(installation_counts(shell), InstallCounts{});
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_TRUE(bump_installation_count(shell, "284882215"));
    // The exact layout is part of the check: two spaces of indent and no newline at the end.
    EXPECT_EQ(test::read_text(file()), "{\n  \"284882215\": 1\n}");
    EXPECT_EQ(installation_counts(shell), (InstallCounts{{"284882215", 1}}));
}

TEST_F(InstallCounters, bumps_add_up_and_keys_are_written_in_byte_order)
{
    ASSERT_TRUE(bump_installation_count(shell, "999999999"));
    ASSERT_TRUE(bump_installation_count(shell, "1000000000"));
    ASSERT_TRUE(bump_installation_count(shell, "999999999"));
    // Byte order compares "1" with "9" and puts 1000000000 first. Numeric order and the order of
    // the bumps would both give the opposite, so this text rules them out.
    EXPECT_EQ(test::read_text(file()), "{\n  \"1000000000\": 1,\n  \"999999999\": 2\n}");
    // After a successful save the temporary must be gone.
    EXPECT_FALSE(fs::exists(platform::temporary_sibling(file())));
    EXPECT_EQ(format_installation_counts({}), "{}");
}

TEST_F(InstallCounters, a_bad_app_store_id_is_refused_and_the_file_untouched)
{
    // The long number is 2^64, one more than an unsigned 64-bit value can hold; the largest that
    // fits, one less, is accepted below.
    const char* ids[] = {"0", "007", "12a", "", "18446744073709551616", "-1", "+5"};
    for (const char* id : ids) {
        EXPECT_EQ(bump_installation_count(shell, id).error(), "Некорректный App Store ID для счётчика установок")
            << id;
        EXPECT_FALSE(fs::exists(file())) << id;
    }
    EXPECT_TRUE(is_counter_key("18446744073709551615"));
}

TEST_F(InstallCounters, a_damaged_file_is_reported_and_never_rewritten)
{
    // For a bad key the prefix is the whole fixed message. The others end in a colon and a space,
    // after which the details of the failure may follow.
    struct Case {
        const char* content;
        const char* prefix;
        const char* why;
    } cases[] = {
        {R"({"0123": 1})", "Некорректный App Store ID для счётчика установок", "a key with a leading zero"},
        {R"({"5": 1.5})", "Не удалось прочитать счётчики установок: ", "a count with a fraction"},
        {R"({"5": -1})", "Не удалось прочитать счётчики установок: ", "a negative count"},
        {R"({"5": 1)", "Не удалось прочитать счётчики установок: ", "invalid JSON"},
        {R"({"5": 1} x)", "Не удалось прочитать счётчики установок: ", "text after the object"},
        {R"([1])", "Не удалось прочитать счётчики установок: ", "not an object"},
    };
    for (const Case& c : cases) {
        fs::create_directories(file().parent_path());
        test::write_text(file(), c.content);
        // The id "5" is valid in itself, so the error has to come from the file's content.
        auto bumped = bump_installation_count(shell, "5");
        ASSERT_FALSE(bumped) << c.why;
        EXPECT_TRUE(bumped.error().starts_with(c.prefix)) << c.why << ": " << bumped.error();
        EXPECT_GT(bumped.error().size(), std::string_view(c.prefix).size() - 1) << c.why;
        // Reading must report the damage in the same words as bumping, not pass it off as an empty
        // table.
        EXPECT_EQ(installation_counts(shell).error(), bumped.error()) << c.why;
        EXPECT_EQ(test::read_text(file()), c.content) << c.why;
    }
}

TEST_F(InstallCounters, the_largest_count_is_not_increased)
{
    fs::create_directories(file().parent_path());
    // The count is 2^64 - 1, where adding one to an unsigned 64-bit value would wrap round to 0.
    const std::string full = "{\n  \"7\": 18446744073709551615\n}";
    test::write_text(file(), full);
    EXPECT_EQ(bump_installation_count(shell, "7").error(), "Переполнение счётчика установок");
    EXPECT_EQ(test::read_text(file()), full);
}

TEST_F(InstallCounters, a_leftover_temporary_is_overwritten_and_a_failed_save_keeps_the_file)
{
    fs::create_directories(file().parent_path());
    test::write_text(platform::temporary_sibling(file()), "half a save");
    ASSERT_TRUE(bump_installation_count(shell, "3"));
    EXPECT_EQ(test::read_text(file()), "{\n  \"3\": 1\n}");

    // A folder in the temporary's place makes the save fail.
    fs::create_directories(platform::temporary_sibling(file()) / "x");
    auto failed = bump_installation_count(shell, "3");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Не удалось сохранить счётчики установок: ")) << failed.error();
    // The count is still 1: a save that fails on the temporary must not have touched the real
    // file.
    EXPECT_EQ(test::read_text(file()), "{\n  \"3\": 1\n}");
}

TEST_F(InstallCounters, another_program_holding_the_lock_makes_both_operations_busy)
{
    // This bump also leaves the lock file behind, which the open below needs because it does not
    // pass O_CREAT.
    ASSERT_TRUE(bump_installation_count(shell, "3"));
    int fd = ::open((file().parent_path() / "installation-counts.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to the open file description, so holding it through a separate open
    // blocks the code under test even within one process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // The short wait keeps the test quick, as the lock is not released while these two calls run.
    EXPECT_EQ(bump_installation_count(shell, "3", 100ms).error(), "Счётчики установок заняты");
    EXPECT_EQ(installation_counts(shell, 100ms).error(), "Счётчики установок заняты");
    ::close(fd);
    ASSERT_TRUE(bump_installation_count(shell, "3", 100ms));
    // One bump before the lock and one after it make 2, so the refused bump in between was not
    // counted.
    EXPECT_EQ(installation_counts(shell), (InstallCounts{{"3", 2}}));
}

} // namespace
} // namespace quindal::install
