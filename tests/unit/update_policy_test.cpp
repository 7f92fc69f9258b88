/*
 * Checks the update rules that need no server: how versions are ordered, what answer headers
 * change, which report text is chosen, and what the snapshot and the two update commands return.
 * apply_update_policy turns a minimum or latest header into required_flag, an event and a wake for
 * the check, and the policy tests read these back. try_take() uses up a wake, so a later check
 * does not see an earlier one. The cases assume a running version of 0.14.43.
 */
#include <gtest/gtest.h>

#include "update/app_update.hpp"
#include "main/commands.hpp"
#include "support/temp_home.hpp"
#include "support/update_fixture.hpp"

namespace quindal {
namespace {

using app_update::UpdateControl;
using app_update::UpdateStatus;
using app_update::Version;
using platform::HttpHeaders;

TEST(UpdateVersion, compares_by_numbers_then_pre_release_then_build)
{
    // The order is that of Semantic Versioning with one addition: the standard leaves build
    // metadata out of precedence, while here it decides between versions that are otherwise equal,
    // so +build.2 comes before +build.10.
    struct Case {
        const char* lower;
        const char* higher;
        const char* why;
    } cases[] = {
        {"0.14.43", "0.15.0", "minor before patch"},
        {"0.14.9", "0.14.43", "numbers compare as numbers"},
        {"0.14.44-rc.1", "0.14.44", "a pre-release ranks below its release"},
        {"0.14.43", "0.14.44-rc.1", "a pre-release of a later patch is newer"},
        {"1.0.0-alpha", "1.0.0-alpha.1", "a longer pre-release ranks higher"},
        {"1.0.0-alpha.2", "1.0.0-alpha.10", "numeric identifiers by value"},
        {"1.0.0-2", "1.0.0-alpha", "numbers rank below words"},
        {"1.0.0-beta", "1.0.0-rc", "words by their bytes"},
        {"1.0.0", "1.0.0+build.1", "build metadata only breaks a tie"},
        {"1.0.0+build.2", "1.0.0+build.10", "build numbers by value"},
    };
    for (const auto& c : cases) {
        auto lower = Version::parse(c.lower);
        auto higher = Version::parse(c.higher);
        ASSERT_TRUE(lower && higher) << c.why;
        // Both directions are tested, so a comparison that answered true either way round would be
        // caught.
        EXPECT_LT(*lower, *higher) << c.why;
        EXPECT_GT(*higher, *lower) << c.why;
    }
    // Many cases here and in the pass tests are written around this number. When the package
    // version changes, they have to be gone through again.
    EXPECT_EQ(*Version::parse("0.14.43"), app_update::package_version());
    // Leading zeros are refused in the main numbers and in numeric pre-release parts. The last
    // value is above the 64-bit maximum of 18446744073709551615 and has to be refused, not wrapped
    // to a smaller number.
    for (const char* bad : {"v0.15.0", "0.15", "0.15.0.1", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", " 1.2.3",
                            "1.2.3-a..b", "99999999999999999999.0.0"})
        EXPECT_FALSE(Version::parse(bad).has_value()) << bad;
    EXPECT_TRUE(Version::parse("1.2.3-rc.1+build.007").has_value()) << "leading zeros are allowed in build metadata";
}

class UpdatePolicy : public ::testing::Test {
protected:
    UpdateStatus status;
    test::RecordingApp app;

    // The handle is set before each test, so changes reach app as events. The start-up test below
    // covers the time before that.
    void SetUp() override { status.set_app_handle(&app); }
};

TEST_F(UpdatePolicy, the_minimum_header_decides_whether_an_update_is_required)
{
    struct Case {
        std::string value;
        bool required;
        const char* why;
    } cases[] = {
        {"0.15.0", true, "newer than the running 0.14.43"},
        {"0.14.43", false, "equal to the running version"},
        {"0.14.44-rc.1", true, "a pre-release of a later version is newer"},
        {"0.14.43-rc.1", false, "a pre-release of the running version is older"},
        {" 0.15.0\t", true, "surrounding white space is removed"},
        {"latest", false, "a word is present but unreadable"},
        {"0.15.0\xc2\xa0", false, "non-ASCII bytes make it unreadable"},
        {"v0.15.0", false, "no leading v in a header"},
        {"", false, "an empty value is unreadable"},
    };
    for (const auto& c : cases) {
        // The flag starts as the opposite of what is expected, so the call has to write it. This
        // shows that an unreadable minimum clears a requirement: with "latest" the flag goes from
        // true to false.
        status.required_flag.store(!c.required);
        // Capitals here and lower case in the tests below: the header's name is matched without
        // regard to case.
        app_update::apply_update_policy(status, HttpHeaders{{"X-Tezmar-Minimum", c.value}});
        EXPECT_EQ(status.required_flag.load(), c.required) << c.why;
    }
}

TEST_F(UpdatePolicy, the_event_and_the_wake_follow_only_a_real_change)
{
    app_update::apply_update_policy(status, {{"x-tezmar-minimum", "0.15.0"}});
    EXPECT_TRUE(status.required_flag.load());
    EXPECT_TRUE(status.check_wake.try_take()) << "a new requirement wakes the check";
    EXPECT_EQ(app.sequence(), (std::vector<std::string>{"app-update-policy true"}));

    app_update::apply_update_policy(status, {{"x-tezmar-minimum", "0.15.0"}});
    EXPECT_EQ(app.events().size(), 1u) << "a second identical answer sends nothing";
    EXPECT_FALSE(status.check_wake.try_take());

    app_update::apply_update_policy(status, {{"Content-Type", "application/json"}});
    EXPECT_TRUE(status.required_flag.load()) << "an answer with neither header changes nothing";
    EXPECT_EQ(app.events().size(), 1u);

    // A latest header without a minimum says that nothing is required any more, so the flag falls
    // and one event reports it. The version equals the running one and gives no reason of its own
    // to wake the check.
    app_update::apply_update_policy(status, {{"x-tezmar-latest", "0.14.43"}});
    EXPECT_FALSE(status.required_flag.load()) << "only a latest header clears the requirement";
    EXPECT_FALSE(status.check_wake.try_take()) << "dropping the requirement wakes nothing";
    EXPECT_EQ(app.sequence(), (std::vector<std::string>{"app-update-policy true", "app-update-policy false"}));

    // Two answers at once: one event per real change.
    std::thread a([&] { app_update::apply_update_policy(status, {{"x-tezmar-minimum", "1.0.0"}}); });
    std::thread b([&] { app_update::apply_update_policy(status, {{"x-tezmar-minimum", "1.0.0"}}); });
    a.join();
    b.join();
    // One event for true, one for false and one from the two threads together: the first to raise
    // the flag sends it, and the other finds it already true. Both threads are joined by now, so
    // the count is final.
    EXPECT_EQ(app.payloads("app-update-policy").size(), 3u);
}

TEST_F(UpdatePolicy, a_newer_latest_version_wakes_the_check_until_it_is_downloaded)
{
    app_update::apply_update_policy(status, {{"x-tezmar-latest", "0.15.0"}});
    EXPECT_TRUE(status.check_wake.try_take()) << "nothing downloaded yet";

    // Set by hand in place of a finished pass, which records the version it downloaded in the same
    // field.
    status.set_latest_downloaded(*Version::parse("0.15.0"));
    app_update::apply_update_policy(status, {{"x-tezmar-latest", "0.15.0"}});
    EXPECT_FALSE(status.check_wake.try_take()) << "that version is downloaded already";

    app_update::apply_update_policy(status, {{"x-tezmar-latest", "0.15.1"}});
    EXPECT_TRUE(status.check_wake.try_take()) << "a later one is not";

    app_update::apply_update_policy(status, {{"x-tezmar-latest", "0.14.43"}});
    EXPECT_FALSE(status.check_wake.try_take()) << "the running version is not newer";
    EXPECT_TRUE(app.events().empty()) << "required stayed false throughout";
}

TEST(UpdatePolicyStartUp, a_change_before_the_handle_is_set_is_stored_without_an_event)
{
    UpdateStatus status;
    test::RecordingApp app;
    // Without a handle there is nowhere to send the event, yet the flag must be stored, because
    // update_required_error() goes by it. Setting the handle afterwards does not send the missed
    // event.
    app_update::apply_update_policy(status, {{"x-tezmar-minimum", "0.15.0"}});
    EXPECT_TRUE(status.required_flag.load());
    status.set_app_handle(&app);
    EXPECT_TRUE(app.events().empty());
    ASSERT_TRUE(app_update::update_required_error(status).has_value());
    // Fixes both the code and the Russian text, which asks the user to update the program and
    // repeat the transfer.
    EXPECT_EQ(to_json(*app_update::update_required_error(status)),
              (json::Json{{"code", "update_required"},
                          {"message", "Нужна новая версия программы. Обновите её и повторите перенос."}}));
    status.required_flag.store(false);
    EXPECT_FALSE(app_update::update_required_error(status).has_value());
}

TEST(UpdateReportStatus, the_first_matching_rule_gives_the_header_text)
{
    using app_update::ReportStatus;
    // A failed install comes first, then a ready installer, then the other reports. DownloadFailed
    // is listed twice to show that ready_flag alone changes its text.
    struct Case {
        ReportStatus report;
        bool ready;
        const char* text;
        const char* why;
    } cases[] = {
        {ReportStatus::InstallFailed, true, "install_failed", "a failed install outranks a ready installer"},
        {ReportStatus::DownloadFailed, true, "ready", "a ready installer outranks a failed download"},
        {ReportStatus::DownloadFailed, false, "download_failed", "a failed download"},
        {ReportStatus::CheckFailed, false, "check_failed", "a failed check"},
        {ReportStatus::On, false, "on", "nothing to report"},
    };
    // A new status for each case, so no report or flag is carried over.
    for (const auto& c : cases) {
        UpdateStatus status;
        status.set_report(c.report);
        status.ready_flag.store(c.ready);
        EXPECT_EQ(app_update::update_report_status(status), c.text) << c.why;
    }
    EXPECT_EQ(app_update::UPDATE_STATUS_HEADER, "X-Tezmar-Update");
}

class UpdateSnapshot : public test::TempHome {};

TEST_F(UpdateSnapshot, writes_absent_values_as_null_and_the_pending_version)
{
    UpdateStatus status;
    app_update::UpdaterSettings settings;
    settings.endpoint = "https://127.0.0.1:9/downloads/update-{{target}}.json"; // an updating build
    UpdateControl control(status, settings);
    // An unknown total is null while the byte count starts at 0, so "size not known" and "nothing
    // received" stay different in the output.
    EXPECT_EQ(json::dump(to_json(control.snapshot())),
              R"({"version":null,"enabled":true,"required":false,"found":null,"downloaded":0,"total":null,)"
              R"("failed":false,"noRelease":false})");

    // The fields are set directly, without a pass. found is read from status, but version comes
    // from the installer waiting in control, so it stays null here.
    status.exchange_found_version("0.15.0");
    status.downloaded_bytes.store(4096);
    status.total_bytes.store(1048576);
    status.required_flag.store(true);
    EXPECT_EQ(json::dump(to_json(control.snapshot())),
              R"({"version":null,"enabled":true,"required":true,"found":"0.15.0","downloaded":4096,"total":1048576,)"
              R"("failed":false,"noRelease":false})")
        << "no installer waits even though one was found";

    control.store_pending(test::pending_install({"0.15.0", "https://x/i", "sig", std::nullopt, std::nullopt}, "bytes"));
    // The snapshot passes the flags on as they are. failed and noRelease can both be true, even
    // beside a waiting version, and nothing in it sorts out such a mix.
    status.failed_flag.store(true);
    status.no_release_flag.store(true);
    EXPECT_EQ(json::dump(to_json(control.snapshot())),
              R"({"version":"0.15.0","enabled":true,"required":true,"found":"0.15.0","downloaded":4096,)"
              R"("total":1048576,"failed":true,"noRelease":true})");
}

class UpdateRows : public test::TempHome {};

TEST_F(UpdateRows, app_update_state_and_app_update_now_answer_through_the_command_table)
{
    // Settings of its own for an updating build: the process's are read once, by whichever test
    // of the process gets to them first.
    app_update::UpdaterSettings settings;
    settings.endpoint = "https://127.0.0.1:9/downloads/update-{{target}}.json";
    UpdateStatus status;
    test::RecordingApp app;
    // The control is the last member of the aggregate and works on the status declared above,
    // which therefore has to outlive states.
    AppStates states{{}, {}, {}, {}, {}, {}, {}, {}, UpdateControl(status, settings)};
    const CommandRow* state_row = find_command("app_update_state");
    const CommandRow* now_row = find_command("app_update_now");
    // The rows are dereferenced next, so a command missing from the table has to stop the test
    // here.
    ASSERT_NE(state_row, nullptr);
    ASSERT_NE(now_row, nullptr);
    EXPECT_EQ(state_row->kind, CommandKind::Sync);
    EXPECT_EQ(now_row->kind, CommandKind::Async);

    json::Value no_args = json::Value::object();
    Call state_call("app_update_state", no_args, app, states);
    auto state = state_row->run(state_call);
    ASSERT_TRUE(state);
    EXPECT_EQ(json::dump(*state),
              R"({"version":null,"enabled":true,"required":false,"found":null,"downloaded":0,"total":null,)"
              R"("failed":false,"noRelease":false})");

    // The failure of app_update_now is the message text alone, not an error record.
    Call now_call("app_update_now", no_args, app, states);
    // No installer waits, so the command fails. The expected text says that the update is still
    // downloading.
    auto now = now_row->run(now_call);
    ASSERT_FALSE(now);
    EXPECT_EQ(now.error(), json::Json("Обновление ещё загружается"));
    EXPECT_FALSE(states.update.applying.load()) << "the applying mark is cleared again";

    // There is still no installer, yet the answer becomes the request to wait for the transfer to
    // end. So busy is looked at before the waiting installer, and that order decides which message
    // the user sees.
    states.update.busy.store(true);
    auto busy = now_row->run(now_call);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), json::Json("Дождитесь окончания переноса"));
}

} // namespace
} // namespace quindal
