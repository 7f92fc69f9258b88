/*
 * Drives the account commands through their rows in the command table, while a scripted ipatool in
 * a temporary home plays the tool. A test first sets what the tool answers to a subcommand such as
 * "auth info", then runs a command by name and compares its JSON answer or error, and in places
 * the command lines the tool received. Commands read the fixture's states, so a test prepares a
 * download record or a transfer there before the call. The two last tests skip the table and hand
 * the same states to check_account_unchanged.
 */
#include <gtest/gtest.h>

#include "appstore/apple_account.hpp"
#include "common/apple_id.hpp"
#include "main/commands.hpp"
#include "signin/ipatool_dialect.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/temp_home.hpp"
#include "support/recording_shell.hpp"

namespace quindal {
namespace {

using json::Json;

class AccountCommands : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        // Needs the base set up first, because root() and tools_bin() come from it.
        scenario = std::make_unique<test::IpatoolScenario>(root() / "scenario", tools_bin());
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the scenario goes while the home it was built in is still set
        // up.
        scenario.reset();
        TempHome::TearDown();
    }

    // Runs the row directly on the test's thread, without the dispatcher, so even an Async command
    // has its answer when this returns. The shell is new for each call, while states carries over
    // between the calls of one test.
    Answer call(std::string_view command, json::Value args = json::Value::object())
    {
        const CommandRow* row = find_command(command);
        EXPECT_NE(row, nullptr) << command;
        // EXPECT_NE only records the failure, and ASSERT_NE cannot be used in a function that
        // returns a value, so this return keeps the null row from being dereferenced.
        if (row == nullptr) return std::unexpected(Json("no row"));
        test::RecordingShell app;
        Call call(command, args, app, states);
        return row->run(call);
    }

    // Scripts a successful "auth info" with dsid 42 and storefront number 143469, which
    // apple_account answers as "ru".
    void signed_in(std::string email)
    {
        scenario->answer("auth info", {{"stdout", {test::account_line(email, "42", "143469")}}});
    }

    std::unique_ptr<test::IpatoolScenario> scenario;
    AppStates states;
};

TEST_F(AccountCommands, apple_account_answers_the_signed_in_account)
{
    signed_in("user@example.com");
    // call() takes no notice of the kind, so it has to be checked on the row itself.
    EXPECT_EQ(find_command("apple_account")->kind, CommandKind::Async);
    auto answer = call("apple_account");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json({{"available", true},
                             {"email", "user@example.com"},
                             {"dsid", "42"},
                             {"emailHash", *normalize_apple_id("user@example.com")},
                             {"storefront", "ru"}}));
    // The account read must be the very first start of the tool. The recorded list begins with the
    // options and leaves out the program's name.
    EXPECT_EQ(scenario->calls().at(0), (std::vector<std::string>{"--format", "json", "--non-interactive", "auth", "info"}));
}

TEST_F(AccountCommands, a_signed_out_tool_is_no_account_not_an_error)
{
    // The error line comes on stderr here, and account_change_check sends the same one on stdout:
    // it has to be recognised on both.
    scenario->answer("auth info", {{"stderr", {test::error_line(test::keyring_not_found)}}, {"exit", 1}});
    auto answer = call("apple_account");
    ASSERT_TRUE(answer) << answer.error();
    // Comparing the text also fixes the order of the keys, and that storefront is left out while
    // the other missing values are null.
    EXPECT_EQ(json::dump(*answer), R"({"available":false,"email":null,"dsid":null,"emailHash":null})");
}

TEST_F(AccountCommands, another_keychain_failure_is_account_status)
{
    // The exit status is 1 as for a signed-out tool, so only the message can tell the two apart.
    scenario->answer("auth info", {{"stdout", {test::error_line("failed to get account: keychain is locked")}}, {"exit", 1}});
    auto answer = call("apple_account");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Json({{"code", "account_status"},
                                    {"message", "Не удалось проверить Apple Account. Проверьте доступ к системному "
                                                "хранилищу и повторите."}}));
}

// Guards against a tool that takes none of the account's command lines being answered as a
// credential store to unlock ("account_status", "logout", "cleanup").
TEST_F(AccountCommands, a_tool_of_neither_dialect_is_unsuitable_for_every_command_that_reads_or_ends_the_sign_in)
{
    signin::forget_dialects();
    scenario->set("dialect", "neither");
    test::RecordingShell app;
    // This shell only supplies the path. The commands run with the shell made in call(), which
    // must resolve to the same data folder for the marker to be found.
    const auto marker = *app.app_data_folder() / "PersonalDownloads" / "personal-session.pending";
    struct Case {
        const char* command;
        const char* args;
        const char* why;
    };
    // The two logout rows reach the tool differently: with packages the account is read first,
    // without them the revoke is the first call. Each path has to recognise the unsuitable tool by
    // itself.
    const Case cases[] = {
        {"apple_account", "{}", "reads the account"},
        {"apple_logout", R"({"deletePackages":true})", "reads the account before removing its packages"},
        {"apple_logout", R"({"deletePackages":false})", "only revokes"},
        {"version_check", R"({"appStoreId":"123","externalVersionId":"456"})", "reads the account before asking"},
        {"purchase_check", R"({"appStoreId":"123"})", "reads the account before asking"},
        {"cleanup_personal_downloads", "{}", "reads the account before ending a personal session"},
    };
    for (const auto& c : cases) {
        // Written anew for each row so that none depends on what the one before did to it. Without
        // a marker the clean-up succeeds without starting the tool, and with "personal-keep-login"
        // it never asks about the account, so neither would reach the error.
        test::write_text(marker, "personal");
        auto answer = call(c.command, *json::parse(c.args, json::Duplicates::Refuse));
        ASSERT_FALSE(answer) << c.command << ", " << c.why;
        EXPECT_EQ(answer.error().at("code"), "unsuitable_tool") << c.command << ", " << c.why;
        // The preparation's text: the sign-in is what the tool keeps from the user.
        EXPECT_TRUE(answer.error().at("message").get<std::string>().starts_with("Вход в аккаунт недоступен: "))
            << c.command << ", " << c.why << ": " << answer.error().at("message");
    }
}

TEST_F(AccountCommands, runner_failures_pass_through)
{
    // A tool that cannot be started keeps its own code and is not turned into "account_status".
    std::filesystem::remove(tools_bin() / "ipatool");
    auto answer = call("apple_account");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().at("code"), "missing_tool");
}

TEST_F(AccountCommands, download_progress_answers_a_copy_of_the_record)
{
    EXPECT_EQ(find_command("download_progress")->kind, CommandKind::Sync);
    // All the values differ, so two fields swapped in the answer would show.
    states.downloads.progress->with([](records::DownloadProgress& p) {
        p.app_store_id = "123";
        p.phase = "downloading";
        p.bytes = 5;
        p.total_bytes = 10;
        p.percent = 50;
        p.speed_bytes_per_second = 2.5;
        p.elapsed_seconds = 3;
        p.seconds_since_progress = 1;
    });
    auto answer = call("download_progress");
    ASSERT_TRUE(answer);
    // percent is a floating-point value and prints as 50.0, while the byte counts and the seconds
    // stay integers.
    EXPECT_EQ(json::dump(*answer), R"({"appStoreId":"123","phase":"downloading","bytes":5,"totalBytes":10,)"
                                   R"("percent":50.0,"speedBytesPerSecond":2.5,"elapsedSeconds":3,"secondsSinceProgress":1})");
}

// The first two fields describe the prepared transfer, the third what the tool says now. An empty
// signed_in_email is not the same as none: the tool then reports success, but with an empty
// address.
struct UnchangedCase {
    std::optional<std::string> transfer_email;
    bool use_saved;
    std::optional<std::string> signed_in_email; // none: signed out
    bool passes;
    const char* why;
};

TEST_F(AccountCommands, account_change_check)
{
    const UnchangedCase cases[] = {
        {"User@Example.com", false, "user@example.com ", true, "ASCII case and a trailing space"},
        {"user@example.com", false, "user@example.con", false, "another character"},
        {"Ёж@example.com", false, "ёж@example.com", false, "only ASCII letters ignore case"},
        {"user@example.com", false, {}, false, "signed out since"},
        {{}, true, {}, true, "saved files and nobody signed in"},
        {{}, true, "user@example.com", false, "saved files but someone signed in"},
        {{}, false, {}, false, "no e-mail and not from saved files"},
        // Regression: a success answer with an empty e-mail counted as signed in and matched "".
        {"", false, "", false, "the tool answers an empty e-mail: nobody is signed in"},
    };
    for (const auto& c : cases) {
        // Both branches set the answer to the same subcommand, so each row replaces what the row
        // before left.
        if (c.signed_in_email)
            signed_in(*c.signed_in_email);
        else
            scenario->answer("auth info", {{"stdout", {test::error_line(test::keyring_not_found)}}, {"exit", 1}});
        downloads::TransferContext context;
        context.account_email = c.transfer_email;
        context.use_saved = c.use_saved;
        states.downloads.transfer_context.set(context);
        auto checked = account::check_account_unchanged(states.downloads);
        if (c.passes) {
            ASSERT_TRUE(checked) << c.why << ": " << checked.error().code;
            // Success hands back the context that was checked.
            EXPECT_EQ(*checked, context) << c.why;
        } else {
            ASSERT_FALSE(checked) << c.why;
            EXPECT_EQ(checked.error(), CommandError::make("account_changed", "Аккаунт изменился. Начните перенос заново: "
                                                                             "копии другого аккаунта автоматически не используются."))
                << c.why;
        }
    }
}

TEST_F(AccountCommands, without_a_prepared_transfer_the_tool_is_not_started)
{
    // A valid sign-in is scripted so that the refusal can only come from the missing transfer. The
    // empty call list then shows that this is decided before the tool is asked.
    signed_in("user@example.com");
    auto checked = account::check_account_unchanged(states.downloads);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), CommandError::make("account", "Начните перенос заново, чтобы проверить аккаунт копии."));
    EXPECT_TRUE(scenario->calls().empty());
}

} // namespace
} // namespace quindal
