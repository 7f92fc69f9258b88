/*
 * Checks how a download transfer is started, ended and shown in a folder opener, inside a
 * temporary home with an ipatool scenario and a test shell. Preparing marks the shared control
 * active, makes a folder and stores the context; ending clears the mark and the context. Each test
 * therefore has to end one transfer before it can prepare another. The first test stands apart and
 * checks only the rule for choosing a saved account.
 */
#include <gtest/gtest.h>

#include <thread>

#include "appstore/download_engine.hpp"
#include "appstore/transfer.hpp"
#include "common/apple_id.hpp"
#include "common/uuid.hpp"
#include "support/eventually.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal::downloads {
namespace {

using json::Json;

TEST(ChooseSavedAccount, asks_for_a_valid_account_exactly_when_saved_files_are_used)
{
    struct Case {
        bool use_saved;
        std::optional<std::string> saved;
        std::optional<std::string> answer; // nothing with `fails`
        bool fails;
        const char* why;
    };
    // An invalid address is reduced to no account before the two inputs are compared. That is why
    // "not an address" fails with saved files, where an account is required, but passes without
    // them, where a valid one would be refused.
    const Case cases[] = {
        {false, std::nullopt, std::nullopt, false, "neither"},
        {true, "  Anna@Example.COM ", "anna@example.com", false, "trimmed and lower-cased, not hashed"},
        {true, std::nullopt, std::nullopt, true, "saved files without an account"},
        {true, "not an address", std::nullopt, true, "an invalid account counts as none"},
        {false, "anna@example.com", std::nullopt, true, "an account without saved files"},
        {false, "not an address", std::nullopt, false, "an invalid account without saved files is no account"},
    };
    for (const auto& c : cases) {
        auto chosen = choose_saved_account(c.use_saved, c.saved);
        ASSERT_EQ(!chosen, c.fails) << c.why;
        if (chosen) EXPECT_EQ(*chosen, c.answer) << c.why;
        else EXPECT_EQ(chosen.error().code, "saved_account") << c.why;
    }
}

// Starts each test from the state in which preparing succeeds: an account in state.json and
// sign-in files reported ready. A test then changes only what it wants to go wrong.
class Transfer : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        // prepare_wait() hands out a setting that outlives the test, so the old value is kept here
        // and put back in TearDown. The short wait of 3 passes lets the stalled case end quickly.
        saved_wait = prepare_wait();
        prepare_wait() = {std::chrono::milliseconds(10), 3};
        scenario = std::make_unique<test::IpatoolScenario>(root() / "scenario", tools_bin());
        test::write_text(root() / "state.json",
                         R"({"email":"anna@example.com","name":"Anna","dsid":"7","storeFront":"143469-16,29"})");
        scenario->set("state", (root() / "state.json").string());
        set_prepare("ready");
    }
    void TearDown() override
    {
        // The opener is put back too, since one test replaces it. The scenario goes before the
        // base's tear-down because its folder lies in the temporary home.
        prepare_wait() = saved_wait;
        folder_opener() = "/usr/bin/xdg-open";
        scenario.reset();
        TempHome::TearDown();
    }
    // Leaving out the reason clears the one set by an earlier call, so "running" after a failure
    // does not carry "missing_tool" along. Both fields change under one lock, so a reader holding
    // it sees them as a pair.
    void set_prepare(std::string state, std::optional<std::string> reason = {})
    {
        std::lock_guard lock(prepare.status_lock);
        prepare.status.state = std::move(state);
        prepare.status.reason = std::move(reason);
    }
    std::filesystem::path data() { return *shell.app_data_folder(); }
    std::expected<std::string, CommandError> prepare_with(PrepareArgs args = {})
    {
        return prepare_downloads(shell, control, prepare, args);
    }

    PrepareWait saved_wait;
    std::unique_ptr<test::IpatoolScenario> scenario;
    test::RecordingShell shell;
    login_prepare::PrepareShared prepare;
    DownloadControl control;
};

TEST_F(Transfer, prepare_opens_a_fresh_folder_of_the_mode_and_records_the_account)
{
    control.cancel_requested = true;
    auto folder = prepare_with();
    ASSERT_TRUE(folder) << folder.error().code;
    const std::filesystem::path path = *folder;
    EXPECT_EQ(path.parent_path(), data() / "Downloads");
    // The folder's name is itself an id, which keeps the files of separate transfers apart.
    EXPECT_TRUE(Uuid::parse(path.filename().string()));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_TRUE(control.transfer_active);
    EXPECT_FALSE(control.cancel_requested) << "a cancel before the call is cleared";
    EXPECT_EQ(control.transfer_folder.copy(), path);
    auto context = control.transfer_context.copy();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->account_email, "anna@example.com");

    auto second = prepare_with();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), CommandError::make("busy", "Перенос уже выполняется."));

    // The transfer is ended first, because an active one would be answered with "busy" and the
    // mode check would not show.
    ASSERT_TRUE(end_transfer(control));
    control.personal_mode = true;
    // A mode named in the arguments has to agree with personal_mode: "service" is refused while it
    // is on, and "personal" is accepted and changes the parent folder.
    auto wrong_mode = prepare_with({"service", false, {}, {}});
    ASSERT_FALSE(wrong_mode);
    EXPECT_EQ(wrong_mode.error().code, "mode");
    auto personal = prepare_with({"personal", false, {}, {}});
    ASSERT_TRUE(personal);
    EXPECT_EQ(std::filesystem::path(*personal).parent_path(), data() / "PersonalDownloads");
}

TEST_F(Transfer, prepare_refuses_without_a_signed_in_account_unless_saved_files_are_used)
{
    std::filesystem::remove(root() / "state.json");
    auto refused = prepare_with();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommandError::make("account", "Войдите в аккаунт перед скачиванием."));
    // A refusal must leave the control inactive, or the next prepare would be turned away as busy.
    EXPECT_FALSE(control.transfer_active);

    set_prepare("failed", "missing_tool"); // saved files need no sign-in files either
    auto saved = prepare_with({{}, true, {}, "Anna@example.com"});
    ASSERT_TRUE(saved) << saved.error().code;
    auto context = control.transfer_context.copy();
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->use_saved);
    EXPECT_FALSE(context->account_email);
    // The argument has a capital A and the expected value is made from the lower-case address, so
    // this also shows that case does not change the result.
    EXPECT_EQ(context->saved_account_hash, normalize_apple_id("anna@example.com"));
}

TEST_F(Transfer, the_wait_for_the_sign_in_files_ends_on_a_missing_tool_a_cancel_or_a_stall)
{
    set_prepare("failed", "missing_tool");
    auto missing = prepare_with();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "missing_tool");
    EXPECT_TRUE(missing.error().message.starts_with("Вход в аккаунт недоступен: ")) << missing.error().message;

    // Nothing moves the state on from "running", so the wait uses up its passes and gives its own
    // error.
    set_prepare("running");
    auto stalled = prepare_with();
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().code, "login_prepare");

    // With this many passes the wait cannot run out within the test's time, which leaves the
    // cancel as the way it ends.
    prepare_wait().passes = 100000;
    // The wait clears an earlier cancel when it begins, so keep cancelling until it answers.
    std::atomic<bool> answered{false};
    std::jthread canceller([&] {
        while (!answered) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            control.cancel_requested = true;
        }
    });
    auto cancelled = prepare_with();
    // This has to come before the first ASSERT: a failed one returns from the test, and the
    // jthread's destructor would then join a loop that never stops.
    answered = true;
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), CommandError::make("cancelled", "Очередь остановлена."));
    EXPECT_FALSE(control.transfer_active);
    EXPECT_FALSE(control.transfer_folder.copy());
}

TEST_F(Transfer, end_removes_only_an_empty_folder_and_waits_for_a_running_download)
{
    auto empty = prepare_with();
    ASSERT_TRUE(empty);
    control.operation_running->store(true);
    auto busy = end_transfer(control);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), CommandError::make("busy", "Дождитесь завершения скачивания и установки."));
    EXPECT_TRUE(control.transfer_active);
    control.operation_running->store(false);
    ASSERT_TRUE(end_transfer(control));
    EXPECT_FALSE(std::filesystem::exists(*empty));
    EXPECT_FALSE(control.transfer_active);
    EXPECT_FALSE(control.transfer_context.copy());
    ASSERT_TRUE(end_transfer(control)) << "a second end only confirms";

    auto full = prepare_with();
    ASSERT_TRUE(full);
    test::write_text(std::filesystem::path(*full) / "123.ipa", "package");
    ASSERT_TRUE(end_transfer(control));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*full) / "123.ipa"));
}

TEST_F(Transfer, open_download_folder_starts_the_opener_with_the_folder_only_when_it_is_a_real_directory)
{
    const auto log = root() / "opener.log";
    // The script logs its argument count and first argument. It writes to a ".part" file and
    // renames it, so the test, which waits for the log to exist, cannot read a half-written one.
    test::write_script(root() / "opener", "echo \"$#:$1\" > '" + log.string() + ".part' && mv '" + log.string() +
                                              ".part' '" + log.string() + "'");
    folder_opener() = root() / "opener";
    const CommandError not_made = CommandError::make("folder", "Папка скачивания ещё не создана.");

    control.personal_mode = true; // no transfer folder: "Downloads" whatever the mode
    auto missing = open_download_folder(shell, control);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), not_made);

    std::filesystem::create_directories(data());
    // The link leads to a real directory, so a check that followed it would pass. The refusal
    // shows that the link itself is looked at.
    std::filesystem::create_directory_symlink(root(), data() / "Downloads");
    auto linked = open_download_folder(shell, control);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), not_made);
    std::filesystem::remove(data() / "Downloads");

    std::filesystem::create_directories(data() / "Downloads");
    ASSERT_TRUE(open_download_folder(shell, control));
    test::eventually([&] { return std::filesystem::exists(log); });
    // The leading "1:" shows that the path arrived as a single argument.
    EXPECT_EQ(test::read_text(log), "1:" + (data() / "Downloads").string() + "\n");

    folder_opener() = root() / "no-such-opener";
    auto failed = open_download_folder(shell, control);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CommandError::make("folder", "Не удалось открыть папку."));
}

} // namespace
} // namespace quindal::downloads
