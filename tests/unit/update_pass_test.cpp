/*
 * Runs update passes against a local HTTPS server and checks the events, status fields, kept
 * installer and files on disk that come out. A test sets a manifest, calls run_update_check
 * directly or through pass() or events_of_pass(), and compares the recorded events in order. The
 * state passes share lies in status and control, so a second pass in one test sees what the first
 * found and kept. Server handlers run beside the test, so they take m_lock to read what they
 * serve. A test that changes settings builds a new control before its next pass.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "update/app_update_pass.hpp"
#include "support/eventually.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_home.hpp"
#include "support/update_fixture.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using app_update::PassEnd;
using app_update::UpdateControl;
using app_update::UpdateStatus;
using Clock = std::chrono::steady_clock;
using Names = std::vector<std::string>;

// An update server on the loopback: the manifest is whatever the test set last; installers are
// served with a size ("/installer"), without one ("/installer-chunked"), or slowly ("/installer-slow").
class UpdatePass : public test::TempHome {
protected:
    // TempHome goes first, since the update folders and the attempt file are looked for under its
    // home. The routes are registered before the server starts, and its URL is asked for after
    // that. Until a test sets a manifest the server answers 204, which counts as no release.
    void SetUp() override
    {
        TempHome::SetUp();
        installer = std::string(300000, '\0');
        // The content is fixed and repeats after 251 bytes: byte 0 is 0, byte 1 is 7919 % 251 =
        // 138, byte 2 is 25. The zero at the start matters to the test that overwrites it with
        // '#', since the file must then differ from what was signed.
        for (std::size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 7919 % 251);
        server.routes().Get("/downloads/update-linux.json", [this](const httplib::Request&, httplib::Response& res) {
            // The lock is held while on_manifest runs. A hook must not call offer(),
            // set_manifest() or served(), as they would lock the same non-recursive mutex a second
            // time.
            std::lock_guard lock(m_lock);
            ++manifest_requests;
            if (on_manifest) on_manifest();
            res.status = manifest_status;
            if (!manifest_body.empty()) res.set_content(manifest_body, "application/json");
        });
        server.routes().Get("/installer", [this](const httplib::Request&, httplib::Response& res) {
            // The whole string is handed over at once, so its length goes out as Content-Length
            // and the pass knows a total of 300000.
            res.set_content(served(), "application/octet-stream");
        });
        server.routes().Get("/installer-chunked", [this](const httplib::Request&, httplib::Response& res) {
            // The content provider is called after this handler has returned, so it shares
            // ownership of a copy of the bytes. The lock is not held while they go out.
            auto bytes = std::make_shared<std::string>(served());
            res.set_chunked_content_provider("application/octet-stream", [bytes](std::size_t offset, httplib::DataSink& sink) {
                // offset counts the bytes already sent. Pieces of 65536 carry 300000 bytes in five
                // calls, the last with 300000 - 262144 = 37856; the next call finds offset equal
                // to the size and ends the stream.
                if (offset >= bytes->size()) {
                    sink.done();
                    return true;
                }
                return sink.write(bytes->data() + offset, std::min<std::size_t>(65536, bytes->size() - offset));
            });
        });
        server.routes().Get("/installer-slow", [this](const httplib::Request&, httplib::Response& res) {
            auto bytes = std::make_shared<std::string>(served());
            res.set_chunked_content_provider("application/octet-stream", [bytes](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= bytes->size()) {
                    sink.done();
                    return true;
                }
                // The wait comes before each piece of 50000, so 300000 bytes need six waits, at
                // least 900 ms in all. The tests of the progress interval and of the time limit
                // count on that.
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                return sink.write(bytes->data() + offset, std::min<std::size_t>(50000, bytes->size() - offset));
            });
        });
        server.start();
        // The pass fills in {{target}}. The manifest route is registered as update-linux.json, so
        // a request reaches it only with "linux" in that place.
        settings.endpoint = server.url("/downloads/update-{{target}}.json");
        settings.pubkey = signer.public_key_base64();
        settings.install_mode = "passive";
        settings.ca_file = server.ca_file();
        // control works on this same status object, which is why tests can read a result from
        // either. The settings are complete at this point.
        control = std::make_unique<UpdateControl>(status, settings);
        status.set_app_handle(&app);
    }

    void TearDown() override
    {
        // The handlers use m_lock, installer and on_manifest, which are declared after server and
        // so destroyed before it. Stopping here comes while they still exist.
        server.stop();
        TempHome::TearDown();
    }

    std::string served()
    {
        std::lock_guard lock(m_lock);
        return installer;
    }

    // A manifest in the "platforms" form for the installer at `path`.
    void offer(std::string version, std::string path = "/installer", std::string comment = "")
    {
        // The signed comment names the manifest's own version by default, because an installer is
        // kept only if the two agree. Its fields are separated by tabs.
        if (comment.empty()) comment = "timestamp:1700000000\tfile:quindal\tversion:" + version;
        // The installer is signed as it is now, so changing it after this call would leave the
        // offer with a signature for other bytes. The Windows entry uses the reserved .invalid
        // domain, which does not resolve, so picking the wrong platform would show as a failure.
        json::Json manifest = {{"version", version},
                               {"notes", "Исправления"},
                               {"pub_date", "2025-03-01T12:00:00Z"},
                               {"platforms",
                                {{"linux-x86_64", {{"url", server.url(path)}, {"signature", signer.sign_base64(installer, comment)}}},
                                 {"windows-x86_64", {{"url", "https://example.invalid/x.exe"}, {"signature", "x"}}}}}};
        set_manifest(200, json::dump(manifest));
    }

    // Status and body change under one lock, so a request cannot get the new status with the old
    // body.
    void set_manifest(int code, std::string body)
    {
        std::lock_guard lock(m_lock);
        manifest_status = code;
        manifest_body = std::move(body);
    }

    // Sixty seconds is far more than a pass on the loopback needs, so the deadline should not be
    // what ends it. Tests about the deadline call run_update_check themselves.
    app_update::PassOutcome pass()
    {
        return app_update::run_update_check(app, *control, Clock::now() + std::chrono::seconds(60));
    }

    // The recorder is cleared first, so the result holds the events of this pass alone. The
    // outcome is dropped; call pass() where it matters.
    Names events_of_pass()
    {
        app.clear();
        auto outcome = pass();
        (void)outcome;
        return app.sequence();
    }

    fs::path attempt_file() const { return home() / ".local/share/app.quindal.desktop/UpdateAttempt"; }

    test::HttpsServer server;
    test::TestSigner signer;
    test::RecordingApp app;
    UpdateStatus status;
    app_update::UpdaterSettings settings;
    // Held by pointer so that a test can replace it after changing settings. A new control starts
    // with no waiting installer, while status keeps its found version and report.
    std::unique_ptr<UpdateControl> control;
    std::string installer;
    std::mutex m_lock;
    int manifest_status = 204;
    std::string manifest_body;
    int manifest_requests = 0;
    // Runs in the middle of a pass, after the manifest request has arrived and before the answer
    // is filled in, so a test can change state at exactly that point.
    std::function<void()> on_manifest;
};

TEST_F(UpdatePass, a_new_release_is_found_downloaded_verified_and_kept_then_not_fetched_again)
{
    offer("0.15.0");
    app.clear();
    auto outcome = pass();
    EXPECT_EQ(outcome.end, PassEnd::Success) << outcome.failure;
    EXPECT_EQ(app.sequence(), (Names{"app-update-found 0.15.0", "progress...", "app-update-ready 0.15.0"}));
    // The sequence shows the download as a single "progress..." entry, so the fields of the
    // progress events are read from their payloads.
    auto progress = app.payloads("app-update-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front()["version"], "0.15.0");
    EXPECT_EQ(progress.front()["total"], installer.size()) << "the announced size travels with the progress";

    EXPECT_EQ(control->pending_version(), "0.15.0");
    // Taking moves the installer out of control. It has to go back through store_pending() below,
    // or the second pass would find nothing waiting and the checks after it would fail.
    auto taken = control->take_pending();
    ASSERT_TRUE(taken);
    EXPECT_EQ(test::read_text(taken->installer_path()), installer);
    // Masking with perms::all leaves the nine read, write and execute bits: 0700 for the folder
    // and 0600 for the file in it.
    EXPECT_EQ(fs::status(taken->folder.path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(taken->installer_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "private, and not executable before it is started";
    EXPECT_EQ(taken->folder.path().parent_path(), home() / ".local/state/app.quindal.desktop");
    control->store_pending(std::move(*taken));
    // Compared as text, so this also fixes the order and spelling of the keys. After a complete
    // download, downloaded and total are both 300000.
    EXPECT_EQ(json::dump(to_json(control->snapshot())),
              R"({"version":"0.15.0","enabled":true,"required":false,"found":"0.15.0","downloaded":300000,)"
              R"("total":300000,"failed":false,"noRelease":false})");
    EXPECT_EQ(app_update::update_report_status(status), "ready");
    EXPECT_EQ(status.latest_downloaded(), app_update::Version::parse("0.15.0"));

    EXPECT_EQ(events_of_pass(), Names{}) << "the same release again sends nothing";
    EXPECT_EQ(control->pending_version(), "0.15.0");
}

TEST_F(UpdatePass, no_release_withdraws_a_found_one_drops_its_installer_and_the_attempt_file)
{
    // The second case has no platform entry at all and still succeeds, so the version is compared
    // before a platform is looked up. In the reverse order it would end as a failed check.
    struct Case {
        int status;
        std::string body;
        const char* why;
    } cases[] = {
        {204, "", "status 204 means no release"},
        {200, R"({"version":"0.14.43","platforms":{}})", "the running version is not newer (nor is a platform needed)"},
        {200, R"({"version":"0.14.42","url":"https://x/y","signature":"z"})", "an older version"},
    };
    // The case before ended with nothing kept, so each round first needs a pass of its own that
    // downloads 0.15.0. offer() also sets the status back to 200.
    for (const auto& c : cases) {
        offer("0.15.0");
        pass();
        ASSERT_EQ(control->pending_version(), "0.15.0") << c.why;
        // Written by hand so that there is a file whose removal can be seen.
        test::write_text(attempt_file(), "0.15.0");

        set_manifest(c.status, c.body);
        app.clear();
        auto outcome = pass();
        EXPECT_EQ(outcome.end, PassEnd::Success) << c.why << ": " << outcome.failure;
        EXPECT_EQ(app.sequence(), (Names{"app-update-withdrawn", "app-update-none"})) << c.why;
        EXPECT_EQ(control->pending_version(), std::nullopt) << c.why;
        EXPECT_EQ(test::update_folder_names(), Names{}) << "the dropped installer's folder goes with it: " << c.why;
        EXPECT_FALSE(fs::exists(attempt_file())) << c.why;
        EXPECT_TRUE(status.no_release_flag.load()) << c.why;
        EXPECT_FALSE(status.ready_flag.load()) << c.why;
        EXPECT_EQ(status.found_version(), std::nullopt) << c.why;

        // The withdrawn event marks the step from found to not found. The found version is empty
        // by now, so a further pass repeats just the other event.
        EXPECT_EQ(events_of_pass(), (Names{"app-update-none"})) << "nothing was found any more: " << c.why;
    }
    // The last case's manifest, version 0.14.42, is still being served, so this pass also ends
    // with no release and moves the report from InstallFailed to On.
    status.set_report(app_update::ReportStatus::InstallFailed);
    pass();
    EXPECT_EQ(app_update::update_report_status(status), "on") << "no release clears even a failed install";
}

TEST_F(UpdatePass, unusable_manifests_fail_the_check)
{
    std::string signature = signer.sign_base64(installer, "version:0.15.0");
    struct Case {
        int status;
        std::string body;
        const char* why;
    } cases[] = {
        {500, R"({"version":"0.15.0"})", "a status outside 200..299"},
        {404, "", "not found"},
        {200, "not json", "a body that is not JSON"},
        {200, R"({"version":"0.15.0","pub_date":"2025-02-30T12:00:00Z","url":"https://x/i","signature":"s"})",
         "a date that does not exist"},
        {200, R"({"version":"0.15.0","pub_date":"yesterday","url":"https://x/i","signature":"s"})", "a date that is no date"},
        {200, R"({"version":"0.15.0","platforms":{"windows-x86_64":{"url":"https://x/i","signature":"s"}}})",
         "no entry for this platform"},
        {200, R"({"version":"0.15.0"})", "neither platforms nor a top-level url"},
        {200, R"({"version":"0.15","url":"https://x/i","signature":"s"})", "a version that is not semantic"},
        {200, R"({"version":"0.15.0","version":"0.16.0","url":"https://x/i","signature":"s"})", "a key given twice"},
    };
    for (const auto& c : cases) {
        // Reset so that check_failed below has to come from this pass and not from the case
        // before.
        status.set_report(app_update::ReportStatus::On);
        set_manifest(c.status, c.body);
        app.clear();
        auto outcome = pass();
        EXPECT_EQ(outcome.end, PassEnd::Failure) << c.why;
        // No version was found earlier, so the event carries none. There is no found event either:
        // these manifests are refused before their release is announced.
        EXPECT_EQ(app.sequence(), (Names{"app-update-check-failed"})) << c.why;
        EXPECT_EQ(app_update::update_report_status(status), "check_failed") << c.why;
        EXPECT_TRUE(status.failed_flag.load()) << c.why;
    }
    // One value that joins a leap day, a second of 60, a fraction and a numeric offset, all of
    // which must be accepted.
    EXPECT_TRUE(app_update::is_rfc3339("2024-02-29T23:59:60.5+03:00"));
    EXPECT_FALSE(app_update::is_rfc3339("2023-02-29T00:00:00Z")) << "not a leap year";
    EXPECT_FALSE(app_update::is_rfc3339("2025-03-01 12:00:00Z")) << "a space for T";
}

TEST_F(UpdatePass, a_failed_check_reports_the_found_version_unless_its_installer_waits)
{
    // The server announces 300000 bytes, so a limit of 1000 ends the download before any progress.
    // The version has been recorded as found by then, which the next step relies on.
    settings.max_installer_bytes = 1000;
    control = std::make_unique<UpdateControl>(status, settings);
    offer("0.15.0");
    EXPECT_EQ(events_of_pass(), (Names{"app-update-found 0.15.0", "app-update-failed 0.15.0"}))
        << "an installer over the size limit fails its download";
    EXPECT_EQ(app_update::update_report_status(status), "download_failed");

    // The failed check now names 0.15.0, as status still holds it as found and no installer waits.
    // The event equals that of a failed download; the report tells the two apart, check_failed
    // here and download_failed above.
    set_manifest(503, "");
    EXPECT_EQ(events_of_pass(), (Names{"app-update-failed 0.15.0"})) << "found but not downloaded";
    EXPECT_EQ(app_update::update_report_status(status), "check_failed");

    // 512 << 20 is 536870912 bytes, or 512 MiB. The found event is sent again for the same version
    // below, because its installer was not kept the first time.
    settings.max_installer_bytes = 512ull << 20;
    control = std::make_unique<UpdateControl>(status, settings);
    offer("0.15.0");
    EXPECT_EQ(events_of_pass(), (Names{"app-update-found 0.15.0", "progress...", "app-update-ready 0.15.0"}));
    EXPECT_EQ(app_update::update_report_status(status), "ready");

    set_manifest(503, "");
    EXPECT_EQ(events_of_pass(), Names{}) << "the found version is the one waiting";
    EXPECT_EQ(control->pending_version(), "0.15.0") << "a failed pass keeps the waiting installer";
}

TEST_F(UpdatePass, the_top_level_form_and_an_unannounced_size_are_read)
{
    // There is no platforms object; url and signature stand beside the version. The chunked route
    // sends no Content-Length, so the total stays unknown even when all 300000 bytes have arrived.
    json::Json manifest = {{"version", "0.15.0"},
                           {"url", server.url("/installer-chunked")},
                           {"signature", signer.sign_base64(installer, "version:0.15.0")}};
    set_manifest(200, json::dump(manifest));
    EXPECT_EQ(events_of_pass(), (Names{"app-update-found 0.15.0", "progress...", "app-update-ready 0.15.0"}));
    for (const auto& payload : app.payloads("app-update-progress")) EXPECT_TRUE(payload["total"].is_null());
    EXPECT_TRUE(control->snapshot().total == std::nullopt) << "app_update_state answers total null";
    EXPECT_EQ(control->snapshot().downloaded, installer.size());
}

TEST_F(UpdatePass, only_an_installer_signed_by_the_key_for_the_announced_version_is_kept)
{
    test::TestSigner stranger;
    struct Case {
        std::string signature;
        bool kept;
        const char* why;
    } cases[] = {
        {signer.sign_base64(installer, "version:0.15.0"), true, "signed for this version"},
        {signer.sign_base64(installer, "timestamp:1\tversion:v0.15.0"), true, "a leading v is ignored"},
        {signer.sign_base64(installer, "version:0.15.0", minisign::Algorithm::Legacy), true, "the legacy form"},
        {stranger.sign_base64(installer, "version:0.15.0"), false, "another key"},
        {signer.sign_base64(installer, "version:0.14.99"), false, "signed for another version"},
        {signer.sign_base64(installer, "timestamp:1\tfile:quindal"), false, "the signed version is required"},
        {signer.sign_base64(installer + "x", "version:0.15.0"), false, "other bytes"},
        {"bm90IGEgc2lnbmF0dXJl", false, "not a signature"},
    };
    for (const auto& c : cases) {
        // Both steps undo the case before. With a 0.15.0 installer still waiting, the next pass
        // would be silent and its signature would not be tested.
        control->take_pending();
        status.exchange_found_version(std::nullopt);
        json::Json manifest = {{"version", "0.15.0"},
                               {"platforms", {{"linux-x86_64", {{"url", server.url("/installer")}, {"signature", c.signature}}}}}};
        set_manifest(200, json::dump(manifest));
        // Refused installers show progress too: the signature covers the whole file and is checked
        // after the download, so the failure can come no earlier.
        Names expected = c.kept ? Names{"app-update-found 0.15.0", "progress...", "app-update-ready 0.15.0"}
                                : Names{"app-update-found 0.15.0", "progress...", "app-update-failed 0.15.0"};
        EXPECT_EQ(events_of_pass(), expected) << c.why;
        EXPECT_EQ(control->pending_version().has_value(), c.kept) << c.why;
    }
}

TEST_F(UpdatePass, a_server_that_never_answers_tls_fails_the_check_at_the_connect_limit)
{
    // A stalled TLS set-up ended the pass as its own time limit: no failure event, "failed" false.
    test::SilentListener silent;
    settings.endpoint = silent.url("/downloads/update-{{target}}.json");
    // This limit has to run out well before HANG_GUARD. The outcome then shows which one ended the
    // pass: Failure for the connect limit, TimedOut for the pass's own.
    settings.connect_timeout = std::chrono::milliseconds(300);
    control = std::make_unique<UpdateControl>(status, settings);
    app.clear();
    auto deadline = Clock::now() + test::HANG_GUARD;
    // Called directly because the check below compares the clock with this same deadline, which
    // pass() would replace with its own.
    auto outcome = app_update::run_update_check(app, *control, deadline);
    EXPECT_EQ(outcome.end, PassEnd::Failure) << outcome.failure;
    EXPECT_LT(Clock::now(), deadline) << "the connect limit ended it, not the pass's limit";
    EXPECT_EQ(app.sequence(), (Names{"app-update-check-failed"}));
    EXPECT_TRUE(status.failed_flag.load());
    EXPECT_TRUE(control->snapshot().failed);
    EXPECT_EQ(app_update::update_report_status(status), "check_failed");
}

// Watches the update folder whenever progress is reported.
struct FolderWatchingApp : test::RecordingApp {
    // What the download's file held at each progress event, beside the bytes reported.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> on_disk;
    // Called while on_disk is still empty, before the first entry is added, with the path of the
    // file being downloaded. Later events do not call it again.
    std::function<void(const fs::path&)> on_first_progress;

    // The file is looked at while the event is being delivered, so its size belongs to the byte
    // count in that event. The event then goes on to RecordingApp, which keeps sequence() and
    // payloads() working.
    bool emit(std::string_view event, std::optional<json::Json> payload) override
    {
        if (event == "app-update-progress") {
            auto names = test::update_folder_names();
            // With no folder, or with several, the file that belongs to this event is not known,
            // so nothing is recorded.
            if (names.size() == 1) {
                fs::path file = *app_update::update_folders_parent() / names[0] / "tezmar-installer";
                if (on_disk.empty() && on_first_progress) on_first_progress(file);
                on_disk.emplace_back(fs::file_size(file), (*payload)["downloaded"].get<std::uint64_t>());
            }
        }
        // The payload is given away last, since its byte count is read above.
        return RecordingApp::emit(event, std::move(payload));
    }
};

TEST_F(UpdatePass, an_unannounced_installer_past_the_cap_streams_to_its_file_and_fails_leaving_nothing)
{
    // Downloads were gathered in a growing string, up to the cap in memory.
    settings.max_installer_bytes = installer.size() / 2;
    // The cap is 150000. The server's first two pieces make 131072 bytes and fit; a third would
    // make 196608. So there is progress first and then a failure, and the bytes counted stay
    // within the cap.
    control = std::make_unique<UpdateControl>(status, settings);
    FolderWatchingApp watching;
    offer("0.15.0", "/installer-chunked");
    auto outcome = app_update::run_update_check(watching, *control, Clock::now() + std::chrono::seconds(60));
    EXPECT_EQ(outcome.end, PassEnd::Failure);
    EXPECT_EQ(watching.sequence(), (Names{"app-update-found 0.15.0", "progress...", "app-update-failed 0.15.0"}));
    // Without this check the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(watching.on_disk.empty()) << "progress was reported while the file existed";
    for (const auto& [size, downloaded] : watching.on_disk)
        EXPECT_EQ(size, downloaded) << "every byte reported is already in the file";
    EXPECT_LE(status.downloaded_bytes.load(), settings.max_installer_bytes);
    EXPECT_EQ(test::update_folder_names(), Names{}) << "the failed download's folder is removed";
    EXPECT_EQ(control->pending_version(), std::nullopt);
    EXPECT_EQ(app_update::update_report_status(status), "download_failed");
}

TEST_F(UpdatePass, the_signature_is_checked_against_the_file_as_written)
{
    // The check ran on the bytes in memory, not on what the installer will be started from.
    FolderWatchingApp watching;
    // Changes the first byte from 0 to '#' through a second descriptor. The file is opened without
    // O_TRUNC and pwrite uses its own offset, so the length and the download's write position stay
    // as they were.
    watching.on_first_progress = [](const fs::path& file) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, "#", 1, 0), 1);
        ::close(fd);
    };
    offer("0.15.0", "/installer-chunked");
    auto outcome = app_update::run_update_check(watching, *control, Clock::now() + std::chrono::seconds(60));
    EXPECT_EQ(outcome.end, PassEnd::Failure);
    // The size is still right and the transfer was complete, so the text has to show that the
    // signature check refused the file.
    EXPECT_NE(outcome.failure.find("signature"), std::string::npos) << outcome.failure;
    EXPECT_EQ(watching.sequence(), (Names{"app-update-found 0.15.0", "progress...", "app-update-failed 0.15.0"}));
    EXPECT_EQ(control->pending_version(), std::nullopt);
    EXPECT_EQ(test::update_folder_names(), Names{});
}

TEST_F(UpdatePass, an_announced_size_over_the_limit_fails_before_any_byte)
{
    // The limit is 299999, one byte below the Content-Length of 300000, so the smallest possible
    // excess must already be refused.
    settings.max_installer_bytes = installer.size() - 1;
    control = std::make_unique<UpdateControl>(status, settings);
    offer("0.15.0");
    EXPECT_EQ(events_of_pass(), (Names{"app-update-found 0.15.0", "app-update-failed 0.15.0"}));
    EXPECT_EQ(status.downloaded_bytes.load(), 0u);
    EXPECT_EQ(control->pending_version(), std::nullopt);
}

TEST_F(UpdatePass, progress_of_a_slow_download_comes_at_most_every_250_ms)
{
    std::vector<Clock::time_point> stamps;
    // A local struct cannot reach the function's own variables, so it gets a pointer to the list.
    // It must be set before the pass starts, as emit() follows it without a check.
    struct StampingApp : test::RecordingApp {
        std::vector<Clock::time_point>* stamps;
        bool emit(std::string_view event, std::optional<json::Json> payload) override
        {
            if (event == "app-update-progress") stamps->push_back(Clock::now());
            return RecordingApp::emit(event, std::move(payload));
        }
    } stamping;
    stamping.stamps = &stamps;
    // Pieces arrive at least 150 ms apart. With a first event at 150 ms, the piece at 300 ms comes
    // too soon to be reported, and the one at 450 ms is 300 ms later and may be.
    offer("0.15.0", "/installer-slow");
    auto outcome = app_update::run_update_check(stamping, *control, Clock::now() + std::chrono::seconds(60));
    EXPECT_EQ(outcome.end, PassEnd::Success) << outcome.failure;
    // Two stamps are the least that give the loop a gap to compare.
    ASSERT_GE(stamps.size(), 2u);
    for (std::size_t i = 1; i < stamps.size(); ++i) EXPECT_GE(stamps[i] - stamps[i - 1], std::chrono::milliseconds(250));
    auto payloads = stamping.payloads("app-update-progress");
    EXPECT_LE(payloads.front()["downloaded"].get<std::uint64_t>(), 50000u) << "the first chunk is always announced";
    EXPECT_EQ(stamping.sequence().back(), "app-update-ready 0.15.0");
}

TEST_F(UpdatePass, a_pass_stands_aside_while_an_installer_is_being_started)
{
    offer("0.15.0");
    pass();
    ASSERT_EQ(control->pending_version(), "0.15.0");

    // Stands for a start in progress. The pass must look at this mark before it sends its request,
    // which the unchanged request count shows.
    control->applying.store(true);
    int before = manifest_requests;
    EXPECT_EQ(events_of_pass(), Names{});
    EXPECT_EQ(manifest_requests, before) << "the pass ends before asking the server";
    // Cleared, or the next pass would also end at once and the hook below would not run.
    control->applying.store(false);

    // A pass already running when the start begins keeps the installer it then no longer sees offered.
    on_manifest = [this] { control->applying.store(true); };
    // The hook sets applying after the pass has made its first check and before the 204 is
    // answered. The release is withdrawn in the events, but the installer and ready_flag stay,
    // since dropping them would remove the file from under the start.
    set_manifest(204, "");
    EXPECT_EQ(events_of_pass(), (Names{"app-update-withdrawn", "app-update-none"}));
    EXPECT_EQ(control->pending_version(), "0.15.0");
    EXPECT_TRUE(status.ready_flag.load());
}

TEST_F(UpdatePass, a_pass_past_its_time_limit_is_abandoned_without_its_own_events)
{
    // The six pieces need at least 900 ms, so a limit of 400 ms runs out before the download can
    // finish, even on a fast machine.
    offer("0.15.0", "/installer-slow");
    app.clear();
    auto outcome = app_update::run_update_check(app, *control, Clock::now() + std::chrono::milliseconds(400));
    EXPECT_EQ(outcome.end, PassEnd::TimedOut) << outcome.failure;
    // How far the download got before the limit depends on the machine's load; what matters is
    // that the pass itself reports no failure: the schedule does that for a time limit.
    auto sequence = app.sequence();
    ASSERT_FALSE(sequence.empty());
    EXPECT_TRUE(sequence.back() == "progress..." || sequence.back() == "app-update-found 0.15.0") << sequence.back();
    EXPECT_EQ(control->pending_version(), std::nullopt);
}

} // namespace
} // namespace quindal
