/*
 * Drives the Apple sign-in commands from begin to a final phase against a scripted ipatool, with
 * shortened timing. Tests look commands up in the command table and run them as calls. The session
 * works in the background, so tests poll its status for the next phase and send input only then.
 * An open session holds the exclusive operation flag, which can clear a little after the final
 * phase shows, so a test waits for the flag before starting another session. Timing and the
 * remembered tool dialects belong to the whole process, so the fixture resets them around each
 * test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

#include "catalog/resolved.hpp"
#include "common/busy.hpp"
#include "main/commands.hpp"
#include "signin/auth.hpp"
#include "signin/ipatool_dialect.hpp"
#include "signin/login_text.hpp"
#include "signin/timing.hpp"
#include "support/eventually.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

using json::Json;
using namespace std::chrono_literals;

using test::eventually;

// Signal 0 sends nothing and only asks whether the process exists. ESRCH is the one answer that
// means it is gone: EPERM would mean that it exists but belongs to someone else. An exited child
// that nobody has waited for still counts as existing, so this waits for the cleaning up as well.
bool process_gone(long pid)
{
    return eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; });
}

const std::string email = "jane.doe@example.com";
const std::string password = "Pa55-w0rd!";

// Holds the application state, a recording shell and the scripted tool for one test. Its helpers
// run commands by name and wait on the status they report, so tests see a session as a caller of
// the commands would.
class SignIn : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        // What was learnt about a tool outlives a test, and the next test may put a tool of
        // another dialect in its place.
        signin::forget_dialects();
        // The session's watchdog counts in these "seconds": short enough for a quick walk, long
        // enough that a tool started under a loaded machine still answers within its limit
        // (about 18 s while waiting for the tool).
        signin::Timing quick;
        // One counted second lasts 100 ms, so the 18 s limit named above is 180 counted seconds.
        quick.second = 100ms;
        quick.close_delay = 20ms;
        signin::set_timing(quick);
        scenario = std::make_unique<test::IpatoolScenario>(root() / "scenario", tools_bin());
        // The scripted tool is pointed at a file inside the temporary home, so a sign-in recorded
        // by one test is not there for the next.
        scenario->set("state", (root() / "signed-in.json").string());
    }
    void TearDown() override
    {
        // Sessions left running end before the next test reuses the process.
        auto status = call("apple_login_status");
        // The answer is dropped because the session may already be over, or may answer that it is
        // still stopping. The wait on the flag below is what counts.
        if (status) (void)call("apple_login_cancel", {{"sessionId", status->at("sessionId")}});
        // The background reader works on states, a member of this fixture, so it has to let go
        // before the fixture is destroyed and before the timing changes back.
        eventually([&] { return !states.downloads.operation_running->load(); });
        scenario.reset();
        signin::set_timing(signin::Timing{});
        TempHome::TearDown();
    }

    // Finds the command in the table and runs its row, so a wrong command name shows up as a
    // failed check and an error answer instead of a null row being used.
    Answer call(std::string_view command, Json args = Json::object())
    {
        const CommandRow* row = find_command(command);
        EXPECT_NE(row, nullptr) << command;
        if (row == nullptr) return std::unexpected(Json("no row"));
        json::Value arguments = args;
        Call call(command, arguments, app, states);
        return row->run(call);
    }
    Json status() { return *call("apple_login_status"); }
    // Polls until the phase appears. On a timeout it reports the last status seen, which tells a
    // session that ended in an error from one that is merely slow.
    bool phase_becomes(const std::string& phase)
    {
        bool reached = eventually([&] { return status().at("phase") == phase; });
        EXPECT_TRUE(reached) << "phase " << phase << " never came; status " << json::dump(status());
        return reached;
    }
    Answer input(std::uint64_t session, const std::string& value)
    {
        return call("apple_login_input", {{"sessionId", session}, {"value", value}});
    }
    // Answers the session's e-mail and password prompts as they come; false once one never came or
    // an answer was refused.
    bool give_email_and_password(std::uint64_t session)
    {
        // Waits for each prompt before answering, since input that does not fit the current step
        // is refused.
        for (const auto& [phase, value] : {std::pair{"email", email}, std::pair{"password", password}}) {
            if (!phase_becomes(phase)) return false;
            auto answered = input(session, value);
            EXPECT_TRUE(answered) << phase << ": " << (answered ? "" : json::dump(answered.error()));
            if (!answered) return false;
        }
        return true;
    }
    // Sets the state directly, under the lock that guards it, so that tests need not run the
    // preparation. The password is refused until this has been called, while the e-mail is
    // accepted before it.
    void preparation_ready()
    {
        auto& shared = *states.prepare.shared();
        std::lock_guard lock(shared.status_lock);
        shared.status.state = "ready";
    }
    // Returns 0 after a refusal, with the failure already recorded, so the caller goes on to fail
    // at its next phase check instead of reading a missing answer.
    std::uint64_t begin()
    {
        auto begun = call("apple_login_begin");
        EXPECT_TRUE(begun) << (begun ? "" : json::dump(begun.error()));
        return begun ? begun->at("sessionId").get<std::uint64_t>() : 0;
    }
    // The log has one JSON object for each start of the tool, oldest first, so back() is the
    // latest process. A log that does not exist gives an empty list.
    std::vector<long> tool_pids() const
    {
        std::vector<long> pids;
        std::ifstream log(root() / "scenario" / "ipatool-calls.jsonl");
        for (std::string line; std::getline(log, line);) pids.push_back(Json::parse(line).at("pid").get<long>());
        return pids;
    }
    static Json error(const char* code, const std::string& message) { return {{"code", code}, {"message", message}}; }

    test::RecordingShell app;
    AppStates states;
    // Held by pointer so that a test can drop the tool and build another one in a different
    // folder.
    std::unique_ptr<test::IpatoolScenario> scenario;
};

TEST_F(SignIn, a_full_sign_in_with_a_wrong_then_right_code_ends_in_success_and_names_the_account)
{
    // "codes" lists what the tool accepts: 111111 is turned down further on, and 123456 finishes
    // the sign-in.
    scenario->set("login", {{"email", email},
                            {"password", password},
                            {"codes", {"123456"}},
                            {"colour", true},
                            {"cr", true},
                            {"upper", true},
                            {"cursorQuery", true}});
    {
        std::lock_guard lock(catalog::RESOLVED_CATALOG.lock);
        // Filled beforehand so that finding it empty after the sign-in proves something.
        catalog::RESOLVED_CATALOG.memory = catalog::ResolvedMemory{"42", {}};
    }
    auto begun = call("apple_login_begin");
    ASSERT_TRUE(begun);
    EXPECT_EQ(json::dump(*begun),
              R"({"sessionId":1,"phase":"starting","message":"Подготавливаем вход…","reason":null})");
    EXPECT_TRUE(states.downloads.operation_running->load()) << "the sign-in holds the exclusive operation";
    // A second begin gets the sign-in's own code, auth_busy, and not the general "busy" that a
    // running transfer gives.
    auto again = call("apple_login_begin");
    EXPECT_EQ(again, std::unexpected(error("auth_busy", "Вход уже выполняется.")));

    ASSERT_TRUE(phase_becomes("email"));
    EXPECT_EQ(status().at("message"), "Введите адрес или номер телефона Apple Account.");
    ASSERT_TRUE(input(1, email));
    ASSERT_TRUE(phase_becomes("password"));

    // Refused while the preparation is not ready, whatever the session id.
    EXPECT_EQ(input(99, password), std::unexpected(error("login_prepare", "Файлы для входа ещё готовятся.")));
    preparation_ready();
    // The wrong session id 99 now gets a different refusal from the one above, which shows that
    // the preparation is checked before the session.
    EXPECT_EQ(input(99, password),
              std::unexpected(error("auth_input", "Проверьте введённые данные и текущий шаг входа.")));
    ASSERT_TRUE(input(1, password));
    ASSERT_TRUE(phase_becomes("code"));
    EXPECT_EQ(status().at("reason"), nullptr) << "a first code prompt has no reason";
    // Refused without ending the step: the phase stays "code", and the six digits that follow are
    // accepted.
    EXPECT_FALSE(input(1, "12345")) << "five digits";
    ASSERT_TRUE(input(1, "111111"));
    // Waits on the reason and not on the phase, because the phase is "code" both before and after
    // a wrong code.
    ASSERT_TRUE(eventually([&] { return status().at("reason") == "code_wrong"; }));
    EXPECT_EQ(status().at("phase"), "code");
    ASSERT_TRUE(input(1, "123456"));
    ASSERT_TRUE(phase_becomes("success"));
    EXPECT_EQ(status().at("message"), "Вход выполнен. Проверяем аккаунт…");
    // The success phase can show before the session has finished, so the checks on what it leaves
    // behind wait for the flag.
    ASSERT_TRUE(eventually([&] { return !states.downloads.operation_running->load(); }));
    {
        std::lock_guard lock(catalog::RESOLVED_CATALOG.lock);
        EXPECT_FALSE(catalog::RESOLVED_CATALOG.memory) << "the account may have changed: the memory is forgotten";
    }

    // One version question and one login, so the wrong code was answered within the same process.
    // Reading the account then adds a run of its own.
    EXPECT_EQ(scenario->calls(), (std::vector<std::vector<std::string>>{{"--version"}, {"auth", "login"}}));
    auto account = call("apple_account");
    ASSERT_TRUE(account) << json::dump(account.error());
    EXPECT_EQ(scenario->calls().back(),
              (std::vector<std::string>{"--format", "json", "--non-interactive", "auth", "info"}));
    EXPECT_EQ(account->at("available"), true);
    EXPECT_EQ(account->at("email"), email);
    EXPECT_EQ(call("apple_login_diagnostics"), Json("")) << "diagnostics only after an error";
}

TEST_F(SignIn, a_password_never_shows_in_output_status_diagnostics_or_the_tool_log_even_with_echo_turned_on)
{
    // With echo on, the typed password can come back in the tool's output, which is the text that
    // diagnostics are drawn from.
    scenario->set("login", {{"email", email}, {"password", password}, {"echoOn", true}, {"outcome", "apple-5000"}});
    preparation_ready();
    auto session = begin();
    ASSERT_TRUE(give_email_and_password(session));
    ASSERT_TRUE(phase_becomes("error"));
    EXPECT_EQ(status().at("message"), auth::message_password_wrong());
    EXPECT_EQ(status().at("reason"), "password_wrong");
    auto diagnostics = call("apple_login_diagnostics");
    ASSERT_TRUE(diagnostics);
    // Finding the failure line first shows that the diagnostics are not empty. Without it, the
    // missing password below would prove little.
    EXPECT_NE(diagnostics->get<std::string>().find("apple failure -5000"), std::string::npos) << *diagnostics;
    EXPECT_EQ(diagnostics->get<std::string>().find(password), std::string::npos) << *diagnostics;
    EXPECT_EQ(json::dump(status()).find(password), std::string::npos);
    // Each start of the tool is logged with its arguments, so this also shows that the password
    // was not passed on a command line.
    EXPECT_EQ(test::read_text(root() / "scenario" / "ipatool-calls.jsonl").find(password), std::string::npos);
    EXPECT_EQ(diagnostics->get<std::string>().find("jane.doe@"), std::string::npos) << "e-mail names are masked";
}

TEST_F(SignIn, failures_after_the_password_end_in_their_messages_and_exit_zero_is_success)
{
    struct Case {
        const char* outcome;
        std::string phase;
        std::string message;
        Json reason;
    };
    // Three outcomes end in an error, each with a message and reason of its own. The last ends in
    // success, where the reason is null.
    const Case cases[] = {
        {"locked", "error", auth::message_account_locked(), "account_locked"},
        {"network", "error", auth::message_no_answer(), "apple_no_answer"},
        {"limit", "error", auth::message_rate_limited(), "apple_limit"},
        {"exit0-words", "success", "Вход выполнен. Проверяем аккаунт…", nullptr},
    };
    preparation_ready();
    for (const auto& c : cases) {
        scenario->set("login", {{"email", email}, {"password", password}, {"outcome", c.outcome}});
        // The previous row's final phase may show before its session lets go, and a begin in that
        // gap would be refused.
        ASSERT_TRUE(eventually([&] { return !states.downloads.operation_running->load(); })) << c.outcome;
        auto session = begin();
        ASSERT_TRUE(give_email_and_password(session)) << c.outcome;
        ASSERT_TRUE(phase_becomes(c.phase)) << c.outcome;
        EXPECT_EQ(status().at("message"), c.message) << c.outcome;
        EXPECT_EQ(status().at("reason"), c.reason) << c.outcome;
    }
}

TEST_F(SignIn, cancel_ends_the_tool_marks_the_session_and_answers_once_the_session_has_let_go)
{
    scenario->set("login", {{"email", email}, {"password", password}, {"codes", {"123456"}}});
    preparation_ready();
    auto session = begin();
    ASSERT_TRUE(give_email_and_password(session));
    ASSERT_TRUE(phase_becomes("code"));

    // An unknown session is not an error: the answer is null, and the running session stays at its
    // code prompt.
    EXPECT_EQ(call("apple_login_cancel", {{"sessionId", session + 1}}), Json(nullptr)) << "another session";
    EXPECT_EQ(status().at("phase"), "code");
    EXPECT_EQ(call("apple_login_cancel", {{"sessionId", session}}), Json(nullptr));
    // Read once, without polling, because the cancel promises that the flag is clear by the time
    // it answers.
    EXPECT_FALSE(states.downloads.operation_running->load()) << "answered only once the reader let go";
    EXPECT_EQ(status().at("phase"), "cancelled");
    EXPECT_EQ(status().at("message"), "Вход отменён.");
    EXPECT_TRUE(process_gone(tool_pids().at(0))) << "no tool process is left";
    EXPECT_EQ(call("apple_login_cancel", {{"sessionId", session}}), Json(nullptr)) << "a final phase: nothing to do";
    EXPECT_EQ(input(session, "123456"),
              std::unexpected(error("auth_input", "Проверьте введённые данные и текущий шаг входа.")));
    // A negative id is turned down while the arguments are read, so the error is plain text naming
    // the argument, not the usual object with code and message.
    EXPECT_EQ(call("apple_login_cancel", {{"sessionId", -1}}).error().get<std::string>().find("sessionId") !=
                  std::string::npos,
              true);
}

TEST_F(SignIn, cancel_answers_auth_cancel_while_the_terminal_is_still_held_open_and_the_phase_stays_cancelled)
{
    const auto linger = root() / "linger.pid";
    // The tool leaves behind a process that keeps the terminal open and writes its own pid to this
    // file, so killing the tool alone does not end the reader's input.
    scenario->set("login", {{"email", email}, {"password", password}, {"lingerPidFile", linger.string()}});
    // One look at the flag, straight after the kill: it comes before the close delay is over
    // however loaded the machine, where a hundred looks could take longer.
    signin::Timing slow = signin::timing();
    // With a single look, no gap and a 5 s close delay, the cancel gives up long before the reader
    // can let go, so its answer has to be auth_cancel.
    slow.close_delay = 5s;
    slow.cancel_checks = 1;
    slow.cancel_gap = 0ms;
    signin::set_timing(slow);
    auto session = begin();
    ASSERT_TRUE(phase_becomes("email"));
    // Existence is not enough: the file can be there before the pid is written, and the last line
    // of the test needs the number.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(linger) && !test::read_text(linger).empty(); }));
    auto cancelled = call("apple_login_cancel", {{"sessionId", session}});
    EXPECT_EQ(cancelled, std::unexpected(error("auth_cancel",
                                               "Вход ещё останавливается. Повторите попытку через несколько секунд.")));
    // The phase is set even though the command answered with an error, so the status does not fall
    // back to a running step.
    EXPECT_EQ(status().at("phase"), "cancelled");
    // The lingering process is killed only after this wait, so the flag clears because of the
    // close delay and not because the terminal was closed.
    EXPECT_TRUE(eventually([&] { return !states.downloads.operation_running->load(); }))
        << "the reader lets go after the close delay";
    ::kill(std::stoi(test::read_text(linger)), SIGKILL);
}

TEST_F(SignIn, a_stalled_session_times_out_by_its_phase)
{
    // The limits themselves are what this test waits out: about 3.6 s for the tool, 12 s for the code.
    const signin::Timing quick = signin::timing();
    signin::Timing stalled = quick;
    // A fifth of the usual 100 ms: 180 counted seconds pass in 3.6 s and 600 in 12 s. At the
    // fixture's pace, the same waits would take 18 s and 60 s.
    stalled.second = 20ms;
    preparation_ready();
    scenario->set("login", {{"email", email}, {"password", password}, {"outcome", "hang"}});
    auto session = begin();
    ASSERT_TRUE(phase_becomes("email"));
    ASSERT_TRUE(input(session, email));
    ASSERT_TRUE(phase_becomes("password"));
    // Only the wait after the last input is timed; before it the tool's own pace counts.
    signin::set_timing(stalled);
    // This input starts the wait under test. The shorter second applies to a session that is
    // already running, so the timing could be changed after the prompts had come.
    ASSERT_TRUE(input(session, password));
    ASSERT_TRUE(phase_becomes("error"));
    EXPECT_EQ(status().at("reason"), "apple_no_answer") << "waiting after an input";
    EXPECT_EQ(status().at("message"), "Время ожидания истекло. Попробуйте войти ещё раз.");
    EXPECT_TRUE(process_gone(tool_pids().back()));

    ASSERT_TRUE(eventually([&] { return !states.downloads.operation_running->load(); }));
    scenario->set("login", {{"email", email}, {"password", password}, {"codes", {"123456"}}});
    // The usual pace returns before the next tool starts, or a slow start could run into the limit
    // before the code prompt.
    signin::set_timing(quick);
    session = begin();
    ASSERT_TRUE(give_email_and_password(session));
    ASSERT_TRUE(phase_becomes("code"));
    signin::set_timing(stalled);
    ASSERT_TRUE(phase_becomes("error"));
    // The same limit mechanism gives another reason here, because the session is waiting for the
    // user's code and not for an answer to something already sent.
    EXPECT_EQ(status().at("reason"), "login_timeout") << "waiting for the code";
}

TEST_F(SignIn, begin_is_refused_without_a_tool_and_during_a_transfer)
{
    states.downloads.transfer_active.store(true);
    EXPECT_EQ(call("apple_login_begin"), std::unexpected(error("busy", "Дождитесь завершения переноса.")));
    // Cleared before the tool is removed, so each refusal has a single cause.
    states.downloads.transfer_active.store(false);
    std::filesystem::remove(tools_bin() / "ipatool");
    auto missing = call("apple_login_begin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().at("code"), "missing_tool");
    // Only the opening is compared: the full text is pinned by the ToolMessages test.
    EXPECT_TRUE(missing.error().at("message").get<std::string>().starts_with("Вход в аккаунт недоступен: "));
    EXPECT_EQ(status().at("phase"), "idle") << "no refusal changes the record";
    EXPECT_FALSE(states.downloads.operation_running->load());
}

// Where the public tool is found: in the tools folder, or only on PATH.
struct PublicTool {
    // Also becomes the end of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    bool on_path_alone;
};

// Names the case in the test's listing instead of its bytes.
void PrintTo(const PublicTool& tool, std::ostream* out)
{
    *out << tool.name;
}

// Runs one test body for both places where the tool may be, with the fixture's state and helpers
// unchanged.
class PublicToolSignIn : public SignIn, public ::testing::WithParamInterface<PublicTool> {};

TEST_P(PublicToolSignIn, the_e_mail_starts_auth_login_with_it_the_phases_stay_ours_and_it_signs_in)
{
    // Set in the PATH case alone. It is destroyed when the test body ends, so the old PATH is back
    // before TearDown runs.
    std::optional<test::ScopedVariable> path;
    if (GetParam().on_path_alone) {
        // Regression: an "ipatool version dev" on PATH was not looked for, and then taken for neither dialect.
        scenario.reset();
        // The tools folder is searched before PATH, so a copy left there would hide the one in
        // go_bin.
        std::filesystem::remove(tools_bin() / "ipatool");
        const auto go_bin = home() / "go" / "bin";
        scenario = std::make_unique<test::IpatoolScenario>(root() / "scenario", go_bin);
        scenario->set("state", (root() / "signed-in.json").string());
        // A version without a number cannot be judged by its release, and the session must still
        // treat this tool as the public one.
        scenario->set("version", "dev");
        path.emplace("PATH", go_bin.string() + ":/usr/bin:/bin");
    }
    scenario->set("dialect", "public");
    scenario->set("login", {{"email", email}, {"password", password}, {"codes", {"123456"}}});
    preparation_ready();

    auto begun = call("apple_login_begin");
    ASSERT_TRUE(begun) << json::dump(begun.error());
    // Checked on the answer itself, without polling: the prompt comes from the session, since the
    // tool's login has not been started yet.
    EXPECT_EQ(begun->at("phase"), "email") << "the public tool asks for the e-mail first";
    EXPECT_EQ(status().at("phase"), "email");
    EXPECT_EQ(scenario->calls(), (std::vector<std::vector<std::string>>{{"--version"}})) << "no tool yet";
    auto session = begun->at("sessionId").get<std::uint64_t>();
    ASSERT_TRUE(input(session, email));
    ASSERT_TRUE(phase_becomes("password"));
    // This dialect takes the e-mail as an argument, where the other one is started as plain "auth
    // login" and gets it at a prompt. The password is in neither command line.
    EXPECT_EQ(scenario->calls().back(), (std::vector<std::string>{"auth", "login", "--email", email}));
    ASSERT_TRUE(input(session, password));
    ASSERT_TRUE(phase_becomes("code"));
    ASSERT_TRUE(input(session, "123456"));
    ASSERT_TRUE(phase_becomes("success"));
    ASSERT_TRUE(eventually([&] { return !states.downloads.operation_running->load(); }));
    auto account = call("apple_account");
    ASSERT_TRUE(account) << json::dump(account.error());
    EXPECT_EQ(account->at("email"), email);
}

// The name function turns each case's name into the end of its test name, in place of a bare
// index.
INSTANTIATE_TEST_SUITE_P(SignIn, PublicToolSignIn,
                         ::testing::Values(PublicTool{"in_the_tools_folder", false},
                                           PublicTool{"built_without_release_flags_on_path_alone", true}),
                         [](const ::testing::TestParamInfo<PublicTool>& info) { return std::string(info.param.name); });

TEST_F(SignIn, with_the_public_tool_a_wrong_code_ends_the_session_and_a_passphrase_prompt_is_a_keychain_failure)
{
    scenario->set("dialect", "public");
    preparation_ready();
    struct Case {
        Json login;
        const char* code;
        std::string message;
        Json reason;
    };
    // In the first row the wrong code ends the session with no reason, where the other dialect
    // would ask again. In the second the code is right, and it is the passphrase prompt after it
    // that makes the sign-in fail.
    const Case cases[] = {
        {{{"email", email}, {"password", password}, {"codes", {"123456"}}},
         "111111",
         auth::message_not_confirmed(),
         nullptr},
        {{{"email", email}, {"password", password}, {"codes", {"123456"}}, {"outcome", "passphrase"}},
         "123456",
         auth::message_keychain_failed(),
         "keychain_failed"},
    };
    for (const auto& c : cases) {
        scenario->set("login", c.login);
        ASSERT_TRUE(eventually([&] { return !states.downloads.operation_running->load(); }));
        auto session = begin();
        // No wait is needed: with the public tool, begin already answers in the e-mail phase.
        ASSERT_TRUE(input(session, email));
        ASSERT_TRUE(phase_becomes("password"));
        ASSERT_TRUE(input(session, password));
        ASSERT_TRUE(phase_becomes("code"));
        ASSERT_TRUE(input(session, c.code));
        ASSERT_TRUE(phase_becomes("error"));
        EXPECT_EQ(status().at("message"), c.message);
        EXPECT_EQ(status().at("reason"), c.reason);
        // The session ended in an error with no cancel, and the tool's process still has to be
        // gone.
        EXPECT_TRUE(process_gone(tool_pids().back()));
    }
}

TEST_F(SignIn, with_the_public_tool_a_cancel_before_the_e_mail_lets_go_of_the_exclusive_operation)
{
    scenario->set("dialect", "public");
    auto session = begin();
    EXPECT_EQ(status().at("phase"), "email");
    // ensure_idle would hand out a guard if it could, so a refusal shows that the flag is held
    // although no login process is running yet.
    EXPECT_FALSE(ensure_idle(states.downloads)) << "busy while the session waits for the e-mail";
    EXPECT_EQ(call("apple_login_cancel", {{"sessionId", session}}), Json(nullptr));
    EXPECT_EQ(status().at("phase"), "cancelled");
    // Polling is not needed after a cancel that answered null. The guard granted here is a
    // temporary and is released at once.
    EXPECT_TRUE(ensure_idle(states.downloads)) << "no longer busy";
}

TEST_F(SignIn, a_tool_of_neither_dialect_ends_the_session_at_once_without_a_code)
{
    scenario->set("dialect", "neither");
    // The first round tries the login and learns from its refusal. The second ends in the same
    // message without trying it.
    for (int round = 0; round < 2; ++round) {
        // First learnt from the refused "auth login", then known before anything starts.
        ASSERT_TRUE(eventually([&] { return !states.downloads.operation_running->load(); }));
        begin();
        ASSERT_TRUE(phase_becomes("error"));
        // The record has no code: its message is the unsuitable tool's, the sign-in named as refused.
        EXPECT_EQ(status().at("message"), unsuitable_ipatool("Вход в аккаунт недоступен").message);
        EXPECT_EQ(status().at("reason"), nullptr);
    }
    // Three runs for two sessions: version and login in the first, version alone in the second. A
    // fourth entry would mean that what was learnt had been forgotten.
    EXPECT_EQ(scenario->calls(),
              (std::vector<std::vector<std::string>>{{"--version"}, {"auth", "login"}, {"--version"}}));
}

TEST_F(SignIn, a_stored_sign_in_the_public_tool_cannot_unlock_without_a_passphrase_answers_the_account_status_error)
{
    scenario->set("dialect", "public");
    // Scripts the tool's reply to "auth info": an error object on standard output and exit code 1,
    // as when the stored sign-in cannot be unlocked.
    scenario->answer("auth info",
                     {{"stdout",
                       {Json{{"level", "error"},
                             {"error", "keychain passphrase is required when not running in interactive mode; use the "
                                       "\"--keychain-passphrase\" flag"},
                             {"success", false}}}},
                      {"exit", 1}});
    auto account = call("apple_account");
    ASSERT_FALSE(account);
    // The tool's own wording is not passed on as the code: the caller gets the general
    // account_status error.
    EXPECT_EQ(account.error().at("code"), "account_status");
    // Goes through the arguments of each recorded run, so a repeated attempt with the flag that
    // the tool suggests would be caught as well.
    for (const auto& args : scenario->calls())
        for (const auto& arg : args) EXPECT_EQ(arg.find("passphrase"), std::string::npos) << "never on a command line";
}

} // namespace
} // namespace quindal
