/*
 * Exercises the switch between personal and service mode, the clean-up of personal downloads and
 * the Apple logout, called directly with one shell and one DownloadControl per test. A marker file
 * in the personal folder links them: entering personal mode writes it, the logout preference
 * rewrites its text, and the clean-up reads it to decide whether the sign-in is revoked too. The
 * scripted ipatool keeps its sign-in in a JSON file, so a logout shows as that file disappearing.
 * The operation_running flag is the claim that keeps these calls apart from other operations, and
 * several tests check that it is given back.
 */
#include <gtest/gtest.h>

#include "appstore/account_mode.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal::downloads {
namespace {

class AccountMode : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        scenario = std::make_unique<test::IpatoolScenario>(root() / "scenario", tools_bin());
        sign_in();
        // Tells the scripted tool where its sign-in lives. With the file present "auth info" finds
        // an account, "auth revoke" removes it, and a test can delete it to be signed out.
        scenario->set("state", state().string());
    }
    void TearDown() override
    {
        scenario.reset();
        TempHome::TearDown();
    }
    std::filesystem::path state() const { return root() / "state.json"; }
    void sign_in() const
    {
        test::write_text(state(), R"({"email":"anna@example.com","name":"Anna","dsid":"7","storeFront":"143469-16,29"})");
    }
    std::filesystem::path personal() { return *shell.app_data_folder() / "PersonalDownloads"; }
    // Its presence means a personal session is open. The text holds the logout choice: "personal"
    // ends the sign-in at clean-up, "personal-keep-login" leaves it.
    std::filesystem::path marker() { return personal() / "personal-session.pending"; }
    // The subcommands of "auth" in the order they were started, since the beginning of the test:
    // later expectations therefore include the earlier calls. The line "--format json
    // --non-interactive auth info" has five arguments and gives "info"; the size is tested first
    // so that the indexes exist.
    std::vector<std::string> auth_calls() const
    {
        std::vector<std::string> seen;
        for (const auto& call : scenario->calls())
            if (call.size() == 5 && call[3] == "auth") seen.push_back(call[4]);
        return seen;
    }

    std::unique_ptr<test::IpatoolScenario> scenario;
    test::RecordingShell shell;
    DownloadControl control;
};

TEST_F(AccountMode, an_unknown_mode_is_refused_before_the_guard)
{
    // The mode must match exactly: a capital letter, an empty text or one letter more is refused.
    for (const char* mode : {"Personal", "", "services"}) {
        auto refused = set_account_mode(shell, control, mode, false);
        ASSERT_FALSE(refused) << mode;
        EXPECT_EQ(refused.error(), CommandError::make("mode", "Неизвестный тип аккаунта.")) << mode;
    }
    control.operation_running->store(true);
    auto busy = set_account_mode(shell, control, "personal", false);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "busy");
    // The refused call did not take the flag, so it must not clear it, or another operation could
    // start beside the running one.
    EXPECT_TRUE(*control.operation_running) << "the running operation keeps its claim";
}

TEST_F(AccountMode, personal_writes_the_marker_and_service_cleans_up_and_signs_out)
{
    control.transfer_folder.set(root() / "earlier");
    // The last argument is the wish to stay signed in, and true gives the marker its "-keep-login"
    // ending.
    ASSERT_TRUE(set_account_mode(shell, control, "personal", true));
    EXPECT_EQ(test::read_text(marker()), "personal-keep-login");
    EXPECT_TRUE(control.personal_mode);
    EXPECT_FALSE(control.transfer_folder.copy()) << "a mode change forgets the folder";
    // If the claim were not released here, the calls that follow would answer "busy".
    EXPECT_FALSE(*control.operation_running);

    // The logout choice rewritten during the session.
    ASSERT_TRUE(save_logout_preference(shell, control, false, false));
    EXPECT_EQ(test::read_text(marker()), "personal");
    EXPECT_FALSE(std::filesystem::exists(personal() / "personal-session.preference.tmp"));

    // Put in a subfolder, so the removal has to go deeper than the top level.
    test::write_text(personal() / "x" / "1.ipa", "package");
    ASSERT_TRUE(set_account_mode(shell, control, "service", false));
    EXPECT_FALSE(std::filesystem::exists(personal()));
    EXPECT_FALSE(control.personal_mode);
    EXPECT_TRUE(control.cancel_requested);
    // The marker said "personal" by now, so the account is read and then revoked. With the first
    // text there would have been no call at all.
    EXPECT_EQ(auth_calls(), (std::vector<std::string>{"info", "revoke"}));
    EXPECT_FALSE(std::filesystem::exists(state())) << "signed out";
}

TEST_F(AccountMode, the_clean_up_follows_the_marker)
{
    // Service mode without a marker: nothing to do, no tool started.
    ASSERT_TRUE(cleanup_personal_downloads(shell, control));
    EXPECT_TRUE(auth_calls().empty());
    EXPECT_FALSE(control.cancel_requested);

    // A marker left by a closed program asking to stay signed in: the folder goes, the sign-in stays.
    test::write_text(marker(), "personal-keep-login");
    // This control never entered personal mode, so the marker on disk alone sets off the clean-up.
    ASSERT_TRUE(cleanup_personal_downloads(shell, control));
    EXPECT_FALSE(std::filesystem::exists(personal()));
    EXPECT_TRUE(auth_calls().empty());
    EXPECT_TRUE(std::filesystem::exists(state()));

    // Not signed in: "auth info" says so and the clean-up goes on without a revoke.
    std::filesystem::remove(state());
    test::write_text(marker(), "personal");
    ASSERT_TRUE(cleanup_personal_downloads(shell, control));
    // The list covers the whole test, so the single "info" also proves that the two clean-ups
    // before it did not ask the tool.
    EXPECT_EQ(auth_calls(), (std::vector<std::string>{"info"}));
    EXPECT_FALSE(std::filesystem::exists(personal()));
}

TEST_F(AccountMode, the_clean_up_never_follows_a_link_out_of_the_personal_folder)
{
    test::write_text(root() / "outside" / "keep.txt", "mine");
    test::write_text(marker(), "personal-keep-login");
    // The marker has to be written first, because that creates the personal folder the link is
    // placed in.
    std::filesystem::create_directory_symlink(root() / "outside", personal() / "link");
    ASSERT_TRUE(cleanup_personal_downloads(shell, control));
    EXPECT_FALSE(std::filesystem::exists(personal()));
    // The link goes with the folder, while the file it leads to stays.
    EXPECT_EQ(test::read_text(root() / "outside" / "keep.txt"), "mine");
}

TEST_F(AccountMode, logout_revokes_and_refuses_during_a_transfer)
{
    control.transfer_active = true;
    auto busy = apple_logout(shell, control, false);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), CommandError::make("busy", "Дождитесь завершения переноса."));
    control.transfer_active = false;

    // After this revoke nobody is signed in, which the logout with package deletion below relies
    // on.
    ASSERT_TRUE(apple_logout(shell, control, false));
    EXPECT_EQ(auth_calls(), (std::vector<std::string>{"revoke"})) << "no account read without package deletion";
    EXPECT_FALSE(*control.operation_running);

    auto signed_out = apple_logout(shell, control, true);
    ASSERT_FALSE(signed_out);
    // Without an account there is no telling whose packages to delete, so the logout stops before
    // touching any.
    EXPECT_EQ(signed_out.error(), CommandError::make("account", "Вход уже не действует. Файлы не удалены."));
    EXPECT_EQ(auth_calls(), (std::vector<std::string>{"revoke", "info"})) << "no second revoke";
    EXPECT_FALSE(*control.operation_running);
}

TEST_F(AccountMode, logout_with_package_deletion_removes_only_the_signed_in_accounts_packages)
{
    // Lays down a package and the record beside it. The four bytes in the record agree with the
    // text "xxxx", so the record fits its file.
    auto put = [&](const std::string& folder, const std::string& id, const std::string& email) {
        auto dir = *shell.app_data_folder() / "Downloads" / folder;
        std::filesystem::create_directories(dir);
        test::write_text(dir / (id + ".ipa"), "xxxx");
        test::write_text(dir / (id + ".json"), R"({"appStoreId":")" + id +
                                                   R"(","bundleId":"a.b","verified":true,"bytes":4,"accountEmail":")" +
                                                   email + R"("})");
        return dir;
    };
    auto mine = put("t1", "41", " Anna@Example.com ");
    auto theirs = put("t2", "42", "boris@example.com");
    ASSERT_TRUE(apple_logout(shell, control, true));
    EXPECT_FALSE(std::filesystem::exists(mine / "41.ipa"));
    EXPECT_TRUE(std::filesystem::exists(theirs / "42.ipa"));
    // The account must be read before the revoke, since afterwards the tool no longer knows the
    // address to compare with.
    EXPECT_EQ(auth_calls(), (std::vector<std::string>{"info", "revoke"}));
}

TEST_F(AccountMode, the_logout_choice_waits_for_operations_and_needs_an_open_session)
{
    ASSERT_TRUE(save_logout_preference(shell, control, true, false));
    EXPECT_FALSE(std::filesystem::exists(personal())) << "no session, nothing written";

    test::write_text(marker(), "personal");
    control.operation_running->store(true);
    auto busy = save_logout_preference(shell, control, true, false);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "busy");
    // The last argument says that the caller is the sign-in which set the flag, so the busy check
    // must let it through. Without it the sign-in would be refused because of its own claim.
    ASSERT_TRUE(save_logout_preference(shell, control, true, true)) << "a running sign-in holds the flag itself";
    EXPECT_EQ(test::read_text(marker()), "personal-keep-login");
}

TEST(EqTrimmedIgnoreCase, trims_and_folds_only_ascii_letters)
{
    EXPECT_TRUE(eq_trimmed_ignore_case("  Anna@Example.com\n", "anna@example.COM"));
    // The two letters differ outside ASCII, so they stay different although they are one letter in
    // two cases.
    EXPECT_FALSE(eq_trimmed_ignore_case("Äb", "äb"));
    EXPECT_FALSE(eq_trimmed_ignore_case("a b", "ab"));
}

} // namespace
} // namespace quindal::downloads
