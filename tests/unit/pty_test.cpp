/*
 * Runs real programs on a pseudo-terminal, and one on plain pipes, and checks what they print and
 * how they end. A terminal test starts a shell script, collects output from the master side up to
 * a marker or the end, and compares it with what the script should have seen. Markers also set the
 * order: a test types or changes the terminal only after the script has printed that it is ready
 * for it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "support/eventually.hpp"

namespace quindal::platform {
namespace {

using namespace std::chrono_literals;

// The fixed environment and the size of 24 rows by 120 columns are what the first test expects to
// read back as `env:dumb:1` and `24 120`.
PtySession start_sh(const std::string& script)
{
    auto started = start_in_pty("/bin/sh", {"-c", script}, {{"TERM", "dumb"}, {"NO_COLOR", "1"}}, 24, 120);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().error.text());
    return std::move(*started);
}

// Everything the terminal shows until the program's side is closed (or 10 s pass).
std::string read_until(int master, std::string_view stop_at = {})
{
    std::string out;
    char buffer[512];
    auto deadline = std::chrono::steady_clock::now() + test::HANG_GUARD;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watched{master, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop look at the deadline again even when the
        // program prints nothing.
        if (::poll(&watched, 1, 100) <= 0) continue;
        ssize_t got = ::read(master, buffer, sizeof buffer);
        // A negative result is a usual end here: on Linux, reading the master fails with EIO once
        // the last descriptor of the other side is closed.
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
        // The search covers the whole text so far, so a marker split between two reads is still
        // found.
        if (!stop_at.empty() && out.find(stop_at) != std::string::npos) break;
    }
    return out;
}

std::size_t count(const std::string& text, std::string_view word)
{
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

TEST(Pty, the_program_leads_its_own_session_on_a_24_by_120_terminal_without_echo_or_other_descriptors)
{
    // A descriptor this process leaves open across exec must still not reach the program.
    int leaked = ::dup(1);
    // A result of 0 to 2 would be hidden among the standard descriptors, and -1 would mean there
    // is nothing to leak.
    ASSERT_GE(leaked, 3);
    // In /proc/PID/stat the sixth field is the session and the seventh the controlling terminal,
    // hence the five skipped names before `sid`.
    auto session = start_sh(
        "test -t 0 && test -t 1 && test -t 2 && echo on-a-tty; "
        "read _ _ _ _ _ sid tty _ < /proc/$$/stat; [ \"$sid\" = \"$$\" ] && [ \"$tty\" != 0 ] && echo leader; "
        "stty size; stty -a | tr ' ' '\\n' | grep -x -e -echo -e -echoe -e -echok -e -echonl | tr '\\n' ' '; echo; "
        "echo \"env:$TERM:$NO_COLOR\"; "
        // The shell reads its own table: a pipeline's `ls` would list the pipe the shell holds
        // while it starts the pipeline's other side. The glob's own directory descriptor is
        // closed by the time the loop looks at its entries.
        "for fd in /proc/$$/fd/*; do [ -h \"$fd\" ] && printf '%s ' \"${fd##*/}\"; done; echo; exit 7");
    std::string out = read_until(session.master.get());
    ::close(leaked);
    EXPECT_NE(out.find("on-a-tty"), std::string::npos) << out;
    EXPECT_NE(out.find("leader"), std::string::npos) << out;
    EXPECT_NE(out.find("24 120"), std::string::npos) << out;
    EXPECT_NE(out.find("-echo -echoe -echok -echonl"), std::string::npos) << out;
    EXPECT_NE(out.find("env:dumb:1"), std::string::npos) << out;
    // A fourth descriptor would stand between the `2 ` and the line end, which the terminal writes
    // as CR LF.
    EXPECT_NE(out.find("0 1 2 \r\n"), std::string::npos) << "only the terminal is inherited: " << out;
    EXPECT_EQ(session.child->wait(), 7);
}

TEST(Pty, typed_text_is_not_echoed_even_when_the_program_turned_echo_on)
{
    auto session = start_sh("read a; echo \"first:$a\"; stty echo; echo ready; read b; echo \"second:$b\"");
    ASSERT_TRUE(write_all(session.master.get(), "alpha\r"));
    // Once `ready` is shown, `stty echo` has already run, so the next call has something to turn
    // off.
    std::string out = read_until(session.master.get(), "ready");
    auto turned_off = ensure_no_echo(session.master.get());
    ASSERT_TRUE(turned_off);
    EXPECT_TRUE(*turned_off) << "the program had turned echo on";
    ASSERT_TRUE(write_all(session.master.get(), "bravo\r"));
    out += read_until(session.master.get());
    // The one occurrence is the script's own `first:` line; an echo by the terminal would make it
    // two.
    EXPECT_EQ(count(out, "alpha"), 1u) << out;
    EXPECT_EQ(count(out, "bravo"), 1u) << out;
    EXPECT_NE(out.find("second:bravo"), std::string::npos) << out;
    EXPECT_EQ(session.child->wait(), 0);
    auto again = ensure_no_echo(session.master.get());
    EXPECT_FALSE(again && *again) << "nothing to clear on a quiet terminal";
}

TEST(Pty, a_kill_ends_the_program_and_what_it_started_and_the_output_ends)
{
    auto session = start_sh("sleep 300 & echo \"bg:$!\"; sleep 300");
    // Stopping at the line end makes sure that the process number has arrived with all its digits.
    std::string out = read_until(session.master.get(), "\r\n");
    auto at = out.find("bg:");
    ASSERT_NE(at, std::string::npos) << out;
    pid_t background = std::stoi(out.substr(at + 3));
    session.child->kill();
    EXPECT_EQ(session.child->wait(), -1);
    read_until(session.master.get());
    // Signal 0 only asks whether the process exists. A dead child still counts until it is reaped,
    // so the check is repeated.
    EXPECT_TRUE(test::eventually([&] { return ::kill(background, 0) != 0 && errno == ESRCH; })) << "the program's background child outlived it";
    session.child->kill(); // after the reap: must not signal anyone
}

TEST(Pty, a_program_that_cannot_start_is_told_apart_from_the_terminal)
{
    auto started = start_in_pty("/nonexistent/tool", {}, {}, 24, 120);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().stage, PtyStartError::Stage::Start);
}

TEST(ProcessRunner, a_kept_open_standard_input_reaches_the_child_until_its_owner_closes_it)
{
    auto pipe = make_input_pipe();
    ASSERT_TRUE(pipe);
    ProcessSpec spec;
    spec.program = "/bin/cat";
    spec.stdin_fd = pipe->read.get();
    spec.timeout = test::HANG_GUARD;
    // run_process returns only after `cat` sees the end of its input, so the writing and closing
    // must happen on another thread.
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        (void)write_all(pipe->write.get(), "late words");
        pipe->write.reset();
    });
    auto result = run_process(spec);
    // The join comes before the assertion because a failed ASSERT returns at once, and destroying
    // a joinable thread ends the whole test program.
    writer.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "late words");
}

} // namespace
} // namespace quindal::platform
