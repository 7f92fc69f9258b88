#pragma once
// How much resident memory a reader takes. The process's own peak (`peak_resident_bytes`) only
// ever grows, so within a suite an earlier test's peak can hide a later one's; `run_in_child` runs
// the work in a forked child and reports that child's growth alone. A forked child still starts
// with every block its parent freed and kept (the allocator's free lists, AddressSanitizer's
// quarantine), and reuses them unseen: what an earlier test freed can hide the work's growth.
// `run_in_fresh_process` runs the work in the test binary started again, which holds only what the
// test itself has made.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own: empties its quarantine and gives the free memory of its heap back.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace quindal::test {

inline std::uint64_t peak_resident_bytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

struct ChildRun {
    std::string outcome;          // what `work` answered
    std::uint64_t peak_growth = 0; // how far the child's peak rose above what it held when it began
};

namespace detail {

// Everything the child writes to `from` until it closes it or `limit` passes (then it is killed),
// and the child reaped: nothing when it did not close it in time.
inline std::optional<std::string> read_to_end(int from, pid_t child, int& status,
                                              std::chrono::milliseconds limit = HANG_GUARD)
{
    std::string message;
    const auto until = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
        pollfd ready{from, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got > 0)
            message.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            ended = true;
    }
    ::close(from);
    if (!ended) ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) return std::nullopt;
    return message;
}

inline bool write_all(int to, std::string_view message)
{
    for (std::size_t sent = 0; sent < message.size();) {
        const ssize_t wrote = ::write(to, message.data() + sent, message.size() - sent);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        sent += static_cast<std::size_t>(wrote);
    }
    return true;
}

// A field of /proc/self/status given in kB ("VmRSS", "VmHWM"), in bytes.
inline std::optional<std::uint64_t> status_bytes(std::string_view field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    return std::nullopt;
}

// The started-again binary learns from these which call is its own and where its answer goes.
inline constexpr const char* fresh_label_variable = "TEZMAR_FRESH_RUN";
inline constexpr const char* fresh_answer_variable = "TEZMAR_FRESH_ANSWER_FD";

// Thrown in the fresh process once it has answered: unwinding the test body runs the test's own
// cleanup (its temporary folders, its variables), and the framework ends the test there.
struct FreshRunAnswered {};

// Gives the heap's free memory back to the system, so that the work reusing it shows in its peak.
inline void give_back_free_memory()
{
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#else
    ::malloc_trim(0);
#endif
}

inline std::optional<ChildRun> answer_fresh_run(std::string_view label, const char* wanted,
                                                const std::function<void()>& prepare,
                                                const std::function<std::string()>& work)
{
    // Once the run has answered, the test ends; a later call is never its own.
    static bool answered = false;
    if (answered || label != wanted) return ChildRun{};
    answered = true;
    const char* answer_fd = std::getenv(fresh_answer_variable);
    const int to = answer_fd != nullptr ? std::atoi(answer_fd) : -1;
    if (prepare) prepare();
    // What the test freed before the call is given back, and the peak the binary's start and the
    // preparation raised is set back to what is resident now (nothing is written when that
    // fails, and the caller gets nothing).
    give_back_free_memory();
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    const bool reset = static_cast<bool>(clear);
    const auto before = status_bytes("VmRSS");
    if (to >= 0 && reset && before) {
        const std::string outcome = work();
        const auto peak = status_bytes("VmHWM");
        if (peak) {
            const std::uint64_t growth = *peak > *before ? *peak - *before : 0;
            const std::uint64_t length = outcome.size();
            std::string message(reinterpret_cast<const char*>(&growth), sizeof growth);
            message.append(reinterpret_cast<const char*>(&length), sizeof length);
            message += outcome;
            write_all(to, message);
        }
    }
    if (to >= 0) ::close(to);
    throw FreshRunAnswered{};
}

} // namespace detail

// Runs `work` in a forked child and hands back its answer with the child's own peak growth; nothing
// when the child died, or was still running at the hang guard (then it is killed). A child starts
// with its parent's resident pages and a peak of their size, so what it adds is its own. `work`
// must not use the test framework's assertions: the child's failures are not the parent's.
inline std::optional<ChildRun> run_in_child(const std::function<std::string()>& work)
{
    int ends[2];
    if (::pipe(ends) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(ends[0]);
        const std::uint64_t before = peak_resident_bytes();
        const std::string outcome = work();
        const std::uint64_t growth = peak_resident_bytes() - before;
        std::string message(reinterpret_cast<const char*>(&growth), sizeof growth);
        message += outcome;
        if (!detail::write_all(ends[1], message)) ::_exit(2);
        ::_exit(0);
    }
    ::close(ends[1]);
    int status = 0;
    const auto message = detail::read_to_end(ends[0], child, status);
    if (!message || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || message->size() < sizeof(std::uint64_t))
        return std::nullopt;
    ChildRun run;
    std::memcpy(&run.peak_growth, message->data(), sizeof run.peak_growth);
    run.outcome = message->substr(sizeof run.peak_growth);
    return run;
}

// What AddressSanitizer does in the fresh process with a block the program frees: keeps it out of
// use a while to catch a late use (its default, which keeps it resident), or hands it out again at
// once, as a build without sanitizers does, so that what the work frees and what it keeps differ
// in its peak as they do there. Without AddressSanitizer both are the same.
enum class Quarantine { Kept, Off };

// Runs `work` in a fresh process and hands back its answer with that process's peak growth while
// `work` ran; nothing when it did not answer (it died, or was still running at the hang guard and
// was killed). The fresh process is the test binary started again for the current test alone: it
// runs the test from its start, fixture included, up to the call with this `label`, runs `work`
// there, answers and ends the test. So:
// - a test's calls each need a label of their own (a case's name, a size);
// - in the fresh process every call before its own answers an empty ChildRun at once, without
//   running its work: what the test asserts on those answers is not seen, but it must not stop the
//   test (assert the answer is there with ASSERT_TRUE, its contents with EXPECT);
// - `work` runs beside what the test made before the call, not beside what it made in this process,
//   so files and counts the test reads afterwards are those of the fresh process: have `work` put
//   what the test checks into its answer. It must not use the framework's assertions either.
// - `prepare`, when given, runs only in the fresh process, just before `work`: what only the
//   measured run needs (a large input) is made there alone, and not counted.
// What the test freed before `work` begins is given back to the system first, so `work` cannot
// reuse it unseen. The process's standard output (the framework's report) is dropped; its standard
// error is kept. Each run costs a start of the test binary. `guard` is the hang guard of the whole
// run, the binary's start and `prepare` included.
inline std::optional<ChildRun> run_in_fresh_process(std::string_view label, const std::function<void()>& prepare,
                                                    const std::function<std::string()>& work,
                                                    Quarantine quarantine = Quarantine::Kept,
                                                    std::chrono::milliseconds guard = HANG_GUARD)
{
    if (const char* wanted = std::getenv(detail::fresh_label_variable))
        return detail::answer_fresh_run(label, wanted, prepare, work);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) return std::nullopt;

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    // Any number but the write end's own, which dup2 would leave closing on exec.
    const int answer_fd = ends[1] == 3 ? 4 : 3;
    std::vector<std::string> strings{"/proc/self/exe",
                                     std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
                                     "--gtest_also_run_disabled_tests"};
    const std::size_t arguments = strings.size();
    // The framework's own settings (repeats, shuffling, a report file) stay with this process.
    std::string sanitizer_options = "ASAN_OPTIONS=";
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view entry(*variable);
        if (entry.starts_with("ASAN_OPTIONS="))
            sanitizer_options = entry;
        else if (!entry.starts_with("GTEST_"))
            strings.emplace_back(entry);
    }
    if (quarantine == Quarantine::Off) sanitizer_options += ":quarantine_size_mb=0";
    strings.push_back(sanitizer_options);
    strings.push_back(std::string(detail::fresh_label_variable) + "=" + std::string(label));
    strings.push_back(std::string(detail::fresh_answer_variable) + "=" + std::to_string(answer_fd));
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (std::size_t i = 0; i < strings.size(); ++i) (i < arguments ? argv : envp).push_back(strings[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], answer_fd);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        return std::nullopt;
    }
    int status = 0;
    const auto message = detail::read_to_end(ends[0], child, status, guard);
    // The framework ends the fresh process's test as failed once it has answered: its status says
    // nothing, the answer's own length does.
    constexpr std::size_t head = 2 * sizeof(std::uint64_t);
    if (!message || message->size() < head) return std::nullopt;
    ChildRun run;
    std::uint64_t length = 0;
    std::memcpy(&run.peak_growth, message->data(), sizeof run.peak_growth);
    std::memcpy(&length, message->data() + sizeof run.peak_growth, sizeof length);
    if (message->size() - head != length) return std::nullopt;
    run.outcome = message->substr(head);
    return run;
}

inline std::optional<ChildRun> run_in_fresh_process(std::string_view label, const std::function<std::string()>& work,
                                                    Quarantine quarantine = Quarantine::Kept)
{
    return run_in_fresh_process(label, {}, work, quarantine);
}

} // namespace quindal::test
