/*
 * Checks how a download request becomes a verified package on disk, by running download_app
 * against a scripted ipatool and looking at the result, the folder, the journal and the tool's
 * recorded calls. Two plain tests cover account matching and the argument list; the others share a
 * fixture that builds a fresh home, folder and scenario. A test scripts the reply first, then
 * calls the engine, directly or on a second thread when it has to act while the tool runs. A
 * refusal or an unusable tool comes back as an error, while a finished, failed or cancelled run is
 * a value with a status. Timing and learnt dialects outlive a test, so the fixture resets them
 * around each one.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "appstore/download_engine.hpp"
#include "common/apple_id.hpp"
#include "platform/files.hpp"
#include "signin/ipatool_dialect.hpp"
#include "support/eventually.hpp"
#include "support/ipa_builder.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/live_attempt.hpp"
#include "support/peak_memory.hpp"
#include "support/plist_builder.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal::downloads {
namespace {

using json::Json;
using records::AccountStatus;
using records::ExpectedAccount;

// Dereferenced without a check during static initialisation, so the literal has to be an address
// that normalize_apple_id accepts.
const std::string anna_hash = *normalize_apple_id("anna@example.com");
const std::string boris_hash = *normalize_apple_id("boris@example.com");

// Builds the account side of a comparison. Passing std::nullopt as the dsid models a tool that
// reports only an e-mail.
AccountStatus signed_in(std::optional<std::string> dsid, const std::string& hash)
{
    AccountStatus status;
    status.available = true;
    status.dsid = std::move(dsid);
    status.email_hash = hash;
    return status;
}

// A dsid decides only when both sides have one: expected 7 against 8 fails although the e-mail
// hashes are equal. With a dsid missing on either side the hashes decide, and a missing hash then
// means no match rather than a wildcard.
TEST(DownloadAccountMatch, compares_dsids_when_both_have_one_and_e_mail_hashes_otherwise)
{
    // Left as default-constructed, this stands for nobody signed in; it must not match even a
    // candidate that has both a dsid and a hash.
    AccountStatus signed_out;
    struct Case {
        ExpectedAccount candidate;
        AccountStatus account;
        bool matches;
        const char* why;
    };
    const Case cases[] = {
        {{"7", anna_hash, {}}, signed_in("7", anna_hash), true, "same dsid"},
        {{"7", anna_hash, {}}, signed_in("8", anna_hash), false, "another dsid wins over the same e-mail"},
        {{"7", anna_hash, {}}, signed_in(std::nullopt, anna_hash), true, "the public tool gives no dsid: e-mail"},
        {{"7", anna_hash, {}}, signed_in(std::nullopt, boris_hash), false, "no dsid there, another e-mail"},
        {{std::nullopt, anna_hash, {}}, signed_in("7", anna_hash), true, "no expected dsid, same e-mail"},
        {{"7", std::nullopt, {}}, signed_in(std::nullopt, anna_hash), false, "nothing to compare"},
        {{"7", anna_hash, {}}, signed_out, false, "nobody signed in"},
    };
    for (const auto& c : cases) EXPECT_EQ(account_matches(c.candidate, c.account), c.matches) << c.why;
}

// The last argument of download_arguments says whether the platform may be named. The whole vector
// is compared, so both the order and the absence of extra flags are fixed.
TEST(DownloadArguments, names_the_version_only_when_one_is_pinned_and_the_platform_only_for_our_tool)
{
    records::DownloadRequest request{"Demo", "com.example.demo", "123", {}, {}, {}};
    const std::filesystem::path partial = "/t/123.partial.ipa";
    const std::vector<std::string> plain = {"--format", "json", "download", "--app-id", "123",
                                            "--platform", "iphone", "--output", "/t/123.partial.ipa"};
    EXPECT_EQ(download_arguments(request, partial, true), plain);
    // An empty string is a present optional, so a test for presence alone would emit the version
    // flag with an empty value.
    request.externalVersionId = "";
    EXPECT_EQ(download_arguments(request, partial, true), plain) << "an empty version pins nothing";
    request.externalVersionId = "456";
    auto pinned = plain;
    pinned.insert(pinned.end(), {"--external-version-id", "456"});
    EXPECT_EQ(download_arguments(request, partial, true), pinned);
    // Without the platform pair the other arguments keep their order, and the pinned version still
    // comes last.
    EXPECT_EQ(download_arguments(request, partial, false),
              (std::vector<std::string>{"--format", "json", "download", "--app-id", "123", "--output",
                                        "/t/123.partial.ipa", "--external-version-id", "456"}));
}

// Gives each test a signed-in account with dsid 7, a transfer that expects that same account, and
// an existing target folder. A plain request therefore passes the checks before the tool starts,
// and a test changes only the one condition it is about.
class DownloadEngine : public test::TempHome {
protected:
    void SetUp() override
    {
        // Goes first because root() and tools_bin() below depend on the temporary home.
        TempHome::SetUp();
        // A dialect learnt in an earlier test would change which arguments the first download call
        // uses, and the tests that count calls would then fail.
        signin::forget_dialects();
        // engine_timing() hands out shared settings by reference, so the copy has to be taken
        // before the poll interval is shortened.
        saved_timing = engine_timing();
        engine_timing().poll = std::chrono::milliseconds(50);
        scenario = std::make_unique<test::IpatoolScenario>(root() / "scenario", tools_bin());
        // This is the account the scripted tool reports. Its dsid and e-mail must agree with the
        // transfer context below, or download_app answers account_mismatch.
        test::write_text(root() / "state.json",
                         R"({"email":"anna@example.com","name":"Anna","dsid":"7","storeFront":"143469-16,29"})");
        scenario->set("state", (root() / "state.json").string());
        folder = root() / "transfer";
        std::filesystem::create_directories(folder);
        control.transfer_folder.set(folder);
        control.transfer_context.set(TransferContext{"anna@example.com", {}, ExpectedAccount{"7", anna_hash, {}}, false});
    }
    // Restores the shared timing, including any limit a test has set, and drops the scenario while
    // the temporary home it lives in still exists.
    void TearDown() override
    {
        engine_timing() = saved_timing;
        scenario.reset();
        signin::forget_dialects();
        TempHome::TearDown();
    }

    // The app id 123 gives the file names the tests look for: 123.partial.ipa while writing, then
    // 123.ipa and 123.json.
    static records::DownloadRequest request(std::optional<std::string> version = {})
    {
        return {"Demo", "com.example.demo", "123", {}, std::move(version), {}};
    }
    // The reply of a download that writes this package in pieces with progress lines.
    static Json growing(test::IpaSpec spec, int pieces = 4)
    {
        // The pieces are spaced so that the engine can poll during the write: 4 pieces at 30 ms
        // are about 120 ms, against a poll interval of 50 ms.
        return {{"package", test::ipa_spec_to_json(spec)}, {"pieces", pieces}, {"pieceDelayMs", 30}};
    }
    // The external version 456 reappears in the stored description. The 300000-byte entry makes
    // the package larger than the 0.20 MB total used in the progress test, so shrinking it would
    // break that test.
    static test::IpaSpec package()
    {
        test::IpaSpec spec;
        spec.external_version = std::string("456");
        spec.files.push_back({"Payload/Demo.app/Demo", "", 300000, false});
        return spec;
    }
    // Sorted because directory iteration has no defined order. Comparing the full list also
    // catches leftover partial or resume files.
    std::vector<std::string> folder_names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Waits until the tool has begun writing, so a cancel lands mid-way.
    void wait_for_file(const std::filesystem::path& path)
    {
        // A failed ASSERT in a helper returns from the helper only; the calling test goes on to
        // its next line.
        ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(path); }));
    }

    // Given the application, the transfer's file is written as well.
    void begin_attempt(AppHandle* app = nullptr) { test::begin_attempt(journal, test::demo_transfer(), app); }
    std::vector<std::string> journal_statuses() { return test::live_statuses(journal); }

    EngineTiming saved_timing;
    std::unique_ptr<test::IpatoolScenario> scenario;
    std::filesystem::path folder;
    // Carries the folder, context, cancel flag and progress between calls. Values set for one
    // download stay in force for the next one in the same test.
    DownloadControl control;
    history::HistoryControl journal;
};

// Follows one successful download through to its two files, its result and the state left in the
// control.
TEST_F(DownloadEngine, stores_a_verified_package_and_its_description)
{
    scenario->answer("download", growing(package()));
    auto result = download_app(request(), std::nullopt, control, journal);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(result) << result.error().code << " " << result.error().message;
    EXPECT_EQ(result->status, "ready") << result->message;
    EXPECT_TRUE(result->started);
    EXPECT_EQ(result->version, "1.0");
    EXPECT_EQ(result->external_version_id, "456");
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"123.ipa", "123.json"}));
    const auto size = std::filesystem::file_size(folder / "123.ipa");
    EXPECT_EQ(result->bytes, size);
    // Compared as exact text: keys in alphabetical order, two-space indent, no final newline. The
    // size is taken from the stored file, so the description has to agree with what is on disk.
    EXPECT_EQ(test::read_text(folder / "123.json"),
              "{\n  \"accountEmail\": \"anna@example.com\",\n  \"appStoreId\": \"123\",\n  \"bundleId\": "
              "\"com.example.demo\",\n  \"bytes\": " +
                  std::to_string(size) +
                  ",\n  \"externalVersionId\": \"456\",\n  \"name\": \"Demo\",\n  \"verified\": true,\n  "
                  "\"version\": \"1.0\"\n}");
    // The last progress stays readable after the call returns, while the running claim has to be
    // released so that another download can start.
    auto progress = control.progress_snapshot();
    EXPECT_EQ(progress.phase, "verifying");
    EXPECT_EQ(progress.bytes, size);
    EXPECT_FALSE(*control.operation_running);
}

TEST_F(DownloadEngine, the_journal_marks_the_app_downloading_once_the_tool_starts_and_not_before)
{
    begin_attempt();
    // With no folder the call fails before the tool is run, which gives the "not before" half of
    // the check.
    control.transfer_folder.set(std::nullopt);
    ASSERT_FALSE(download_app(request(), std::nullopt, control, journal));
    EXPECT_EQ(journal_statuses(), (std::vector<std::string>{"pending", "pending"})) << "refused before the tool";

    control.transfer_folder.set(folder);
    auto spec = growing(package(), 10);
    // Stops the scripted tool after 2 of 10 pieces, so the journal is read while the download is
    // surely unfinished.
    spec["hangAfter"] = 2;
    scenario->answer("download", spec);
    auto running = std::async(std::launch::async, [&] { return download_app(request(), std::nullopt, control, journal); });
    wait_for_file(folder / "123.partial.ipa");
    // Must stay an EXPECT: a fatal assertion would return before the cancel is set, and the
    // destructor of the future from std::async would then wait for the hanging download.
    EXPECT_EQ(journal_statuses(), (std::vector<std::string>{"downloading", "pending"})) << "while the tool runs";
    control.cancel_requested = true;
    ASSERT_TRUE(running.get());
}

TEST_F(DownloadEngine, a_tool_that_cannot_start_leaves_no_download_to_recover)
{
    // Guards against the app marked "downloading" before the tool ran.
    test::RecordingShell shell;
    // The shell is passed so that the transfer is also written to a file, which the simulated
    // restart below reads back.
    begin_attempt(&shell);

    // The two account checks run; the download cannot start.
    test::link_fake_that_stops_starting("ipatool", tools_bin() / "ipatool", 2);
    auto result = download_app(request(), std::nullopt, control, journal);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CommandError::make("launch_failed", "Не удалось запустить скачивание."));
    EXPECT_EQ(journal_statuses(), (std::vector<std::string>{"pending", "pending"}));
    EXPECT_TRUE(folder_names().empty());

    const auto runs = test::runs_after_restart(shell);
    ASSERT_EQ(runs.size(), 1u);
    const records::Item& demo = runs[0].items[0];
    // A pending app comes back from the restart as cancelled, with no error and no steps. Had it
    // been marked downloading, recovery would have had a started download to account for.
    EXPECT_EQ(demo.status, "cancelled");
    EXPECT_FALSE(demo.errorCode);
    EXPECT_TRUE(demo.steps.empty());
}

TEST_F(DownloadEngine, the_progress_never_shows_more_bytes_than_its_total)
{
    // Guards against the public tool's rounded-down total below the bytes it wrote.
    scenario->set("dialect", "public");
    // The bar claims 0.20 MB, which is 0.20 × 1,048,576 ≈ 209,715 bytes, less than the package
    // really holds. The line ends in a carriage return because such a bar redraws itself in place.
    Json reply = {{"package", test::ipa_spec_to_json(package())},
                  {"progress", {"downloading 100% |####################| (0.20/0.20 MB, 3 MB/s)\r"}}};
    scenario->answer("download", reply);
    auto result = download_app(request(), std::nullopt, control, journal);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->status, "ready") << result->message;
    auto progress = control.progress_snapshot();
    EXPECT_EQ(progress.bytes, std::filesystem::file_size(folder / "123.ipa"));
    EXPECT_GT(progress.bytes, 209715u) << "the package is larger than the bar's 0.20 MB";
    // The total is raised to the real size at the end, so a display computes 100 percent and never
    // more.
    EXPECT_EQ(progress.total_bytes, progress.bytes);
}

// The transfer context still holds the e-mail, so its absence from the description comes from the
// personal mode flag and not from missing data.
TEST_F(DownloadEngine, in_personal_mode_the_description_names_no_account)
{
    control.personal_mode = true;
    scenario->answer("download", growing(package(), 1));
    auto result = download_app(request(), std::nullopt, control, journal);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, "ready");
    EXPECT_EQ(test::read_text(folder / "123.json").find("accountEmail"), std::string::npos);
}

// Covers both effects of one cancel: the running tool is stopped and its partial file removed, and
// the next app in the queue is not started.
TEST_F(DownloadEngine, a_cancel_mid_way_removes_the_partial_file_and_stops_the_queue)
{
    auto spec = growing(package(), 10);
    spec["hangAfter"] = 2;
    scenario->answer("download", spec);
    auto running = std::async(std::launch::async, [&] { return download_app(request(), std::nullopt, control, journal); });
    wait_for_file(folder / "123.partial.ipa");
    control.cancel_requested = true;
    auto result = running.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, "cancelled");
    EXPECT_EQ(result->message, "Скачивание остановлено. Неполный пакет удалён.");
    EXPECT_TRUE(result->started);
    EXPECT_TRUE(folder_names().empty());

    // The cancel flag is still set from above. This call answers cancelled with started false and
    // a queue message, which lets a caller tell a skipped app from an interrupted one.
    auto next = download_app(request(), std::nullopt, control, journal);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, "cancelled");
    EXPECT_EQ(next->message, "Очередь остановлена.");
    EXPECT_FALSE(next->started);
}

// The reply hangs without end, so only the 300 ms limit can finish the call. The status is stop,
// not cancelled, although the message is the same as for a user's cancel.
TEST_F(DownloadEngine, a_tool_running_past_the_limit_is_stopped)
{
    engine_timing().limit = std::chrono::milliseconds(300);
    scenario->answer("download", {{"hang", true}});
    auto result = download_app(request(), std::nullopt, control, journal);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, "stop");
    EXPECT_EQ(result->message, "Скачивание остановлено. Неполный пакет удалён.");
    EXPECT_TRUE(folder_names().empty());
}

// An exit code of zero is not taken as success: the package must exist and belong to the requested
// app. Both failures are values with status error, not a failed result.
TEST_F(DownloadEngine, a_package_that_fails_verification_leaves_no_file)
{
    auto wrong = package();
    // The request asks for com.example.demo, so this package is well formed but belongs to another
    // app.
    wrong.bundle_id = "com.example.other";
    struct Case {
        Json reply;
        const char* why;
    };
    const Case cases[] = {
        {growing(wrong, 2), "another app's package"},
        {Json{{"exit", 0}}, "a zero exit without a file"},
    };
    for (const auto& c : cases) {
        scenario->answer("download", c.reply);
        auto result = download_app(request(), std::nullopt, control, journal);
        ASSERT_TRUE(result) << c.why;
        EXPECT_EQ(result->status, "error") << c.why;
        EXPECT_FALSE(result->message.empty()) << c.why;
        EXPECT_TRUE(folder_names().empty()) << c.why;
    }
}

TEST_F(DownloadEngine, a_package_whose_metadata_nests_too_deep_is_refused_and_shared_objects_cost_no_more_than_their_size)
{
    // Guards against a package's metadata overflowing a reader's recursion, or having shared objects
    // copied into gigabytes until the process dies and leaves the partial package behind.
    const struct {
        std::string metadata;
        bool read;
        const char* why;
    } cases[] = {
        {test::deep_xml_arrays(200000), false, "the 200,000-deep reproducer"},
        {test::binary_plist_of(Json{{"itemId", 123}, {"more", {{"$doubling", 21}}}}), true,
         "shared arrays a copying reader would expand to 4 million values"},
    };
    for (const auto& c : cases) {
        auto spec = package();
        // Switches off the builder's own metadata so that the hand-made iTunesMetadata.plist
        // inserted next takes its place.
        spec.metadata = false;
        spec.files.insert(spec.files.begin(), {"iTunesMetadata.plist", c.metadata});
        scenario->answer("download", growing(spec, 2));
        // Taken after the reply is built, so that memory used for making the test data is not
        // counted against the engine.
        const std::uint64_t peak_before = test::peak_resident_bytes();
        auto result = download_app(request(), std::nullopt, control, journal);
        ASSERT_TRUE(result) << c.why << ": " << result.error().message;
        if (c.read) {
            EXPECT_EQ(result->status, "ready") << c.why;
            EXPECT_FALSE(folder_names().empty()) << c.why << ": the package is kept";
        } else {
            EXPECT_EQ(result->status, "error") << c.why;
            EXPECT_EQ(result->message, "Не удалось прочитать метаданные IPA.") << c.why;
            EXPECT_TRUE(folder_names().empty()) << c.why << ": the partial package goes";
        }
        // The limit is 100 × 2^20 = 104,857,600 bytes of growth. The peak is a high-water mark, so
        // memory that was used briefly and already freed still counts.
        EXPECT_LT(test::peak_resident_bytes() - peak_before, 100u << 20) << c.why;
    }
}

TEST_F(DownloadEngine, a_refusal_is_classified_and_offers_a_pinned_retry_only_without_a_version)
{
    // The tool reports the refusal on standard output and exits with 1; the engine has to derive
    // the status and code from that text.
    scenario->answer("download", {{"stdout", {test::error_line("platform version lookup returned no data")}},
                                  {"exit", 1}});
    auto result = download_app(request(), std::nullopt, control, journal);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, "unavailable");
    EXPECT_EQ(result->code, "app_delisted");
    // Retrying with a pinned version makes sense only if none was pinned. The same refusal for a
    // request with version 456 keeps its code but drops the offer.
    EXPECT_TRUE(result->version_retry);
    auto pinned = download_app(request("456"), std::nullopt, control, journal);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->code, "app_delisted");
    EXPECT_FALSE(pinned->version_retry);
}

// Each step spoils one precondition and expects its own error code. The last line then confirms
// that no download command reached the tool.
TEST_F(DownloadEngine, refuses_before_the_tool_starts)
{
    auto other = request();
    // One letter is enough to make the id invalid: it is expected to be digits only.
    other.appStoreId = "12a";
    auto invalid = download_app(other, std::nullopt, control, journal);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code, "invalid_app");

    // Plays the part of another download in progress. The refused call must not clear a claim it
    // did not take, or a third call could run alongside the first.
    control.operation_running->store(true);
    auto busy = download_app(request(), std::nullopt, control, journal);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "busy");
    EXPECT_TRUE(*control.operation_running) << "the running one keeps its claim";
    control.operation_running->store(false);

    // The tool still reports dsid 7 while the transfer now expects 8, so the signed-in account is
    // the wrong one.
    control.transfer_context.set(TransferContext{"anna@example.com", {}, ExpectedAccount{"8", boris_hash, {}}, false});
    auto mismatch = download_app(request(), std::nullopt, control, journal);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().code, "account_mismatch");

    // The mismatching context is still set, yet the answer is folder: the folder is checked before
    // the account.
    control.transfer_folder.set(std::nullopt);
    auto no_folder = download_app(request(), std::nullopt, control, journal);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().code, "folder");
    // The command name is the third argument, after --format json. Shorter calls cannot be
    // downloads, and the size test keeps the index in range.
    for (const auto& call : scenario->calls()) EXPECT_TRUE(call.size() < 3 || call[2] != "download");
}

TEST_F(DownloadEngine, the_public_tool_is_asked_again_without_the_platform_and_its_resume_file_never_mixes_versions)
{
    // Guards against the public tool resuming a cancelled download's "<partial>.tmp" into another version.
    scenario->set("dialect", "public");
    auto spec = growing(package(), 10);
    // Stops after 3 of 10 pieces so that a resume file is left in place when the cancel arrives.
    spec["hangAfter"] = 3;
    scenario->answer("download", spec);
    auto running = std::async(std::launch::async, [&] { return download_app(request(), std::nullopt, control, journal); });
    wait_for_file(folder / "123.partial.ipa.tmp");
    control.cancel_requested = true;
    auto cancelled = running.get();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, "cancelled");
    EXPECT_TRUE(folder_names().empty()) << "the resume file goes with the partial one";

    // The pinned retry of another version into the same name.
    control.cancel_requested = false;
    // Differs from the first package in both version fields, so data carried over from the
    // cancelled download could not pass as version 789 with short version 2.0.
    auto other_version = package();
    other_version.external_version = std::string("789");
    other_version.short_version = "2.0";
    scenario->answer("download", growing(other_version, 3));
    auto ready = download_app(request("789"), std::nullopt, control, journal);
    ASSERT_TRUE(ready) << ready.error().code;
    EXPECT_EQ(ready->status, "ready") << ready->message;
    EXPECT_EQ(ready->version, "2.0");
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"123.ipa", "123.json"}));

    std::vector<std::vector<std::string>> downloads;
    for (const auto& call : scenario->calls())
        if (call.size() > 2 && call[2] == "download") downloads.push_back(call);
    // The first request makes two calls, one refused with the platform and one without it. The
    // second request makes a single call, because the dialect is remembered between downloads.
    ASSERT_EQ(downloads.size(), 3u) << "refused once with the platform, then learnt";
    // Index 5 follows --format json download --app-id 123, so it holds --platform when that is
    // sent and --output when it is not.
    EXPECT_EQ(downloads[0][5], "--platform");
    EXPECT_EQ(downloads[1][5], "--output");
    EXPECT_EQ(downloads[2][5], "--output");
}

TEST_F(DownloadEngine, the_public_tool_found_on_path_alone_downloads)
{
    // Regression: with ipatool only on PATH every download answered "missing_tool".
    scenario.reset();
    std::filesystem::remove(tools_bin() / "ipatool");
    const auto local_bin = home() / ".local" / "bin";
    scenario = std::make_unique<test::IpatoolScenario>(root() / "scenario", local_bin);
    scenario->set("state", (root() / "state.json").string());
    scenario->set("dialect", "public");
    scenario->set("version", "dev");
    scenario->answer("download", growing(package()));
    // The list opens with a relative entry, so the search has to get past it to find the tool in
    // local_bin.
    test::ScopedVariable path("PATH", "bin:" + local_bin.string() + ":/usr/bin:/bin");

    auto result = download_app(request(), std::nullopt, control, journal);
    ASSERT_TRUE(result) << result.error().code << " " << result.error().message;
    EXPECT_EQ(result->status, "ready") << result->message;
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"123.ipa", "123.json"}));
    std::vector<std::vector<std::string>> downloads;
    for (const auto& call : scenario->calls())
        if (call.size() > 2 && call[2] == "download") downloads.push_back(call);
    // The count shows that a tool found through the search path is learnt in the same way as one
    // in the tools folder.
    ASSERT_EQ(downloads.size(), 2u) << "refused once with the platform, then learnt as the public tool";
    // The dialect is stored under the tool's full path, so the lookup has to name the copy in
    // local_bin.
    EXPECT_EQ(signin::known_dialect(local_bin / "ipatool"), signin::Dialect::Public);
}

// An unknown-flag complaint alone does not make a tool the public one. When it cannot be
// recognised as such, the call fails with an error instead of a result with a status.
TEST_F(DownloadEngine, a_tool_that_refuses_our_line_and_is_not_the_public_one_answers_unsuitable_tool)
{
    scenario->answer("download", {{"stderr", {"Error: unknown flag: --platform"}}, {"exit", 1}});
    auto result = download_app(request(), std::nullopt, control, journal);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "unsuitable_tool");
    // Only the fixed start of the message is compared; the rest is printed if the check fails.
    EXPECT_TRUE(result.error().message.starts_with("Скачивание недоступно: ")) << result.error().message;
    EXPECT_TRUE(folder_names().empty());
}

} // namespace
} // namespace quindal::downloads
