/*
 * Starts a scripted ipatool through run_ipatool and checks the command line it receives and the
 * result that comes back. A result is an error only when the tool is missing, cannot be started or
 * runs out of time; a tool that ends by itself gives a success flag and its joined output. Tests
 * set the answer for a command before the run, and the recorded calls show afterwards what was
 * started.
 */
#include <gtest/gtest.h>

#include "appstore/ipatool.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

using json::Json;
using test::IpatoolScenario;

class IpatoolRunner : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        scenario = std::make_unique<IpatoolScenario>(root() / "scenario", tools_bin());
    }
    void TearDown() override
    {
        // The scenario uses the tools directory of the temporary home, so it goes first.
        scenario.reset();
        TempHome::TearDown();
    }
    std::unique_ptr<IpatoolScenario> scenario;
};

const std::vector<std::string> auth_info = {"auth", "info"};

TEST_F(IpatoolRunner, puts_the_fixed_arguments_first_and_joins_the_streams_with_one_line_feed)
{
    scenario->answer("auth info", {{"stdout", {test::account_line("a@b.c", "7", "143469")}}, {"stderr", {"note"}}});
    auto run = ipatool::run_ipatool(auth_info);
    ASSERT_TRUE(run) << run.error().code;
    EXPECT_TRUE(run->success);
    // Two line feeds meet in the middle: the first ends the account line on standard output, the
    // second is the joint between the streams. Standard output comes first, in whatever order the
    // tool wrote.
    EXPECT_EQ(run->output, json::dump(test::account_line("a@b.c", "7", "143469")) + "\n\nnote\n");
    ASSERT_EQ(scenario->calls().size(), 1u);
    // The caller passes only "auth info"; the runner puts the format and the non-interactive flag
    // before it, so callers must not add them again.
    EXPECT_EQ(scenario->calls()[0], (std::vector<std::string>{"--format", "json", "--non-interactive", "auth", "info"}));
}

TEST_F(IpatoolRunner, a_tool_that_prints_nothing_answers_one_line_feed)
{
    scenario->answer("auth info", Json::object());
    auto run = ipatool::run_ipatool(auth_info);
    ASSERT_TRUE(run);
    // Both streams are empty and only the joint is left, so a caller cannot test for silence with
    // empty().
    EXPECT_EQ(run->output, "\n");
}

TEST_F(IpatoolRunner, keeps_the_first_bytes_of_each_stream_and_drains_the_rest)
{
    // Both streams far past what a pipe buffers, so a runner that stopped reading would hang.
    scenario->answer("auth info", {{"fillStdout", 200000}, {"fillStderr", 300000}});
    auto run = ipatool::run_ipatool(auth_info);
    ASSERT_TRUE(run) << run.error().code;
    EXPECT_TRUE(run->success);
    // Each stream is cut to stream_keep on its own, and the joint adds one byte. A flood on one
    // stream therefore cannot push out the other, and the separator sits exactly at index
    // stream_keep.
    ASSERT_EQ(run->output.size(), 2 * ipatool::stream_keep + 1);
    EXPECT_EQ(run->output[ipatool::stream_keep], '\n');
    std::string filler_start(99, '.');
    EXPECT_EQ(run->output.substr(0, 99), filler_start);
    // The kept part of standard error begins right after the joint.
    EXPECT_EQ(run->output.substr(ipatool::stream_keep + 1, 99), filler_start);
}

TEST_F(IpatoolRunner, a_non_zero_exit_is_an_answer_not_an_error)
{
    // Tools report refusals by exit status together with a JSON error line, so the output has to
    // reach the caller for the reason to be read.
    scenario->answer("auth info", {{"stdout", {test::error_line(test::keyring_not_found)}}, {"exit", 1}});
    auto run = ipatool::run_ipatool(auth_info);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->success);
    EXPECT_NE(run->output.find("keyring"), std::string::npos);
}

TEST_F(IpatoolRunner, a_tool_that_never_ends_is_stopped_with_timeout)
{
    // The tool prints something before it hangs, and the result is still an error: partial output
    // is not handed over after a timeout.
    scenario->answer("auth info", {{"stdout", {"partial"}}, {"hang", true}});
    auto run = ipatool::run_ipatool(auth_info, std::chrono::milliseconds(500));
    ASSERT_FALSE(run);
    // The text names 30 seconds although this run was given 500 ms; the message is fixed and does
    // not follow the limit passed in.
    EXPECT_EQ(run.error(), CommandError::make("timeout", "Apple не ответила за 30 секунд. Попробуйте позже."));
}

TEST_F(IpatoolRunner, without_the_tool_answers_missing_tool_and_starts_nothing)
{
    std::filesystem::remove(tools_bin() / "ipatool");
    auto run = ipatool::run_ipatool(auth_info);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().code, "missing_tool");
    EXPECT_TRUE(run.error().message.starts_with("Скачивание недоступно: ")) << run.error().message;
    // The empty call list shows that the check for the file comes before any start.
    EXPECT_TRUE(scenario->calls().empty());
}

TEST_F(IpatoolRunner, a_tool_file_that_cannot_be_started_answers_launch_failed)
{
    std::filesystem::remove(tools_bin() / "ipatool");
    test::write_text(tools_bin() / "ipatool", "not a program");
    // The file exists but has no execute permission, so it gets past the missing_tool check and
    // fails only when started, which is what tells the two codes apart.
    std::filesystem::permissions(tools_bin() / "ipatool", std::filesystem::perms::owner_read);
    auto run = ipatool::run_ipatool(auth_info);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), CommandError::make("launch_failed", "Не удалось начать скачивание."));
}

// The stand-in states what we expect of the real tool: a command line it does not know is refused.
TEST_F(IpatoolRunner, the_stand_in_refuses_command_lines_the_program_never_gives)
{
    // A valid answer for "auth info" is in place, so the first refusal below can only come from
    // the extra option and not from an unprepared command.
    scenario->answer("auth info", Json::object());
    // The runner adds --non-interactive to each of these, which is what makes the download line
    // wrong although its own arguments are well formed.
    const std::vector<std::vector<std::string>> wrong = {
        {"auth", "info", "--verbose"},                                   // an extra option
        {"list-versions", "--app-id", "12a", "--platform", "iphone"},    // not an App Store ID
        {"download", "--app-id", "1", "--platform", "iphone", "--output", "/tmp/x"}, // with --non-interactive
    };
    for (const auto& args : wrong) {
        auto run = ipatool::run_ipatool(args);
        ASSERT_TRUE(run);
        // The refusal arrives as an ordinary failed run, so a test that gives a wrong command line
        // sees a failure and not a made-up answer.
        EXPECT_FALSE(run->success);
        EXPECT_NE(run->output.find("unexpected arguments"), std::string::npos) << args[0];
    }
}

} // namespace
} // namespace quindal
