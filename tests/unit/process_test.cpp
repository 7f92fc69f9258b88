#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>

#include "platform/process.hpp"

namespace quindal::platform {
namespace {

using namespace std::chrono_literals;

ProcessSpec sh(std::string script, std::chrono::milliseconds timeout = 10s)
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
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string ignored, state;
        stat >> ignored >> ignored >> state;
        if (state == "Z") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void expect_no_children_left()
{
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child process was left unreaped";
}

TEST(ProcessRunner, passes_arguments_verbatim_and_reports_exit_code_and_both_streams)
{
    ProcessSpec spec;
    spec.program = "/bin/sh";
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
    ::setenv("TEZMAR_PARENT_ONLY", "kept", 1);
    ::setenv("TEZMAR_REPLACED", "old", 1);
    auto spec = sh("cat; echo \"$TEZMAR_PARENT_ONLY $TEZMAR_REPLACED $TEZMAR_NEW\"");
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
        std::optional<Stream> cap_passed;
        std::size_t out_size;
        const char* out_tail;
        const char* why;
    };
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
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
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

TEST(ProcessRunner, chunks_arrive_while_the_tool_runs_and_cover_every_byte)
{
    std::size_t seen = 0;
    std::string first;
    auto spec = sh("echo one; sleep 0.2; head -c 300000 /dev/zero");
    spec.out = {Capture::KeepLast, 16, [&](std::string_view chunk) {
                    if (first.empty()) first = std::string(chunk);
                    seen += chunk.size();
                }};
    auto result = run_process(spec);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(first, "one\n");
    EXPECT_EQ(seen, 300004u);
    EXPECT_EQ(result->out.size(), 16u);
}

TEST(ProcessRunner, timeout_kills_the_whole_group_even_when_it_ignores_sigterm)
{
    // The grandchild prints its pid first so the test can see it die.
    auto spec = sh("trap '' TERM; (trap '' TERM; exec sleep 60) & echo $!; exec sleep 60", 300ms);
    auto started = std::chrono::steady_clock::now();
    auto result = run_process(spec);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ProcessFailure::TimedOut);
    pid_t grandchild = std::stoi(result.error().out);
    EXPECT_TRUE(process_gone(grandchild));
    expect_no_children_left();
}

TEST(ProcessRunner, cancel_from_another_thread_stops_the_tool_and_its_children)
{
    std::stop_source stop;
    auto spec = sh("(exec sleep 60) & echo $!; exec sleep 60", 30s);
    spec.stop = stop.get_token();
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto result = run_process(spec);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ProcessFailure::Cancelled);
    EXPECT_TRUE(process_gone(std::stoi(result.error().out)));
    expect_no_children_left();
}

TEST(ProcessRunner, a_background_leftover_holding_the_pipe_does_not_keep_the_caller_waiting)
{
    auto spec = sh("(exec sleep 60) & echo $!", 20s);
    auto started = std::chrono::steady_clock::now();
    auto result = run_process(spec);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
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
    EXPECT_EQ(result->exit_code, SIGKILL);
}

TEST(ProcessRunner, programs_that_cannot_start_are_told_apart)
{
    char dir_template[] = "/tmp/tezmar-run-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    std::string not_executable = dir + "/plain";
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

} // namespace
} // namespace quindal::platform
