/*
 * Runs sign-in and tool preparation through the headless driver, one session for each test, and
 * checks the printed answers and the exit status. Each test sets up the scripted ipatool first,
 * because the session starts it, and then sends its commands as one script. The wait commands keep
 * the two sides in step: they repeat a query until a field has the wanted value or the limit runs
 * out. Answers are checked by index, so adding or removing a command shifts the indices after it.
 */
#include <gtest/gtest.h>

#include "support/invoke_session.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

using json::Json;
using namespace std::chrono_literals;

class InvokeSession : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        scenario = std::make_unique<test::IpatoolScenario>(root() / "scenario", tools_bin());
        // Only the path is set here and no account is written to it, so the sign-in tests have to
        // supply the account through the dialogue.
        scenario->set("state", (root() / "signed-in.json").string());
    }
    void TearDown() override
    {
        // Released while the temporary home it was built on still exists.
        scenario.reset();
        TempHome::TearDown();
    }

    // The driver's output lines and exit status for a script on its standard input.
    std::pair<std::vector<std::string>, int> drive(const std::string& script)
    {
        auto run = test::run_invoke_session({"--tools", app_dir().string(), "--session", "--time-scale", "0.01"}, script);
        EXPECT_TRUE(run.ran) << run.err;
        // Status -1 and an empty list make the caller's own checks fail too, so a driver that did
        // not start cannot pass for a short session.
        if (!run.ran) return {{}, -1};
        EXPECT_EQ(run.err, "");
        return {run.lines, run.status};
    }

    std::unique_ptr<test::IpatoolScenario> scenario;
};

const std::string email = "jane.doe@example.com";
const std::string password = "Pa55-w0rd!";

TEST_F(InvokeSession, a_failing_preparation_waits_three_times_then_fails_and_a_retry_restarts_it)
{
    // The tool both prints an error line and exits with 1; the text of the line is what later
    // appears as the reason.
    Json failing = {{"lines", {Json{{"error", "network down"}}}}, {"exit", 1}};
    // The entries are used in turn, one for each start of the tool. The first start and three
    // repeats take the four failing ones, giving "attempt":3 in the failed state, and
    // login_prepare_retry then reaches the fifth, which is ready. With one failing entry fewer,
    // the third repeat would succeed and the failed state would never come.
    scenario->set("prepare",
                  Json::array({failing, failing, failing, failing, Json{{"lines", {Json{{"ready", true}}}}}}));
    auto [lines, status] = drive("wait login_prepare_status {} state \"waiting\" 20000\n"
                                 "wait login_prepare_status {} state \"failed\" 20000\n"
                                 "login_prepare_retry\n"
                                 "wait login_prepare_status {} state \"ready\" 20000\n");
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lines.size(), 4u);
    // Only the reason is compared, because the attempt and the remaining delay depend on the
    // moment at which the poll catches the waiting state.
    EXPECT_NE(lines[0].find(R"("reason":"network down")"), std::string::npos) << lines[0];
    // The failed state is final until a retry, so the whole line can be compared: no further delay
    // is left and the last reason is kept.
    EXPECT_EQ(lines[1], R"(value {"state":"failed","done":0,"total":0,"attempt":3,"retryIn":0,"reason":"network down"})");
    EXPECT_EQ(lines[2], "value null");
    EXPECT_NE(lines[3].find(R"("state":"ready")"), std::string::npos) << lines[3];
}

TEST_F(InvokeSession, a_sign_in_with_a_wrong_code_then_the_right_one_and_a_cancelled_second_one)
{
    scenario->set("prepare", Json{{"lines", {Json{{"ready", true}}}}});
    // One code is accepted, so 111111 is refused and 123456 goes through.
    scenario->set("login", {{"email", email}, {"password", password}, {"codes", {"123456"}}});
    // Each value is sent only after the session shows the phase that asks for it. The first
    // dialogue has sessionId 1 and the one begun after the success has 2, so the cancel must name
    // 2. The cancel runs in the background, and join makes sure it has answered before the final
    // status is read.
    auto [lines, status] = drive("wait login_prepare_status {} state \"ready\" 20000\n"
                                 "apple_login_begin\n"
                                 "wait apple_login_status {} phase \"email\" 20000\n"
                                 "apple_login_input {\"sessionId\":1,\"value\":\"" +
                                 email +
                                 "\"}\n"
                                 "wait apple_login_status {} phase \"password\" 20000\n"
                                 "apple_login_input {\"sessionId\":1,\"value\":\"" +
                                 password +
                                 "\"}\n"
                                 "wait apple_login_status {} phase \"code\" 20000\n"
                                 "apple_login_input {\"sessionId\":1,\"value\":\"111111\"}\n"
                                 "wait apple_login_status {} reason \"code_wrong\" 20000\n"
                                 "apple_login_input {\"sessionId\":1,\"value\":\"123456\"}\n"
                                 "wait apple_login_status {} phase \"success\" 20000\n"
                                 "apple_account\n"
                                 "wait apple_login_begin {} phase \"starting\" 20000\n"
                                 "wait apple_login_status {} phase \"email\" 20000\n"
                                 "& apple_login_cancel {\"sessionId\":2}\n"
                                 "join\n"
                                 "apple_login_status\n");
    EXPECT_EQ(status, 0);
    // Seventeen commands give sixteen lines, since join prints none. Up to the join, the line of
    // command n is therefore lines[n - 1].
    ASSERT_EQ(lines.size(), 16u);
    // The answer to the ninth command. A wrong code leaves the same session in its code phase with
    // only the reason changed, which is why the next input can still use sessionId 1.
    EXPECT_EQ(
        lines[8],
        R"(value {"sessionId":1,"phase":"code","message":"Введите шестизначный код с доверенного устройства Apple.","reason":"code_wrong"})");
    // The twelfth command, apple_account, must show the account that has just signed in.
    EXPECT_NE(lines[11].find(R"("email":")" + email + "\""), std::string::npos) << lines[11];
    EXPECT_EQ(lines[14], "[15] value null");
    // The cancelled session can still be queried, and its reason is null because a cancel is not a
    // failure.
    EXPECT_EQ(lines[15], R"(value {"sessionId":2,"phase":"cancelled","message":"Вход отменён.","reason":null})");
    // The password was typed into the session, so no answer may repeat it; the e-mail, in
    // contrast, is expected in the account line.
    for (const auto& line : lines) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST_F(InvokeSession, with_the_public_tool_nothing_is_prepared_and_the_e_mail_goes_on_the_command_line)
{
    scenario->set("dialect", "public");
    scenario->set("login", {{"email", email}, {"password", password}, {"codes", {"123456"}}});
    // No wait stands between the begin and the e-mail, because with this tool the begin itself
    // already answers with the email phase. The later phases still need their waits, as they
    // follow the tool's own prompts.
    auto [lines, status] = drive("wait login_prepare_status {} state \"ready\" 20000\n"
                                 "apple_login_begin\n"
                                 "apple_login_input {\"sessionId\":1,\"value\":\"" +
                                 email +
                                 "\"}\n"
                                 "wait apple_login_status {} phase \"password\" 20000\n"
                                 "apple_login_input {\"sessionId\":1,\"value\":\"" +
                                 password +
                                 "\"}\n"
                                 "wait apple_login_status {} phase \"code\" 20000\n"
                                 "apple_login_input {\"sessionId\":1,\"value\":\"123456\"}\n"
                                 "wait apple_login_status {} phase \"success\" 20000\n");
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(
        lines[1],
        R"(value {"sessionId":1,"phase":"email","message":"Введите адрес или номер телефона Apple Account.","reason":null})");
    // Comparing the full list fixes the order and the number of starts. It also shows that the
    // tool is started for login with the address already known, and that neither the password nor
    // the code is among its arguments.
    auto calls = scenario->calls();
    EXPECT_EQ(calls,
              (std::vector<std::vector<std::string>>{{"prepare"}, {"auth", "login", "--email", email}}))
        << "the refusal of prepare already tells the public tool: no version probe";
}

TEST_F(InvokeSession, a_wait_that_runs_out_ends_with_status_one)
{
    // A preparation that hangs can never become ready, so the outcome does not depend on how
    // quickly the 200 limit passes.
    scenario->set("prepare", Json{{"hang", true}});
    auto [lines, status] = drive("wait login_prepare_status {} state \"ready\" 200\n");
    // The other scripts here end with 0; a wait that runs out must be visible in the exit status,
    // so that a calling script can notice it.
    EXPECT_EQ(status, 1);
    ASSERT_EQ(lines.size(), 1u);
    // The line still carries a value after the word timeout, which shows what state the wait was
    // stuck in.
    EXPECT_TRUE(lines[0].starts_with("timeout value ")) << lines[0];
}

} // namespace
} // namespace quindal
