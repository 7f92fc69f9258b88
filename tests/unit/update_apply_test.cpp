/*
 * Checks the last step of an update, in which a downloaded installer is verified and started,
 * either on request or when the application exits. A test stores a PendingInstall in the control,
 * calls one of the two entry points, and then reads what is left: the pending version, the flags,
 * the attempt file and the calls made on the sign-in preparation. Ending the process is replaced
 * by a counter, so the test lives on. The installer is a real executable that runs detached and
 * leaves a marker file, which has to be waited for.
 */
#include <gtest/gtest.h>

#include <thread>

#include "update/app_update_apply.hpp"
#include "support/eventually.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_home.hpp"
#include "support/update_fixture.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using app_update::PendingInstall;
using app_update::UpdateControl;
using app_update::UpdateStatus;

// Records what applying an update asks of the sign-in preparation.
class RecordingPreparation : public app_update::SignInPreparation {
public:
    // The answer is_ready() will give. After a failed start, false leads to a call of start() and
    // true does not.
    explicit RecordingPreparation(bool ready) : m_ready(ready) {}
    void stop() override { calls.push_back("stop"); }
    void clear_stop_flag() override { calls.push_back("clear_stop_flag"); }
    bool is_ready() override
    {
        calls.push_back("is_ready");
        return m_ready;
    }
    void start() override { calls.push_back("start"); }

    // The names are kept in call order, so one comparison checks both which calls were made and
    // their sequence.
    std::vector<std::string> calls;

private:
    bool m_ready;
};

class ApplyUpdate : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        settings.endpoint = "https://127.0.0.1:9/downloads/update-{{target}}.json";
        // Only signatures made by this signer match the configured key; a second TestSigner plays
        // the stranger.
        settings.pubkey = signer.public_key_base64();
        settings.install_mode = "passive";
        control = std::make_unique<UpdateControl>(status, settings);
        control->set_process_end([this] { ++ended; });
        installer = test::read_text(fs::path(TEZMAR_FAKES_DIR) / "update_installer");
        // The tests need a real executable, since a signed script is refused. The literal is split
        // because "E" is a hex digit and would be read as part of the escape.
        ASSERT_TRUE(installer.starts_with("\x7f" "ELF"));
    }

    // The version goes both into the release and into the signed comment, here "version:0.15.0"
    // after a tab. The two have to agree for the installer to start, so tests of bad signatures
    // replace the signature afterwards.
    PendingInstall signed_install(std::string_view bytes, std::string version = "0.15.0")
    {
        std::string signature = signer.sign_base64(bytes, "timestamp:1700000000\tversion:" + version);
        return test::pending_install({version, "https://127.0.0.1:9/installer", signature, std::nullopt, std::nullopt},
                                     bytes);
    }

    fs::path marker() const { return home() / "installer-ran"; }
    fs::path attempt_file() const { return home() / ".local/share/app.quindal.desktop/UpdateAttempt"; }

    // The installer runs detached, so its report comes when it comes.
    std::string wait_for_marker()
    {
        test::eventually([&] { return fs::exists(marker()); });
        return fs::exists(marker()) ? test::read_text(marker()) : std::string();
    }

    test::TestSigner signer;
    test::RecordingApp app;
    UpdateStatus status;
    app_update::UpdaterSettings settings;
    // Declared after status and settings, from which it is built, so it is destroyed before them.
    std::unique_ptr<UpdateControl> control;
    std::string installer;
    int ended = 0;
};

TEST_F(ApplyUpdate, app_update_now_starts_the_signed_installer_detached_and_ends_the_process)
{
    auto preparation = std::make_shared<RecordingPreparation>(false);
    control->set_preparation(preparation);
    control->store_pending(signed_install(installer));

    auto answer = app_update::app_update_now(app, *control);
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(ended, 1) << "the process ends once the installer started";
    EXPECT_EQ(wait_for_marker(), "args=--passive\nsession_leader=yes\nfds=0,1,2\nstdin=/dev/null\n")
        << "its own session, the passive mode, and nothing inherited but /dev/null";
    EXPECT_EQ(test::read_text(attempt_file()), "0.15.0");
    EXPECT_EQ(app.saves(), 1) << "the window's placement is saved first";
    // A successful start makes no further calls: the process is ending, so the preparation is not
    // set going again.
    EXPECT_EQ(preparation->calls, (std::vector<std::string>{"stop"}));
    EXPECT_EQ(control->pending_version(), std::nullopt);

    // It was started from its download's private folder under the local data folder, which stays.
    fs::path local = home() / ".local/state/app.quindal.desktop";
    // The folders are counted because the checks in the loop would pass unnoticed on an empty
    // directory.
    int folders = 0;
    for (const auto& entry : fs::directory_iterator(local)) {
        ++folders;
        EXPECT_TRUE(entry.path().filename().string().starts_with("update-"));
        // The mask leaves the nine permission bits, so the comparison demands exactly 0700, with
        // nothing for group or others.
        EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(entry.path() / "tezmar-installer").permissions() & fs::perms::all, fs::perms::owner_all);
    }
    EXPECT_EQ(folders, 1);
}

TEST_F(ApplyUpdate, app_update_now_refuses_while_a_transfer_runs_while_applying_or_before_a_download)
{
    control->store_pending(signed_install(installer));
    control->busy.store(true);
    EXPECT_EQ(app_update::app_update_now(app, *control), std::unexpected(std::string("Дождитесь окончания переноса")));
    EXPECT_EQ(control->pending_version(), "0.15.0") << "the installer stays pending";
    control->busy.store(false);

    control->applying.store(true);
    EXPECT_EQ(app_update::app_update_now(app, *control), std::unexpected(std::string("Обновление уже устанавливается")));
    EXPECT_EQ(control->pending_version(), "0.15.0");
    control->applying.store(false);

    // Taking the installer out leaves the control as it is before a download. It is kept in a
    // variable so that it can be stored again below for the attempt that succeeds.
    auto taken = control->take_pending();
    EXPECT_EQ(app_update::app_update_now(app, *control), std::unexpected(std::string("Обновление ещё загружается")));
    EXPECT_FALSE(control->applying.load()) << "the applying mark is cleared again";
    // Checked after all three refusals, so none of them may have recorded an attempt or saved the
    // window's placement.
    EXPECT_FALSE(fs::exists(attempt_file()));
    EXPECT_EQ(app.saves(), 0);

    control->store_pending(std::move(*taken));
    EXPECT_TRUE(app_update::app_update_now(app, *control).has_value()) << "after a download it proceeds";
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(wait_for_marker().empty());
}

TEST_F(ApplyUpdate, no_installer_starts_without_a_valid_signature)
{
    test::TestSigner stranger;
    PendingInstall by_stranger = signed_install(installer);
    by_stranger.release.signature = stranger.sign_base64(installer, "version:0.15.0");
    PendingInstall wrong_version = signed_install(installer);
    // The key and the bytes are right here; only the signed version, 0.16.0, differs from the
    // release's 0.15.0.
    wrong_version.release.signature = signer.sign_base64(installer, "version:0.16.0");
    PendingInstall tampered = signed_install(installer);
    {
        std::string changed = installer;
        // One flipped bit is enough to break the signature. The release data stays as it was, so
        // only a check of the file at the time of the start can notice.
        changed[changed.size() / 2] ^= 0x01;
        fs::remove(tampered.installer_path());
        test::write_text(tampered.installer_path(), changed);
    }
    // The array is not const because each installer is moved out of its row. The script in the
    // last row would write the same marker, so the check after the loop would catch it if it ran.
    struct Case {
        PendingInstall install;
        const char* why;
    } cases[] = {
        {std::move(by_stranger), "signed by another key"},
        {std::move(wrong_version), "signed for another version"},
        {std::move(tampered), "the file changed on disk after the download's check"},
        {signed_install("#!/bin/sh\ntouch \"$HOME/installer-ran\"\n"), "signed, but not an executable of this platform"},
    };
    for (auto& c : cases) {
        // The report, the ready flag and the preparation are set anew for each row, so the checks
        // below cannot pass on what an earlier row left.
        status.set_report(app_update::ReportStatus::On);
        status.ready_flag.store(true);
        auto preparation = std::make_shared<RecordingPreparation>(false);
        control->set_preparation(preparation);
        // Copied now, because the next line moves the installer away.
        std::string version = c.install.release.version;
        control->store_pending(std::move(c.install));

        EXPECT_EQ(app_update::app_update_now(app, *control), std::unexpected(std::string("Не удалось установить обновление")))
            << c.why;
        EXPECT_EQ(ended, 0) << c.why;
        EXPECT_EQ(control->pending_version(), version) << "the installer is put back: " << c.why;
        EXPECT_EQ(app_update::update_report_status(status), "install_failed") << c.why;
        EXPECT_TRUE(status.ready_flag.load()) << c.why;
        EXPECT_FALSE(control->applying.load()) << c.why;
        EXPECT_EQ(preparation->calls, (std::vector<std::string>{"stop", "clear_stop_flag", "is_ready", "start"}))
            << "the preparation runs again: " << c.why;
        // This also empties the control for the next row. The file is checked while handed_back is
        // alive, since the installer's folder is expected to be gone by the end of the test.
        auto handed_back = control->take_pending();
        ASSERT_TRUE(handed_back) << c.why;
        EXPECT_TRUE(fs::exists(handed_back->installer_path())) << "the installer handed back keeps its file: " << c.why;
    }
    // There is no event to wait for when nothing should start, so a wrongly started installer is
    // given a fixed time to leave its marker.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(marker()));
    fs::path local = home() / ".local/state/app.quindal.desktop";
    // The folder need not exist at all, and is_empty would throw on a missing path.
    EXPECT_TRUE(!fs::exists(local) || fs::is_empty(local)) << "failed starts leave no installer behind";
}

TEST_F(ApplyUpdate, a_failed_start_keeps_a_ready_preparation_and_a_newer_download)
{
    auto preparation = std::make_shared<RecordingPreparation>(true);
    control->set_preparation(preparation);
    PendingInstall bad = signed_install(installer + "tail");
    // The stored file ends in "tail" but this signature covers the bytes without it, so the start
    // fails at the check.
    bad.release.signature = signer.sign_base64(installer, "version:0.15.0");
    control->store_pending(std::move(bad));
    EXPECT_FALSE(app_update::app_update_now(app, *control).has_value());
    EXPECT_EQ(preparation->calls, (std::vector<std::string>{"stop", "clear_stop_flag", "is_ready"}))
        << "a ready preparation is not started again";

    // A download that landed while the start ran wins over the installer handed back.
    control->take_pending();
    control->store_pending(signed_install(installer, "0.15.1"));
    // Restoring gives false and drops its 0.15.0 when something is already pending; overwriting
    // 0.15.1 would bring back the older version.
    EXPECT_FALSE(control->restore_pending(signed_install(installer)));
    EXPECT_EQ(control->pending_version(), "0.15.1");
}

TEST_F(ApplyUpdate, an_aborted_start_loses_the_installer_and_restarts_an_unready_preparation)
{
    auto preparation = std::make_shared<RecordingPreparation>(false);
    control->set_preparation(preparation);
    // The process end is called after the installer has started, so this throws at a point where
    // the installer is already used up. Unlike a refused signature, nothing can be put back, and
    // the ready flag is cleared as well.
    control->set_process_end([] { throw std::runtime_error("the start task was aborted"); });
    control->store_pending(signed_install(installer));
    status.ready_flag.store(true);

    EXPECT_EQ(app_update::app_update_now(app, *control), std::unexpected(std::string("Не удалось установить обновление")));
    EXPECT_EQ(control->pending_version(), std::nullopt) << "the next pass downloads it again";
    EXPECT_FALSE(status.ready_flag.load());
    EXPECT_EQ(app_update::update_report_status(status), "install_failed");
    EXPECT_FALSE(control->applying.load());
    EXPECT_EQ(preparation->calls, (std::vector<std::string>{"stop", "clear_stop_flag", "is_ready", "start"}));
    // The installer did start before the exception, so the test gives it time to write its marker
    // before the temporary home is torn down.
    wait_for_marker();
}

TEST_F(ApplyUpdate, on_exit_a_waiting_installer_starts_unless_a_transfer_runs)
{
    control->store_pending(signed_install(installer));
    control->busy.store(true);
    app_update::install_update_on_exit(app, *control);
    EXPECT_EQ(ended, 0);
    EXPECT_FALSE(fs::exists(attempt_file()));
    EXPECT_TRUE(control->applying.load()) << "the flag stays set: the process is ending";

    // The first call left this set. Unless it is cleared, the next call would take it for a start
    // under way and wait.
    control->applying.store(false);
    control->busy.store(false);
    app_update::install_update_on_exit(app, *control);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(test::read_text(attempt_file()), "0.15.0");
    EXPECT_FALSE(wait_for_marker().empty());
    EXPECT_EQ(app.saves(), 0) << "the exit event saved the placement already";
}

TEST_F(ApplyUpdate, on_exit_nothing_starts_without_an_installer_or_with_a_bad_one)
{
    app_update::install_update_on_exit(app, *control);
    EXPECT_EQ(ended, 0);
    EXPECT_FALSE(fs::exists(attempt_file()));

    control->applying.store(false);
    PendingInstall bad = signed_install(installer);
    // The key and bytes match, but the signed comment names no version, and that alone is enough
    // for a refusal.
    bad.release.signature = signer.sign_base64(installer, "timestamp:1");
    control->store_pending(std::move(bad));
    app_update::install_update_on_exit(app, *control);
    EXPECT_EQ(ended, 0);
    // This differs from app_update_now, which puts a refused installer back for another try.
    EXPECT_EQ(control->pending_version(), std::nullopt) << "a failed start at exit discards the installer";
    EXPECT_EQ(test::update_folder_names(), std::vector<std::string>{}) << "and its folder";
    EXPECT_EQ(test::read_text(attempt_file()), "0.15.0") << "the attempt is recorded before the start";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(ApplyUpdate, on_exit_waits_for_a_start_under_way_and_then_does_nothing)
{
    control->store_pending(signed_install(installer));
    // Set by hand to play a start running elsewhere; the thread below ends it.
    control->applying.store(true);
    std::thread finisher([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        control->applying.store(false);
    });
    auto begun = std::chrono::steady_clock::now();
    app_update::install_update_on_exit(app, *control);
    auto waited = std::chrono::steady_clock::now() - begun;
    // Joined before the checks, because destroying a std::thread that is still joinable terminates
    // the program.
    finisher.join();
    EXPECT_GE(waited, std::chrono::milliseconds(300)) << "it returns only once the other start is over";
    EXPECT_EQ(ended, 0);
    // The installer is still waiting and no transfer runs, yet the exit does not start it after
    // the wait: it leaves the matter to the start it waited for.
    EXPECT_EQ(control->pending_version(), "0.15.0");
    EXPECT_FALSE(fs::exists(attempt_file()));
}

} // namespace
} // namespace quindal
