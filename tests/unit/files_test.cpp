/*
 * Checks the file layer against a real disk: the standard folders, replacing a file in one step,
 * reading whole files with a stamp of their version, and lock files between processes. Each
 * fixture test works below a temporary home, so nothing touches the user's own files. Where a
 * second process or a process-wide limit is needed, the test forks. The child does its work,
 * reports through its exit status and leaves by _exit, so it never goes on to run the rest of the
 * test program.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>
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
    // With the variable unset the default below home applies. The relative XDG_STATE_HOME is
    // passed over as well, since the XDG rules accept absolute paths only.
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
    // The suffix .json is not doubled: WindowState.json gives WindowState.json.tmp, while a bare
    // "live" gets both endings.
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
    // A regular file cannot be renamed over a folder. The inner folder is there so the test can
    // see that the failed attempt removed nothing.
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
        // Soft and hard limit are both 4 bytes. With SIGXFSZ ignored, going past the limit makes
        // the write fail with an error instead of ending the child.
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto written = replace_file_atomically(target, "much longer than four bytes");
        // Worked out in the child and passed on as the exit status, because an expectation that
        // failed here would never reach the parent's results.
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
    // Cleaning up after the failed open must not take away a folder that the call did not create.
    EXPECT_TRUE(fs::is_directory(temporary_sibling(target)));
}

TEST_F(PlatformFiles, a_held_lock_is_refused_at_once_and_free_again_after_release)
{
    fs::path path = root() / ".prepare.lock";
    auto first = FileLock::try_acquire(path);
    ASSERT_TRUE(first.has_value());
    // Refused even within the same process. Classic POSIX record locks would grant this second
    // request, since they belong to the process and not to the open file.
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
    // The lock follows the object it was moved into. That object ended with the scope above,
    // although `first` itself is still alive.
    EXPECT_TRUE(FileLock::try_acquire(path).has_value());
    // A missing folder is reported as Error and not as Held, so a caller can tell a busy lock from
    // one that can never be taken.
    EXPECT_EQ(FileLock::try_acquire(root() / "no-such-folder" / "x.lock").error().kind, FileLock::Failure::Error);
}

TEST_F(PlatformFiles, whole_files_read_at_any_size)
{
    // Empty, one byte, then just below, at and just above 65536, and last an odd length of
    // 3145735, so that reads in blocks are tried on both sides of a boundary.
    const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 3 * 1024 * 1024 + 7};
    for (std::size_t size : sizes) {
        std::string bytes(size, '\0');
        // The pattern repeats every 26 bytes, which does not divide 65536: byte 65536 is 'q', not
        // 'a'. A block that was lost, doubled or swapped would therefore show up in the
        // comparison.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        fs::path file = root() / ("f" + std::to_string(size));
        test::write_text(file, bytes);
        auto read = read_file(file);
        ASSERT_TRUE(read.has_value()) << size;
        EXPECT_EQ(*read, bytes) << size;
        auto stamped = read_stamped_file(file);
        ASSERT_TRUE(stamped.has_value()) << size;
        EXPECT_EQ(stamped->bytes, bytes) << size;
        EXPECT_EQ(stamped->stamp, *file_stamp(file)) << size;
    }
    // A file whose length the system does not know ahead still reads whole.
    auto status = read_file("/proc/self/status");
    // Files under /proc report a length of 0, so a reader that relied on the length would return
    // nothing here.
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->find("VmRSS") != std::string::npos);
    EXPECT_EQ(read_file(root() / "missing").error().code, ENOENT);
    EXPECT_EQ(file_stamp(root() / "missing").error().code, ENOENT);
}

TEST_F(PlatformFiles, a_replaced_file_has_another_stamp)
{
    fs::path target = root() / "library.json";
    ASSERT_TRUE(replace_file_through_own_temporary(target, "same"));
    auto first = file_stamp(target);
    ASSERT_TRUE(first.has_value());
    // Content and length are the same as before, so the stamp has to tell the two versions apart
    // by something else.
    ASSERT_TRUE(replace_file_through_own_temporary(target, "same"));
    EXPECT_NE(*file_stamp(target), *first) << "same bytes, within one tick of the clock, still another version";
    EXPECT_EQ(test::read_text(target), "same");
}

TEST_F(PlatformFiles, writers_in_two_processes_each_write_through_their_own_temporary)
{
    const fs::path folder = root() / "Library";
    fs::create_directories(folder);
    fs::path target = folder / "library.json";
    // The texts differ in both letter and length, so a file mixed from two writers equals neither
    // of them.
    const std::string texts[2] = {std::string(200000, 'a'), std::string(300000, 'b')};
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
        children[k] = ::fork();
        ASSERT_GE(children[k], 0);
        if (children[k] == 0) {
            // The count becomes the exit status, which keeps only 8 bits. At most 100 saves can
            // fail, so it always fits.
            int failures = 0;
            for (int i = 0; i < 100; ++i)
                if (!replace_file_through_own_temporary(target, texts[k])) ++failures;
            ::_exit(failures);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "saves that failed";
    }
    const std::string now = test::read_text(target);
    // Which child saved last is left open. What matters is that one text is there whole.
    EXPECT_TRUE(now == texts[0] || now == texts[1]);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"library.json"}) << "no temporary stays behind";

    // A failed rename removes its own temporary.
    fs::create_directories(folder / "taken.json" / "inside");
    EXPECT_FALSE(replace_file_through_own_temporary(folder / "taken.json", "new").has_value());
    names.clear();
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"library.json", "taken.json"}));
}

TEST_F(PlatformFiles, a_waiting_lock_gives_up_at_its_limit_or_takes_the_lock_when_released)
{
    fs::path path = root() / "library.lock";
    auto held = FileLock::try_acquire(path);
    ASSERT_TRUE(held.has_value());
    auto refused = FileLock::acquire(path, std::chrono::milliseconds(20));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FileLock::Failure::Held);

    // Released by another thread while this one waits (or before it starts: either way it gets it).
    std::thread release([lock = std::move(*held)]() mutable { auto gone = std::move(lock); });
    // The minute is only an upper limit, as the wait ends once the other thread drops the lock.
    // The lock was moved into that thread, so `held` no longer keeps it.
    auto taken = FileLock::acquire(path, std::chrono::minutes(1));
    release.join();
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(FileLock::try_acquire(path).has_value()) << "the waiter holds it now";
    EXPECT_EQ(FileLock::acquire(root() / "no-such-folder" / "x.lock", std::chrono::milliseconds(1)).error().kind,
              FileLock::Failure::Error);

    // The holder's mark, read by anyone; 0 where there is none.
    EXPECT_EQ(read_lock_mark(path), 0u);
    // Eight different bytes, so a mark cut short or stored in another byte order than it is read
    // would not compare equal.
    ASSERT_TRUE(taken->write_mark(0x0102030405060708u));
    EXPECT_EQ(read_lock_mark(path), 0x0102030405060708u);
    EXPECT_EQ(read_lock_mark(root() / "missing.lock"), 0u);
}

} // namespace
} // namespace quindal::platform
