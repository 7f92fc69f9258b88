/*
 * Runs scripted device tools as child processes and checks what the runner hands back for each way
 * a run can end. A test first puts tools in place with tools(), then sets their behaviour with
 * scenario(), and only then runs one; the result is either raw output or an error with a code and
 * a Russian message. calls() reads back the arguments the tools logged. Tests that cut a run short
 * also check that no child process remains. The last test stands apart and feeds plain strings to
 * is_udid_text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/wait.h>
#include <thread>

#include "device_fixture.hpp"
#include "devices/device_tools.hpp"
#include "support/resident_cap.hpp"

namespace quindal {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::DeviceFakes;
using test::write_text;

// The text is fixed: it names 30 seconds also for a run that was given a shorter limit.
constexpr const char* TIMEOUT_MESSAGE = "iPhone не ответил за 30 секунд. Проверьте подключение и попробуйте снова.";

void expect_no_children_left()
{
    // Cleared first, so that an ECHILD left by an earlier call cannot satisfy the check below.
    errno = 0;
    // With WNOHANG, waitpid gives 0 while a child still runs and a process id for one that ended
    // unreaped. Only -1 with ECHILD means there is no child at all, so a running tool and a zombie
    // both fail here.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a tool process was left behind";
}

class DeviceToolRunner : public DeviceFakes {};

TEST_F(DeviceToolRunner, missing_tool_is_refused_and_nothing_starts)
{
    // No tools() call comes before this, so the name has nothing to resolve to. The empty call log
    // then shows that the refusal came before any start.
    auto out = run_device_tool_by_name("idevice_id", {"-l"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), CommandError::make("missing_tool",
                                              "Не найден инструмент подключения. Проверьте зависимости в настройках."));
    EXPECT_TRUE(calls().empty());
}

TEST_F(DeviceToolRunner, arguments_reach_the_tool_verbatim_and_its_output_comes_back_raw)
{
    tools({"idevice_id", "ideviceinfo"});
    // The carriage return, the leading spaces and the final newline would each be changed by
    // trimming or by converting line ends.
    scenario({{"idevice_id", {{"stdout", "a\r\n  raw\n"}}}});
    auto out = run_device_tool_by_name("idevice_id", {"-l"});
    ASSERT_TRUE(out) << out.error().code;
    EXPECT_EQ(*out, "a\r\n  raw\n");
    // The stand-in refuses what it does not know, so the vector must arrive exactly.
    auto refused = run_device_tool_by_name("idevice_id", {"-l", "extra"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "device_unavailable");
    auto logged = calls();
    // The refused run is logged too, so the extra argument reached the tool and the refusal was
    // the tool's own.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0]["args"], Json::array({"-l"}));
    EXPECT_EQ(logged[1]["args"], Json::array({"-l", "extra"}));
}

TEST_F(DeviceToolRunner, runs_end_by_exit_status_and_caps)
{
    tools({"idevice_id"});
    struct Case {
        Json behaviour;
        std::string code; // empty: success
        std::size_t out_size;
        const char* why;
    };
    // The sizes sit on both sides of each cap: 16'777'216 bytes is 16 MiB and 65'536 is 64 KiB.
    // The exact size passes and one byte more fails.
    const Case cases[] = {
        {{{"stdout", ""}}, "", 0, "an empty answer with status 0 is a success"},
        {{{"stdout", ""}, {"stdoutBytes", 16'777'216}}, "", 16'777'216, "exactly the output cap is kept whole"},
        {{{"stdout", ""}, {"stdoutBytes", 16'777'217}}, "response_too_large", 0, "one byte past the output cap"},
        {{{"stdout", ""}, {"stderrBytes", 65'536}}, "", 0, "exactly the error cap is read and dropped"},
        {{{"stdout", ""}, {"stderrBytes", 65'537}}, "response_too_large", 0,
         "one byte past the error cap fails even with status 0"},
        {{{"stdout", "0123456789abcdef0123456789abcdef01234567\n"}, {"exit", 1}}, "device_unavailable", 0,
         "a failing status loses valid output"},
        {{{"stdout", ""}, {"stderrBytes", 70'000}, {"exit", 1}}, "response_too_large", 0,
         "the caps are judged before the exit status"},
        {{{"flood", "stdout"}}, "response_too_large", 0, "a flooding tool is stopped at the cap, not left to stall"},
        {{{"flood", "stderr"}}, "response_too_large", 0, "the same for standard error"},
        {{{"stdout", "late"}, {"closeOutputs", true}, {"sleepMs", 300}}, "", 4,
         "a tool that closes its streams is judged when it exits"},
    };
    for (const auto& c : cases) {
        scenario({{"idevice_id", c.behaviour}});
        auto out = run_device_tool_by_name("idevice_id", {"-l"});
        if (c.code.empty()) {
            ASSERT_TRUE(out) << c.why << ": " << out.error().code;
            // For the tool that closes its streams early this is the 4 bytes of "late": end of
            // output must not be taken for the end of the process, which comes 300 ms later.
            EXPECT_EQ(out->size(), c.out_size) << c.why;
        } else {
            ASSERT_FALSE(out) << c.why;
            EXPECT_EQ(out.error().code, c.code) << c.why;
        }
        // Checked for each row, because a run stopped at a cap has to be reaped just like one that
        // ended by itself.
        expect_no_children_left();
    }
}

TEST_F(DeviceToolRunner, every_failure_carries_its_russian_message)
{
    tools({"idevice_id"});
    scenario({{"idevice_id", {{"stderr", "secret detail"}, {"exit", 3}}}});
    auto failed = run_device_tool_by_name("idevice_id", {"-l"});
    ASSERT_FALSE(failed);
    // The comparison uses the full expected message, so tool text such as "secret detail" must not
    // be added to it.
    EXPECT_EQ(failed.error(), CommandError::make("device_unavailable",
                                                 "Нет доступа к iPhone. Проверьте кабель, разблокируйте "
                                                 "телефон и подтвердите «Доверять». Служба usbmuxd должна "
                                                 "быть запущена."));

    scenario({{"idevice_id", {{"flood", "stdout"}}}});
    auto large = run_device_tool_by_name("idevice_id", {"-l"});
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), CommandError::make("response_too_large", "Устройство вернуло слишком большой ответ."));
}

TEST_F(DeviceToolRunner, a_tool_past_the_resident_cap_is_ended_as_too_large_an_answer)
{
    // Guards against a device tool parsing a huge answer taking the machine's memory: only the
    // app-list child was held to the cap, each other call ran unbounded.
    tools({"idevice_id"});
    // 128 << 20 is 134'217'728 bytes, or 128 MiB. The object stays in scope for the whole loop
    // because every row counts on the lowered cap.
    const test::LoweredResidentCap cap(std::size_t{128} << 20);
    struct Case {
        Json behaviour;
        std::string code; // empty: success
        const char* why;
    } cases[] = {
        {{{"residentMiB", cap.swell_mib()}, {"hang", true}}, "response_too_large", "swells past the cap and would wait on"},
        {{{"stdout", "udid\n"}, {"residentMiB", cap.swell_mib()}, {"hang", true}}, "response_too_large",
         "swells after printing a little"},
        {{{"stdout", "udid\n"}}, "", "under the cap: runs to its end"},
    };
    // The swelling rows also hang, so they can end only by being stopped. Getting
    // response_too_large and not timeout tells which limit did it.
    for (const auto& c : cases) {
        scenario({{"idevice_id", c.behaviour}});
        auto out = run_device_tool_by_name("idevice_id", {"-l"});
        if (c.code.empty()) {
            ASSERT_TRUE(out) << c.why << ": " << out.error().code;
            EXPECT_EQ(*out, "udid\n") << c.why;
        } else {
            ASSERT_FALSE(out) << c.why;
            EXPECT_EQ(out.error(), CommandError::make("response_too_large", "Устройство вернуло слишком большой ответ."))
                << c.why;
        }
        expect_no_children_left();
    }
}

TEST_F(DeviceToolRunner, a_hanging_tool_times_out_and_is_gone_afterwards)
{
    tools({"idevice_id"});
    scenario({{"idevice_id", {{"stdout", "x"}, {"hang", true}}}});
    // 300 ms replaces the default limit to keep the test short, and the empty stop token can never
    // ask for a stop. The "x" already printed does not turn the timeout into a success.
    auto out = run_device_tool_by_name("idevice_id", {"-l"}, DeviceToolLimits{300ms, {}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), CommandError::make("timeout", TIMEOUT_MESSAGE));
    expect_no_children_left();
}

TEST_F(DeviceToolRunner, a_caller_letting_go_leaves_no_tool_behind)
{
    tools({"idevice_id"});
    scenario({{"idevice_id", {{"hang", true}}}});
    // Declared before the thread that refers to it: the jthread is destroyed first and joins, so
    // the reference stays valid.
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    // The default time limit is kept, so the stop request is what should end this run. It is
    // reported with the same code as running out of time.
    auto out = run_device_tool_by_name("idevice_id", {"-l"}, DeviceToolLimits{DEVICE_TOOL_TIMEOUT, stop.get_token()});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "timeout");
    expect_no_children_left();
}

TEST_F(DeviceToolRunner, a_program_that_cannot_start_is_launch_failed)
{
    // The file exists under the tool's name, so the lookup succeeds and the failure comes from the
    // launch, unlike missing_tool.
    write_text(tools_bin() / "idevice_id", "not a program");
    auto by_name = run_device_tool_by_name("idevice_id", {"-l"});
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error(), CommandError::make("launch_failed", "Не удалось запустить инструмент подключения."));

    // A run by path has no name to look up, so a path that does not exist also counts as a failed
    // launch.
    auto by_path = run_device_tool(root() / "nowhere" / "tool", {});
    ASSERT_FALSE(by_path);
    EXPECT_EQ(by_path.error().code, "launch_failed");
}

TEST(UdidText, accepts_only_25_or_40_hex_digits_and_dashes)
{
    struct Case {
        std::string text;
        bool ok;
        const char* why;
    };
    // The 25-character form is 8 digits, a dash and 16 digits. The rows with "g", "/" and the
    // two-byte character are all exactly 40 bytes long, so their length is right and only the
    // check of the characters can refuse them.
    const Case cases[] = {
        {std::string(40, 'a'), true, "40 lower-case digits"},
        {"00008030-001A2B3C4D5E6F70", true, "25 characters with a dash, upper case"},
        {std::string(39, 'a'), false, "one short"},
        {std::string(41, 'a'), false, "one long"},
        {std::string(39, 'a') + "g", false, "a letter past f"},
        {std::string(24, '0'), false, "24 characters"},
        {std::string(38, 'a') + "\xc3\xa9", false, "a non-ASCII character that makes 40 bytes"},
        {std::string(39, 'a') + "/", false, "a path separator"},
        {"", false, "empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(is_udid_text(c.text), c.ok) << c.why;
}

} // namespace
} // namespace quindal
