/*
 * Runs real programs, mostly small shell scripts, through run_process and checks what comes back:
 * exit status, captured output, the kind of failure, and that no child stays behind. Scripts often
 * print a pid first, which the test then reads from the captured output to see whether that
 * process has died. Interposed posix_spawn setup functions share one global with the test that
 * makes them fail. What cannot be undone inside a process, a system call filter and the kill of
 * all process groups, runs in death-test children whose exit code carries the verdict.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <spawn.h>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "platform/detached.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"
#include "platform/pty.hpp"
#include "support/eventually.hpp"

// The runner's spawn settings, wrapped so a test can make one of them fail as it would on ENOMEM;
// every other call goes through to the C library.
namespace {
// Name of the spawn call that has to fail, or null to let every wrapped call through. It is shared
// by all the wrappers and has no lock, so a test sets it just before a run and puts it back to
// null right after; a value left behind would break every later launch in this process.
const char* failing_spawn_call = nullptr;
}
// Defines a function with the C library's own name in the test program, where symbol lookup finds
// it first. RTLD_NEXT then yields the next definition, the real one, looked up once on the first
// call that passes through. The error number is returned and errno left alone, because that is how
// the posix_spawn family reports failure. Parameters and arguments come as two parenthesised
// lists, so that their commas survive the macro.
#define TEZMAR_WRAP_SPAWN_CALL(name, params, args)                                                                      \
    extern "C" int name params                                                                                          \
    {                                                                                                                   \
        if (failing_spawn_call != nullptr && std::string_view(failing_spawn_call) == #name) return ENOMEM;             \
        using Real = int(*) params;                                                                                     \
        static auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, #name));                                           \
        return real args;                                                                                               \
    }
TEZMAR_WRAP_SPAWN_CALL(posix_spawn_file_actions_init, (posix_spawn_file_actions_t * a), (a))
TEZMAR_WRAP_SPAWN_CALL(posix_spawn_file_actions_addopen,
                       (posix_spawn_file_actions_t * a, int fd, const char* path, int flags, mode_t mode),
                       (a, fd, path, flags, mode))
TEZMAR_WRAP_SPAWN_CALL(posix_spawn_file_actions_adddup2, (posix_spawn_file_actions_t * a, int fd, int to), (a, fd, to))
TEZMAR_WRAP_SPAWN_CALL(posix_spawn_file_actions_addclosefrom_np, (posix_spawn_file_actions_t * a, int from), (a, from))
TEZMAR_WRAP_SPAWN_CALL(posix_spawnattr_init, (posix_spawnattr_t * a), (a))
TEZMAR_WRAP_SPAWN_CALL(posix_spawnattr_setsigmask, (posix_spawnattr_t * a, const sigset_t* set), (a, set))
TEZMAR_WRAP_SPAWN_CALL(posix_spawnattr_setsigdefault, (posix_spawnattr_t * a, const sigset_t* set), (a, set))
TEZMAR_WRAP_SPAWN_CALL(posix_spawnattr_setpgroup, (posix_spawnattr_t * a, pid_t group), (a, group))
TEZMAR_WRAP_SPAWN_CALL(posix_spawnattr_setflags, (posix_spawnattr_t * a, short flags), (a, flags))
#undef TEZMAR_WRAP_SPAWN_CALL

namespace quindal::platform {
namespace {

using namespace std::chrono_literals;
using test::HANG_GUARD;

// The programs the tests leave running sleep this long: past every wait of the tests, so only
// what is under test ends them.
const std::string LONG_SLEEP = "sleep 600";

// The default time-out is the hang guard, so a test that does not care about time still ends, with
// a TimedOut error, if its script gets stuck.
ProcessSpec sh(std::string script, std::chrono::milliseconds timeout = HANG_GUARD)
{
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    spec.timeout = timeout;
    return spec;
}

// True once the process is gone or only a zombie that is not ours to reap.
bool process_gone(pid_t pid)
{
    // Signal 0 only asks whether the pid exists, and a zombie still counts as existing, hence the
    // second look at its state.
    return test::eventually([&] {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        // The state is the third field of stat, after the pid and the name in brackets. A name
        // with a space in it would shift the fields; sh and sleep have none. If the process
        // vanishes between the two looks, the state stays empty and a later try gets ESRCH.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string ignored, state;
        stat >> ignored >> ignored >> state;
        return state == "Z";
    });
}

// Runs a script that prints a pid first under a short time-out, the behaviour under test. A
// machine too loaded to start the script and print the pid within that time-out gets it again
// with a longer one, so the time-out always comes after the pid. `fired` is set to the earliest
// moment the answering run's time-out can have fired: its program's start plus its time-out.
std::expected<ProcessResult, ProcessError> run_timed_out_after_its_pid(const std::string& script,
                                                                       std::chrono::steady_clock::time_point* fired = nullptr)
{
    // The limits go 300 ms, 600 ms, 1200 ms and so on, each with a fresh run of the script. The
    // first limit above HANG_GUARD is the last one tried, so the loop ends even if the script
    // never prints.
    for (std::chrono::milliseconds limit = 300ms;; limit *= 2) {
        auto spec = sh(script, limit);
        std::chrono::steady_clock::time_point started;
        spec.on_started = [&] { started = std::chrono::steady_clock::now(); };
        auto result = run_process(spec);
        // The time is taken in on_started, not before run_process, so a slow launch does not
        // count. If the program never started, this is just the clock's epoch plus the limit and
        // tells nothing.
        if (fired != nullptr) *fired = started + limit;
        // Only a time-out with nothing on standard output is tried again. Success, another kind of
        // failure, or a time-out that came after some output goes back to the caller.
        if (result || result.error().kind != ProcessFailure::TimedOut || !result.error().out.empty() || limit > HANG_GUARD)
            return result;
    }
}

// Call this only when the test process should have no children at all, since it asks about any
// child and not just the last tool. With WNOHANG, waitpid gives 0 for a child still running and a
// pid for one it has just reaped, so both kinds of leftover fail the check.
void expect_no_children_left()
{
    // Cleared so that an ECHILD from an earlier call cannot satisfy the second check.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child process was left unreaped";
}

TEST(ProcessRunner, passes_arguments_verbatim_and_reports_exit_code_and_both_streams)
{
    ProcessSpec spec;
    spec.program = "/bin/sh";
    // The word after the script becomes $0, so "$@" holds just the last three arguments. printf
    // repeats its format for each of them, and the empty one shows up as a bare bar: that is why
    // the expected text ends in two bars. Had a shell seen the arguments on the way, the $(...)
    // would have been expanded.
    spec.args = {"-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b", "$(touch /tmp/never);ls", ""};
    auto result = run_process(spec);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_FALSE(result->signalled);
    EXPECT_EQ(result->out, "a b|$(touch /tmp/never);ls||");
    EXPECT_EQ(result->err, "oops\n");
    expect_no_children_left();
}

TEST(ProcessRunner, standard_input_is_empty_and_extra_environment_reaches_only_the_child)
{
    test::ScopedVariable parent_only("TEZMAR_PARENT_ONLY", "kept");
    test::ScopedVariable replaced("TEZMAR_REPLACED", "old");
    // cat comes first and copies whatever standard input holds. With an empty input it ends at
    // once and adds nothing before the echoed line; with an open one the script would hang until
    // its time-out.
    auto spec = sh("cat; echo \"$TEZMAR_PARENT_ONLY $TEZMAR_REPLACED $TEZMAR_NEW\"");
    // One name that the parent already has and one that it lacks, so both replacing and adding are
    // covered. The getenv checks below then show that the parent's own environment did not change.
    spec.extra_env = {{"TEZMAR_REPLACED", "new"}, {"TEZMAR_NEW", "1"}};
    auto result = run_process(spec);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->out, "kept new 1\n");
    EXPECT_STREQ(::getenv("TEZMAR_REPLACED"), "old");
    EXPECT_EQ(::getenv("TEZMAR_NEW"), nullptr);
}

TEST(ProcessRunner, each_stream_follows_its_own_capture_policy)
{
    struct Case {
        const char* script;
        Capture out_mode;
        std::size_t out_cap;
        Capture err_mode;
        std::size_t err_cap;
        // The stream whose cap is expected to stop the tool, or nothing when the tool should reach
        // its own end with code 0. It picks the branch in the loop below.
        std::optional<Stream> cap_passed;
        // Checked in both branches: a stopped run hands over the standard output captured so far
        // in its error. The tail below is compared only for runs that succeed.
        std::size_t out_size;
        const char* out_tail;
        const char* why;
    };
    // The sizes follow from the scripts. The last two lines of seq are six digits and a newline
    // each, so 14 bytes hold exactly those two. In the fourth case the 100000 bytes on the error
    // stream pass its cap of 65536, while standard output still reports the 6 bytes of "short\n".
    // The last case prints 5 bytes into a cap of 5 and has to succeed.
    const Case cases[] = {
        {"head -c 5000000 /dev/zero | tr '\\0' a", Capture::KeepFirst, 1000, Capture::KeepFirst, 10, std::nullopt, 1000, "a",
         "keep-first drains a flood so the tool still ends normally"},
        {"seq 1 200000", Capture::KeepLast, 14, Capture::KeepFirst, 10, std::nullopt, 14, "199999\n200000\n",
         "keep-last holds the newest bytes"},
        {"head -c 5000000 /dev/zero", Capture::FailPastCap, 4096, Capture::KeepFirst, 10, Stream::Out, 4096, "",
         "a stdout flood past its cap stops the tool"},
        {"echo short; head -c 100000 /dev/zero >&2", Capture::FailPastCap, 4096, Capture::FailPastCap, 65536, Stream::Err,
         6, "short\n", "the error stream has a cap of its own"},
        {"printf 12345", Capture::FailPastCap, 5, Capture::FailPastCap, 5, std::nullopt, 5, "12345",
         "output exactly at the cap is not past it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto spec = sh(c.script);
        spec.out = {c.out_mode, c.out_cap, {}};
        spec.err = {c.err_mode, c.err_cap, {}};
        auto started = std::chrono::steady_clock::now();
        auto result = run_process(spec);
        EXPECT_LT(std::chrono::steady_clock::now() - started, spec.timeout) << "ended before its time-out";
        if (c.cap_passed) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, ProcessFailure::CapPassed);
            EXPECT_EQ(result.error().stream, *c.cap_passed);
            EXPECT_EQ(result.error().out.size(), c.out_size);
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->exit_code, 0);
            EXPECT_EQ(result->out.size(), c.out_size);
            EXPECT_TRUE(result->out.ends_with(c.out_tail)) << result->out;
        }
        expect_no_children_left();
    }
}

TEST(ProcessRunner, a_program_past_its_resident_cap_is_stopped_and_one_under_it_runs_to_its_end)
{
    // Guards against a program building gigabytes in memory until its time-out at last ends it.
    struct Case {
        const char* script;
        bool stopped;
        const char* why;
    };
    // exec puts awk in the shell's place, so the growing memory belongs to the very process that
    // was started. The second program doubles one character 22 times, which makes 2^22 = 4194304
    // characters, the number it prints, against a cap of 64u << 20 = 67108864 bytes.
    const Case cases[] = {
        {"echo started; exec awk 'BEGIN { s = \"x\"; while (1) s = s s }'", true, "a text doubled without end"},
        {"exec awk 'BEGIN { s = \"x\"; for (i = 0; i < 22; i++) s = s s; print length(s) }'", false,
         "four megabytes stay under the cap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto spec = sh(c.script);
        spec.resident_cap = 64u << 20;
        auto started = std::chrono::steady_clock::now();
        auto result = run_process(spec);
        EXPECT_LT(std::chrono::steady_clock::now() - started, spec.timeout) << "ended before its time-out";
        if (c.stopped) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, ProcessFailure::MemoryPassed);
            // What the tool printed before it was stopped has to survive in the error, as it does
            // for a time-out or a passed cap.
            EXPECT_EQ(result.error().out, "started\n");
        } else {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->exit_code, 0);
            EXPECT_EQ(result->out, "4194304\n");
        }
        expect_no_children_left();
    }
}

TEST(ProcessRunner, chunks_arrive_while_the_tool_runs_and_cover_every_byte)
{
    std::size_t seen = 0;
    std::string first;
    // The rest comes only once the first line has been read: a go on standard input.
    auto go = make_input_pipe();
    ASSERT_TRUE(go);
    // read blocks until a newline arrives on standard input, and the callback sends that newline
    // only after the first chunk. So the first chunk cannot contain any of the zeros, and a runner
    // that held chunks back until the exit would run into its time-out here.
    auto spec = sh("echo one; read go; head -c 300000 /dev/zero");
    // The spec gets only the descriptor's number, while go keeps owning both ends, so go has to
    // live until the run is over.
    spec.stdin_fd = go->read.get();
    spec.out = {Capture::KeepLast, 16, [&](std::string_view chunk) {
                    if (first.empty()) {
                        first = std::string(chunk);
                        (void)write_all(go->write.get(), "\n");
                    }
                    seen += chunk.size();
                }};
    auto result = run_process(spec);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(first, "one\n");
    // Four bytes of "one\n" plus 300000 zeros. The callback sees all of them although the capture
    // keeps only the last 16.
    EXPECT_EQ(seen, 300004u);
    EXPECT_EQ(result->out.size(), 16u);
}

TEST(ProcessRunner, timeout_kills_the_whole_group_even_when_it_ignores_sigterm)
{
    // Guards against a slow escalation from SIGTERM to SIGKILL keeping a timed-out tool alive.
    // The runner has none: the group gets SIGKILL the moment the time-out fires.
    constexpr auto escalation = 0ms;
    // What a machine loaded far past its cores adds between the time-out and the group's end
    // (waking the runner, the kill, the reaping); well short of any escalation worth the name.
    constexpr auto load_margin = 1s;
    // The grandchild prints its pid first so the test can see it die.
    std::chrono::steady_clock::time_point fired;
    // An ignored signal stays ignored across exec, so both sleeps are deaf to SIGTERM and only
    // SIGKILL can end them. $! is the pid of the background one, which is the number read back
    // from the error's output below.
    auto result = run_timed_out_after_its_pid("trap '' TERM; (trap '' TERM; exec " + LONG_SLEEP + ") & echo $!; exec " +
                                                  LONG_SLEEP,
                                              &fired);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ProcessFailure::TimedOut);
    pid_t grandchild = std::stoi(result.error().out);
    EXPECT_TRUE(process_gone(grandchild));
    // Taken after process_gone has returned, so the span covers the grandchild's end as well as
    // the runner's answer. Since fired is the earliest possible moment, the measured span can come
    // out too long but not too short.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - fired);
    EXPECT_LT(took, escalation + load_margin) << "the group ended " << took.count() << " ms after its time-out fired";
    expect_no_children_left();
}

TEST(ProcessRunner, cancel_from_another_thread_stops_the_tool_and_its_children)
{
    std::stop_source stop;
    std::promise<void> printed;
    auto spec = sh("(exec " + LONG_SLEEP + ") & echo $!; exec " + LONG_SLEEP);
    spec.stop = stop.get_token();
    // Output may come in several chunks, and setting a promise twice throws, so told lets only the
    // first one through. It is the lambda's own state, which is why the lambda is mutable.
    spec.out.on_chunk = [&, told = false](std::string_view) mutable {
        if (!std::exchange(told, true)) printed.set_value();
    };
    // Cancelled once the tool has printed its child's pid, from another thread.
    std::jthread canceller([&, seen = printed.get_future()] {
        // The wait is bounded, so the stop is requested even if the tool prints nothing, and the
        // jthread can be joined when the test leaves its scope.
        seen.wait_for(HANG_GUARD);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto result = run_process(spec);
    EXPECT_LT(std::chrono::steady_clock::now() - started, spec.timeout) << "the cancel waited out the time-out";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ProcessFailure::Cancelled);
    EXPECT_TRUE(process_gone(std::stoi(result.error().out)));
    expect_no_children_left();
}

TEST(ProcessRunner, a_background_leftover_holding_the_pipe_does_not_keep_the_caller_waiting)
{
    // The shell exits right after the echo, but the background sleep has inherited the write end
    // of the output pipe. A runner that waited for end of file would sit there until its time-out.
    // The leftover's pid is checked below because the runner has to end it too.
    auto spec = sh("(exec " + LONG_SLEEP + ") & echo $!");
    auto started = std::chrono::steady_clock::now();
    auto result = run_process(spec);
    EXPECT_LT(std::chrono::steady_clock::now() - started, spec.timeout);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_TRUE(process_gone(std::stoi(result->out)));
    expect_no_children_left();
}

TEST(ProcessRunner, a_signal_that_ends_the_tool_is_reported_as_such)
{
    auto result = run_process(sh("kill -9 $$"));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->signalled);
    // When signalled is set, exit_code holds the signal's number, not an exit status.
    EXPECT_EQ(result->exit_code, SIGKILL);
}

TEST(ProcessRunner, programs_that_cannot_start_are_told_apart)
{
    char dir_template[] = "/tmp/tezmar-run-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    std::string not_executable = dir + "/plain";
    // The content is a valid script, so the missing execute permission is the only thing that can
    // stop it. The temporary stream closes the file at the end of this statement, before the
    // launch.
    std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";

    struct Case {
        std::string program;
        ProcessFailure kind;
        const char* why;
    } cases[] = {
        {dir + "/missing", ProcessFailure::NotFound, "no such file"},
        {dir, ProcessFailure::LaunchFailed, "a folder is no program"},
        {not_executable, ProcessFailure::LaunchFailed, "a file without execute permission"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ProcessSpec spec;
        spec.program = c.program;
        auto result = run_process(spec);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
    }
    std::filesystem::remove_all(dir);
    expect_no_children_left();
}

TEST(ProcessRunner, a_spawn_setting_that_cannot_be_made_fails_the_launch_and_starts_nothing)
{
    // Regression: the spawn settings' failures were ignored, so the tool started with our descriptors.
    const char* calls[] = {
        "posix_spawn_file_actions_init", "posix_spawn_file_actions_addopen", "posix_spawn_file_actions_adddup2",
        "posix_spawn_file_actions_addclosefrom_np", "posix_spawnattr_init", "posix_spawnattr_setsigmask",
        "posix_spawnattr_setsigdefault", "posix_spawnattr_setpgroup", "posix_spawnattr_setflags",
    };
    char marker_template[] = "/tmp/tezmar-spawn-XXXXXX";
    ASSERT_NE(::mkdtemp(marker_template), nullptr);
    const std::string marker = std::string(marker_template) + "/started";
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        // Set for this one launch only and cleared before any check, so neither the next round nor
        // a later test inherits the failure.
        failing_spawn_call = call;
        auto result = run_process(sh("touch '" + marker + "'"));
        failing_spawn_call = nullptr;
        EXPECT_FALSE(std::filesystem::exists(marker)) << "the tool ran";
        // Removed even when it should not exist, so that one wrongly started tool does not make
        // the following rounds fail as well.
        std::filesystem::remove(marker);
        expect_no_children_left();
        // Reports and goes on, so the remaining calls are still tried; error() may not be read
        // from a result that holds a value.
        if (result) {
            ADD_FAILURE() << "the launch did not fail";
            continue;
        }
        EXPECT_EQ(result.error().kind, ProcessFailure::LaunchFailed);
        EXPECT_EQ(result.error().cause.code, ENOMEM);
    }
    // The counterpart with nothing failing: it shows that the marker does appear when the tool
    // runs, without which its absence above would prove nothing.
    auto result = run_process(sh("touch '" + marker + "'"));
    EXPECT_TRUE(result.has_value());
    EXPECT_TRUE(std::filesystem::exists(marker)) << "with every setting made the tool runs";
    std::filesystem::remove_all(marker_template);
}

TEST(ProcessRunner, a_tool_that_exits_while_a_descendant_outside_its_group_holds_the_pipe_answers_its_own_status)
{
    // Regression: the caller waited for the pipe to its time-out and answered "timeout".
    char folder_template[] = "/tmp/tezmar-setsid-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::string left = std::string(folder_template) + "/left";
    // The tool waits until the descendant has left its group, so the exit's group kill misses it.
    auto spec = sh("setsid sh -c 'echo $$ > \"$0\"; exec " + LONG_SLEEP + "' '" + left + "' &\n"
                   "while [ ! -s '" + left + "' ]; do sleep 0.01; done; echo started; exit 5");
    auto started = std::chrono::steady_clock::now();
    auto result = run_process(spec);
    EXPECT_LT(std::chrono::steady_clock::now() - started, spec.timeout);
    // Stays 0 if the file cannot be read. kill with pid 0 would hit the test's own process group,
    // hence the guard before the kill.
    pid_t descendant = 0;
    std::ifstream(left) >> descendant;
    // Not ours to end: it left the group. The test cleans up after itself.
    if (descendant > 1) ::kill(descendant, SIGKILL);
    // The clean-up comes before the ASSERT, which leaves the test at once when it fails.
    std::filesystem::remove_all(folder_template);
    ASSERT_TRUE(result.has_value()) << static_cast<int>(result.error().kind);
    EXPECT_EQ(result->exit_code, 5);
    EXPECT_FALSE(result->signalled);
    EXPECT_EQ(result->out, "started\n");
    expect_no_children_left();
}

// Makes pidfd_open fail with ENOSYS in this process from now on, as a sandbox or an older kernel
// would.
bool refuse_pidfd_open()
{
    // Jump offsets count from the next instruction. System call numbers differ between
    // architectures, so the first jump skips the early allow only on x86-64. The second goes on to
    // the ENOSYS answer when the number is that of pidfd_open and otherwise skips to the final
    // allow.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // An unprivileged process may install a filter only after giving up new privileges, so the
    // order matters. The last call probes the filter: on another architecture it lets everything
    // through, and the function answers false. A filter cannot be taken off again, so call this
    // only in a process that is about to end.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0 &&
           ::syscall(SYS_pidfd_open, ::getpid(), 0) < 0 && errno == ENOSYS;
}

TEST(ProcessRunnerDeathTest, without_a_pidfd_a_tool_that_closes_its_streams_still_runs_to_its_own_exit)
{
    // Regression: without a pidfd the tool was killed once its pipes closed and reported as signal 9.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The filter stays in the child that EXPECT_EXIT starts, and the parent sees only its exit
    // code; the empty pattern accepts any message. The first tool closes both its streams and
    // lives on for 0.3 s, so closed pipes must not be taken for an exit: code 3 has to come back.
    // The second never exits by itself and has to be stopped at its 300 ms.
    EXPECT_EXIT(
        {
            if (!refuse_pidfd_open()) {
                std::fprintf(stderr, "pidfd_open cannot be refused here\n");
                std::_Exit(1);
            }
            auto result = run_process(sh("exec >&- 2>&-; sleep 0.3; exit 3"));
            bool own_exit = result && !result->signalled && result->exit_code == 3;
            if (!own_exit)
                std::fprintf(stderr, "first tool: %s %d\n", result ? (result->signalled ? "signal" : "exit") : "error",
                             result ? result->exit_code : static_cast<int>(result.error().kind));
            // Nor may the fallback wait past the time-out for a tool that never exits.
            auto started = std::chrono::steady_clock::now();
            auto stuck = run_process(sh("exec >&- 2>&-; exec " + LONG_SLEEP, 300ms));
            bool timed_out = !stuck && stuck.error().kind == ProcessFailure::TimedOut &&
                             std::chrono::steady_clock::now() - started < HANG_GUARD;
            if (!timed_out) std::fprintf(stderr, "the stuck tool was not stopped at its time-out\n");
            std::fflush(stderr);
            std::_Exit(own_exit && timed_out ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// True once no process is left in the group; a killed member may stay a zombie until its new
// parent reaps it.
bool group_gone(pid_t group)
{
    return test::eventually([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; });
}

// In a process of its own: the exit kill cannot be taken back.
[[noreturn]] void exit_kill_in_this_process()
{
    bool ok = true;
    // Notes a failure and carries on, so that the clean-up at the end is still reached. The result
    // leaves the process only as its exit code, and the messages on stderr tell which fact did not
    // hold.
    auto check = [&](bool fact, const char* what) {
        if (!fact) std::fprintf(stderr, "failed: %s\n", what);
        ok = ok && fact;
    };
    char folder_template[] = "/tmp/tezmar-exit-XXXXXX";
    check(::mkdtemp(folder_template) != nullptr, "a temporary folder");
    const std::string pid_file = std::string(folder_template) + "/detached";
    check(spawn_detached("/bin/sh", {"-c", "echo $$ > '" + pid_file + "'; exec " + LONG_SLEEP}).has_value(),
          "the detached program starts");

    std::promise<pid_t> group_seen;
    std::promise<std::expected<ProcessResult, ProcessError>> ended;
    // The tool runs on a second thread so that the kill, made from the main one, has to reach a
    // run it did not start. Its time-out is twice the guard, longer than any single wait below, so
    // that the kill and not the time-out ends it. The printed $$ is later used as a group id,
    // which relies on the tool leading its own group.
    std::thread command([&] {
        auto spec = sh("(exec " + LONG_SLEEP + ") & echo $$; exec " + LONG_SLEEP, 2 * HANG_GUARD);
        bool told = false;
        spec.out.on_chunk = [&](std::string_view chunk) {
            if (!told) group_seen.set_value(std::stoi(std::string(chunk)));
            told = true;
        };
        ended.set_value(run_process(spec));
    });
    auto seen = group_seen.get_future();
    // Without a pid there is nothing to go on with. The command thread may still be running, and
    // destroying a joinable std::thread would terminate the process, so it leaves directly.
    if (seen.wait_for(HANG_GUARD) != std::future_status::ready) {
        std::fprintf(stderr, "failed: the tool starts\n");
        std::_Exit(1);
    }
    pid_t group = seen.get();
    pid_t detached = 0;
    // A file that is missing or still empty leaves the number at 0, which means try again.
    test::eventually([&] {
        std::ifstream(pid_file) >> detached;
        return detached != 0;
    });
    check(detached > 0, "the detached program wrote its pid");

    // A program on a pseudo-terminal (the sign-in's launcher) is listed for the same kill.
    auto on_terminal = start_in_pty("/bin/sh", {"-c", "exec " + LONG_SLEEP}, {}, 24, 120);
    check(on_terminal.has_value(), "the program on a terminal starts");

    // Everything that should die or survive has to be running by now, or the checks below would
    // say nothing. No ordinary run can follow in this process, as the last check shows.
    kill_all_process_groups();
    if (on_terminal) {
        auto waited = std::async(std::launch::async, [child = on_terminal->child] { return child->wait(); });
        check(waited.wait_for(HANG_GUARD) == std::future_status::ready && waited.get() == -1,
              "the program on a terminal was killed");
    }
    auto result = ended.get_future();
    check(result.wait_for(HANG_GUARD) == std::future_status::ready, "the command thread's run ends");
    command.join();
    auto outcome = result.get();
    // A tool ended by the exit kill comes back as a normal result with its signal, while a run
    // begun afterwards gets the error Cancelled.
    check(outcome && outcome->signalled && outcome->exit_code == SIGKILL, "the tool was killed");
    check(group_gone(group), "nothing of the tool's group is left");
    // Signal 0 only asks whether the pid still exists. The test for a positive number matters here
    // and at the clean-up, since pid 0 would mean this process's own group.
    check(detached > 0 && ::kill(detached, 0) == 0, "the detached program still runs");
    auto later = run_process(sh("exit 0"));
    check(!later && later.error().kind == ProcessFailure::Cancelled, "no tool starts after the exit kill");

    if (detached > 0) ::kill(detached, SIGKILL);
    std::filesystem::remove_all(folder_template);
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

TEST(ProcessRunnerDeathTest, the_exit_kill_ends_the_tools_of_every_thread_and_leaves_detached_programs_running)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test program afresh for the child, so the threads made there
    // do not depend on a fork of a process that may already have some.
    EXPECT_EXIT(exit_kill_in_this_process(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quindal::platform
