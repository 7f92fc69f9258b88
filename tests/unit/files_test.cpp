#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/lock.hpp"
#include "support/temp_home.hpp"

namespace quindal::platform {
namespace {

namespace fs = std::filesystem;
using test::TempHome;

class PlatformFiles : public TempHome {};

TEST_F(PlatformFiles, folders_follow_the_environment_and_fall_back_under_home)
{
    EXPECT_EQ(app_data_folder(), home() / ".local/share/app.quindal.desktop");
    EXPECT_EQ(app_local_data_folder(), home() / ".local/state/app.quindal.desktop");
    EXPECT_EQ(downloads_folder(), home() / "Downloads");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
    EXPECT_EQ(roaming_data_folder(), home() / ".local/share");
    EXPECT_EQ(local_data_folder(), home() / ".local/state");
    EXPECT_EQ(profile_folder(), home());
    EXPECT_FALSE(fs::exists(home() / ".local")) << "asking for a folder must not create it";
}

TEST_F(PlatformFiles, executable_folder_is_where_the_test_runs_from)
{
    auto folder = executable_folder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(fs::exists(*folder / "tezmar_tests"));
}

TEST_F(PlatformFiles, atomic_replace_writes_through_a_json_tmp_sibling)
{
    fs::path target = root() / "WindowState.json";
    EXPECT_EQ(temporary_sibling(target), root() / "WindowState.json.tmp");
    EXPECT_EQ(temporary_sibling(root() / "live"), root() / "live.json.tmp");
    ASSERT_TRUE(replace_file_atomically(target, "old"));
    ASSERT_TRUE(replace_file_atomically(target, "new"));
    EXPECT_EQ(test::read_text(target), "new");
    EXPECT_FALSE(fs::exists(temporary_sibling(target)));
}

TEST_F(PlatformFiles, a_failed_replace_keeps_the_old_file_and_leaves_no_temporary)
{
    fs::path target = root() / "state.json";
    test::write_text(target, "old");

    // The rename fails when the target's name is taken by a folder.
    fs::path folder_target = root() / "taken.json";
    fs::create_directories(folder_target / "inside");
    auto renamed = replace_file_atomically(folder_target, "new");
    EXPECT_FALSE(renamed.has_value());
    EXPECT_FALSE(fs::exists(temporary_sibling(folder_target)));
    EXPECT_TRUE(fs::is_directory(folder_target / "inside"));

    // The write fails part-way when the file size limit is hit (in a child, to keep the limit there).
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto written = replace_file_atomically(target, "much longer than four bytes");
        bool clean = !written.has_value() && !fs::exists(temporary_sibling(target));
        ::_exit(clean ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::read_text(target), "old");

    // Opening the temporary fails when something that is not ours sits in its place.
    fs::create_directories(temporary_sibling(target));
    EXPECT_FALSE(replace_file_atomically(target, "new").has_value());
    EXPECT_EQ(test::read_text(target), "old");
    EXPECT_TRUE(fs::is_directory(temporary_sibling(target)));
}

TEST_F(PlatformFiles, a_held_lock_is_refused_at_once_and_free_again_after_release)
{
    fs::path path = root() / ".prepare.lock";
    auto first = FileLock::try_acquire(path);
    ASSERT_TRUE(first.has_value());
    auto second = FileLock::try_acquire(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, FileLock::Failure::Held);

    // Another process is refused too.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto other = FileLock::try_acquire(path);
        ::_exit(!other.has_value() && other.error().kind == FileLock::Failure::Held ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    { auto released = std::move(*first); }
    EXPECT_TRUE(FileLock::try_acquire(path).has_value());
    EXPECT_EQ(FileLock::try_acquire(root() / "no-such-folder" / "x.lock").error().kind, FileLock::Failure::Error);
}

} // namespace
} // namespace quindal::platform
