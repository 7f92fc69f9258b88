/*
 * Runs version_check and purchase_check against a scripted ipatool and compares what each one
 * returns. Badly formed identifiers and a busy control come back as errors, while a refusal by the
 * store, a missing sign-in, a timeout or an unusable tool come back as values carrying a status or
 * a stop. A test first scripts a reply under the command's name, then makes the check, and may
 * read the recorded calls afterwards. What is learnt about the tool's dialect, the timeout and the
 * sign-in preparation handle outlive a single test, so the order of setting and resetting them
 * matters.
 */
#include <gtest/gtest.h>

#include "appstore/checks.hpp"
#include "appstore/ipatool.hpp"
#include "signin/ipatool_dialect.hpp"
#include "signin/login_prepare.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/temp_home.hpp"

namespace quindal::downloads {
namespace {

using json::Json;
using records::CheckStop;

TEST(Checks, identifiers_are_checked_before_anything_else)
{
    DownloadControl control;
    struct Case {
        std::string app;
        std::string version;
        bool version_ok;
        bool purchase_ok;
        const char* why;
    };
    // The rows with "0" and "000" tell the two checks apart: version_check refuses them as
    // invalid, while purchase_check lets them through and ends as busy. The 21-digit row is longer
    // than any unsigned 64-bit number, whose largest value has 20 digits.
    const Case cases[] = {
        {"0", "1", false, true, "an all-zero app id passes only the purchase check"},
        {"000", "1", false, true, "several zeros likewise"},
        {"1", "000", false, true, "an all-zero version"},
        {"123456789012345678901", "1", false, false, "21 digits"},
        {"", "1", false, false, "empty"},
        {"12 3", "1", false, false, "a space"},
        {"+12", "1", false, false, "a sign"},
    };
    control.transfer_active = true; // an identifier that passes meets the busy guard instead
    for (const auto& c : cases) {
        auto version = version_check(control, c.app, c.version);
        // Both outcomes expected here are errors, and the assertion has to come first because
        // error() may only be read when no value is held.
        ASSERT_FALSE(version) << c.why;
        EXPECT_EQ(version.error().code, c.version_ok ? "busy" : "invalid") << c.why;
        // Only the invalid outcome carries this text, so a row expected to end as busy is not held
        // to it.
        if (!c.version_ok) {
            EXPECT_EQ(version.error().message, "У версии нет данных App Store — проверить нельзя.");
        }
        auto purchase = purchase_check(control, c.app);
        ASSERT_FALSE(purchase) << c.why;
        EXPECT_EQ(purchase.error().code, c.purchase_ok ? "busy" : "invalid") << c.why;
    }
}

class CheckRuns : public test::TempHome {
protected:
    void SetUp() override
    {
        // The base goes first because root() and tools_bin(), used below, belong to TempHome.
        TempHome::SetUp();
        // A dialect learnt in one test is remembered by later checks in the same process, so it is
        // dropped here and again in TearDown; otherwise the number of calls a test sees would
        // depend on which tests ran before it.
        signin::forget_dialects();
        scenario = std::make_unique<test::IpatoolScenario>(root() / "scenario", tools_bin());
        // This account file is what makes the checks count as signed in; removing it is how a test
        // becomes signed out.
        test::write_text(root() / "state.json",
                         R"({"email":"anna@example.com","name":"Anna","dsid":"7","storeFront":"143469-16,29"})");
        scenario->set("state", (root() / "state.json").string());
    }
    void TearDown() override
    {
        // check_timeout() hands out a reference to a value that outlives the test. Restoring it
        // here rather than in the test body covers a test that an ASSERT ended early.
        check_timeout() = std::chrono::milliseconds(30000);
        // The scenario works in a folder below root(), so it is released before the base tears
        // that home down.
        scenario.reset();
        signin::forget_dialects();
        TempHome::TearDown();
    }
    std::unique_ptr<test::IpatoolScenario> scenario;
    DownloadControl control;
};

TEST_F(CheckRuns, answers_what_apple_says_and_releases_the_guard_every_time)
{
    // A row fills in only the answer type its command produces; the other member stays at its
    // default and is not compared.
    struct Case {
        const char* command;
        Json reply;
        records::VersionCheck version; // for get-version-metadata
        records::PurchaseCheck purchase; // for list-versions
        const char* why;
    };
    // Three rows exit with 1 yet end differently, so the error text decides and not the exit code:
    // "no longer available" and "license is required" give unavailable, while "http 429" gives a
    // stop with the code "rate".
    const Case cases[] = {
        {"get-version-metadata", {{"stdout", {Json{{"displayVersion", "2.1"}, {"success", true}}}}},
         {"available", "2.1", {}}, {}, "a version"},
        {"get-version-metadata",
         {{"stdout", {test::error_line("this version is no longer available")}}, {"exit", 1}},
         {"unavailable", {}, {}}, {}, "a version gone"},
        {"get-version-metadata", {{"stdout", {test::error_line("too many requests (http 429)")}}, {"exit", 1}},
         {"stop", {}, CheckStop{"rate", "Apple ограничила частоту запросов. Проверенное сохранено, продолжите позже."}},
         {}, "a rate limit"},
        {"list-versions", {{"stdout", {Json{{"externalVersionIdentifiers", {1, 2}}, {"success", true}}}}}, {},
         {"available", {}}, "a version list"},
        {"list-versions", {{"stdout", {test::error_line("license is required")}}, {"exit", 1}}, {},
         {"unavailable", {}}, "not this account's app"},
    };
    for (const auto& c : cases) {
        scenario->answer(c.command, c.reply);
        if (std::string_view(c.command) == "list-versions") {
            auto answer = purchase_check(control, "123");
            // Even the rate limit arrives as a value, so a failed assertion here means the check
            // itself was refused, not that the store said no.
            ASSERT_TRUE(answer) << c.why;
            EXPECT_EQ(*answer, c.purchase) << c.why;
        } else {
            auto answer = version_check(control, "123", "456");
            ASSERT_TRUE(answer) << c.why;
            EXPECT_EQ(*answer, c.version) << c.why;
        }
        // The same control serves the next row, so a guard left set after one answer would carry
        // over into the following check.
        EXPECT_FALSE(*control.operation_running) << c.why;
    }
    auto calls = scenario->calls();
    // Whole argument lists are compared, order included. The version lookup sends both ids and no
    // platform, whereas the version list sends one id and adds --platform iphone.
    EXPECT_EQ(calls[1], (std::vector<std::string>{"--format", "json", "--non-interactive", "get-version-metadata",
                                                  "--app-id", "123", "--external-version-id", "456"}));
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"--format", "json", "--non-interactive", "list-versions",
                                                      "--app-id", "123", "--platform", "iphone"}));
}

TEST_F(CheckRuns, stops_without_a_sign_in_and_on_a_tool_that_does_not_answer)
{
    std::filesystem::remove(root() / "state.json");
    auto signed_out = purchase_check(control, "123");
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(signed_out->stop, (CheckStop{"apple_login", "Войдите в Apple ID, чтобы проверить доступность."}));

    // Signing in again lets the next check get as far as the tool; without the file it would end
    // at the apple_login stop just seen.
    test::write_text(root() / "state.json",
                     R"({"email":"anna@example.com","name":"Anna","dsid":"7","storeFront":"143469-16,29"})");
    // A reply that hangs is cut off after 300 ms, so the test does not wait out the 30 seconds
    // that TearDown puts back.
    check_timeout() = std::chrono::milliseconds(300);
    scenario->answer("get-version-metadata", {{"hang", true}});
    auto slow = version_check(control, "123", "456");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->status, "stop");
    EXPECT_EQ(slow->stop,
              (CheckStop{"network", "Apple не ответила вовремя. Проверенное сохранено, продолжите позже."}));
    EXPECT_FALSE(*control.operation_running);
}

TEST_F(CheckRuns, the_public_tool_is_asked_without_the_platform_and_read_in_its_own_form)
{
    scenario->set("dialect", "public");
    scenario->answer("list-versions",
                     {{"stdout", {Json{{"level", "info"}, {"bundleID", "com.example.demo"},
                                       {"externalVersionIdentifiers", {"11", "12"}}, {"success", true}}}}});
    scenario->answer("get-version-metadata",
                     {{"stdout", {Json{{"level", "info"}, {"displayVersion", "3.0"}, {"externalVersionID", "12"},
                                       {"releaseDate", "2024-01-01T00:00:00Z"}, {"success", true}}}}});
    auto purchase = purchase_check(control, "123");
    ASSERT_TRUE(purchase);
    EXPECT_EQ(purchase->status, "available");
    auto version = version_check(control, "123", "12");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->version, "3.0");
    auto again = purchase_check(control, "123");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, "available");

    // The command stands at index 3, behind "--format", "json" and "--non-interactive"; the size
    // test keeps shorter calls from being read past their end.
    std::vector<std::vector<std::string>> lists;
    for (const auto& call : scenario->calls())
        if (call.size() > 3 && call[3] == "list-versions") lists.push_back(call);
    ASSERT_EQ(lists.size(), 3u) << "refused once, then learnt for the file";
    // Eight arguments include --platform iphone, six leave it out. The first purchase check makes
    // two calls, 8 then 6, and still answers "available"; the second goes straight to the
    // 6-argument form because the dialect is already known.
    EXPECT_EQ(lists[0].size(), 8u);
    EXPECT_EQ(lists[1].size(), 6u);
    EXPECT_EQ(lists[2].size(), 6u);
}

TEST_F(CheckRuns, a_tool_of_neither_dialect_and_a_missing_tool_give_the_tool_stop)
{
    // The reply is tied to the command and not to its arguments, so asking again without
    // --platform cannot succeed either.
    scenario->answer("list-versions", {{"stderr", {"Error: unknown flag: --platform"}}, {"exit", 1}});
    auto refused = purchase_check(control, "123");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->stop, ipatool::tool_check_stop("unsuitable_tool").stop) << "a tool that runs is never called missing";

    // Sign-in files that can never come, because the tool is missing, are not waited for.
    auto prepare = std::make_shared<login_prepare::PrepareShared>();
    prepare->status.state = "failed";
    prepare->status.reason = "missing_tool";
    // The handle belongs to the process and TearDown does not take it back. It is set after the
    // unsuitable-tool part, which needs a check that still reaches the tool.
    login_prepare::set_prepare_handle(prepare);
    ASSERT_EQ(login_prepare::prepare_handle(), prepare) << "another test of this process set the handle first";
    auto gated = version_check(control, "123", "456");
    ASSERT_TRUE(gated);
    EXPECT_EQ(gated->stop, ipatool::tool_check_stop("missing_tool").stop);
}

} // namespace
} // namespace quindal::downloads
