#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <sys/types.h>
#include <thread>

#include "catalog/catalog.hpp"
#include "catalog/check.hpp"
#include "catalog/resolved.hpp"
#include "signin/ipatool_dialect.hpp"
#include "support/catalog_service.hpp"
#include "support/eventually.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal::catalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ipatool::CheckAnswer;
using json::Json;
using records::CheckStop;

// The number fills both the first and the last group, so distinct non-negative numbers give
// distinct keys. For example, 26 gives 0000001a-0000-4000-8000-00000000001a.
std::string key_n(int n)
{
    // Four hyphens and 8 + 4 + 4 + 4 + 12 digits make 36 characters, and the last place holds the
    // terminating NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

// Time that moves only when the check waits. A poll either really waits for the tool to answer
// (follow_tool) or passes at once, so a tool that hangs meets the limit without any real waiting.
// Hooks run on the checking thread: on_poll before a poll's wait, after_poll once it has ended,
// on_pause before a pause.
class CheckClock final : public ScheduleClock {
public:
    TimePoint now() override
    {
        std::lock_guard held(m_lock);
        return m_now;
    }
    WaitEnd wait(Notify& signal, TimePoint until, std::stop_token) override
    {
        // The poll is numbered under the lock, but the hooks run after it is released. A hook may
        // call now(), which takes the same non-recursive mutex and would otherwise deadlock.
        std::size_t poll = 0;
        {
            std::lock_guard held(m_lock);
            poll = ++m_polls;
        }
        if (on_poll) on_poll(poll);
        WaitEnd end = WaitEnd::Timer;
        // A signal from the tool ends the poll without moving the time. If the tool is not
        // followed, or stays silent for the whole guard, the poll counts as run out and time jumps
        // to its end.
        if (follow_tool && signal.wait_for(test::HANG_GUARD)) end = WaitEnd::Signal;
        else advance_to(until);
        if (after_poll) after_poll(poll);
        return end;
    }
    bool sleep_until(TimePoint until, std::stop_token) override
    {
        std::size_t pause = 0;
        {
            std::lock_guard held(m_lock);
            // The length is taken before the time moves, so it is the pause the check asked for.
            // Afterwards the difference would be zero.
            m_pauses.push_back(until - m_now);
            pause = m_pauses.size();
        }
        if (on_pause) on_pause(pause);
        // The hook above runs before this step, so whatever it changes happens at the start of the
        // pause.
        advance_to(until);
        return true;
    }

    std::size_t polls()
    {
        std::lock_guard held(m_lock);
        return m_polls;
    }
    std::vector<std::chrono::nanoseconds> pauses()
    {
        std::lock_guard held(m_lock);
        return m_pauses;
    }

    // True lets a poll wait for the real tool. Tests with a hanging tool set it to false, or each
    // poll would sit out the real guard time.
    bool follow_tool = true;
    std::function<void(std::size_t)> on_poll;
    std::function<void(std::size_t)> after_poll;
    std::function<void(std::size_t)> on_pause;
    // Must stay declared above m_now, which is initialised from it; members are initialised in the
    // order of their declaration.
    const TimePoint start = TimePoint(1000s);

private:
    void advance_to(TimePoint until)
    {
        std::lock_guard held(m_lock);
        // Taking the later of the two keeps time from running backwards when a deadline has
        // already passed.
        m_now = std::max(m_now, until);
    }

    std::mutex m_lock;
    TimePoint m_now = start;
    std::size_t m_polls = 0;
    std::vector<std::chrono::nanoseconds> m_pauses;
};

// Scripts a successful listing: one line on standard output that carries the version identifiers
// and a success mark. No exit code is given, unlike in a refusal.
Json versions(std::initializer_list<const char*> ids)
{
    Json list = Json::array();
    for (const char* id : ids) list.push_back(id);
    return {{"stdout", {Json{{"externalVersionIdentifiers", list}, {"success", true}}}}};
}

// Scripts a failed listing: an error line on standard output together with exit code 1. The text
// of the error decides the outcome, as the tests below show: a missing licence means unavailable,
// while an odd text means unknown.
Json refusal(const char* error)
{
    return {{"stdout", {test::error_line(error)}}, {"exit", 1}};
}

class CatalogCheck : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        // The state below outlives a test because it belongs to the process. Without the reset, an
        // earlier test's account, dialect or cancel flag would leak into this one.
        forget_resolved_catalog();
        signin::forget_dialects();
        CATALOG_CHECK_STOP.store(false);
        scenario = std::make_unique<test::IpatoolScenario>(root() / "scenario", tools_bin());
        sign_in("7");
        scenario->set("state", (root() / "state.json").string());
        stand_in.start();
        // The check takes its time from this pointer, so a test that wants a fresh clock only has
        // to swap it.
        timing.clock = &clock;
    }
    void TearDown() override
    {
        // Checked here rather than in single tests, so successes, refusals, cancels and timeouts
        // are all covered.
        EXPECT_FALSE(*control.operation_running) << "the busy guard is released on every way out";
        EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
        // The scenario goes while the temporary home still exists, since its folder lies inside
        // that home.
        scenario.reset();
        forget_resolved_catalog();
        signin::forget_dialects();
        CATALOG_CHECK_STOP.store(false);
        TempHome::TearDown();
    }

    // Writes the account state that the scripted tool is pointed at in SetUp. The dsid is what the
    // memory is later tied to: signing in with "7" gives a memory whose account is "7".
    void sign_in(const std::string& dsid)
    {
        test::write_text(root() / "state.json",
                         R"({"email":"anna@example.com","name":"Anna","dsid":")" + dsid + R"(","storeFront":"143469-16,29"})");
    }
    // Makes the service answer key n with the bundle id com.example.App followed by n and the
    // given App Store id. A key that was not registered this way is reported as gone.
    void resolvable(int n, const std::string& app_store_id)
    {
        stand_in.update([&](test::CatalogScenario& s) { s.resolvable[key_n(n)] = {"com.example.App" + std::to_string(n), app_store_id}; });
    }

    // Builds a new client for each call, so nothing kept in a client carries over from one check
    // to the next. Its data folder lies in the temporary home.
    std::expected<records::CatalogCheckResult, CommandError> check(const std::vector<std::string>& keys)
    {
        service::ServiceClient client({stand_in.base_address(), stand_in.ca_file(), test::HANG_GUARD},
                                      {[this]() -> std::expected<fs::path, platform::PlatformError> { return root() / "data"; },
                                       [](const platform::HttpHeaders&) {}, [] { return std::string("on"); }});
        return catalog_check(shell, control, client, keys, timing);
    }

    // "key status" for each "catalog-check" event, in order.
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        for (const auto& event : shell.events()) {
            // An event of another name fails the test, but its key and status would still be read
            // into the list.
            EXPECT_EQ(event.name, "catalog-check");
            out.push_back(event.payload->at("key").get<std::string>() + " " + event.payload->at("status").get<std::string>());
        }
        return out;
    }
    // The App Store identifiers "list-versions" was started for, in order.
    std::vector<std::string> listed() const
    {
        std::vector<std::string> out;
        // Position 3 holds the command and position 5 the value after "--app-id". The size test
        // comes first because other starts of the tool may have fewer arguments.
        for (const auto& call : scenario->calls())
            if (call.size() > 5 && call[3] == "list-versions") out.push_back(call[5]);
        return out;
    }
    std::optional<ResolvedMemory> memory()
    {
        // The memory is copied while the lock is held, so the caller can look at it after the lock
        // is gone.
        std::lock_guard held(RESOLVED_CATALOG.lock);
        return RESOLVED_CATALOG.memory;
    }

    // The stand-in's process id once it has been started for list-versions; a real wait, bounded.
    long listing_pid()
    {
        const fs::path log = root() / "scenario" / "ipatool-calls.jsonl";
        // At most 2000 tries of 10 ms, about 20 seconds, and then -1. Callers must check for a
        // positive number before they use the result as a process id.
        for (int tries = 0; tries < 2000; ++tries) {
            if (fs::exists(log)) {
                std::istringstream lines(test::read_text(log));
                for (std::string line; std::getline(lines, line);) {
                    auto entry = Json::parse(line);
                    auto args = entry.at("args").get<std::vector<std::string>>();
                    if (args.size() > 3 && args[3] == "list-versions") return entry.at("pid").get<long>();
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    std::unique_ptr<test::IpatoolScenario> scenario;
    test::CatalogService stand_in;
    test::RecordingShell shell;
    downloads::DownloadControl control;
    CheckClock clock;
    CheckTiming timing;
};

// Of the keys 1 to 4 only key 2 does not resolve, so it is reported first although it was asked
// second. The other three give one status each: available, unavailable and unknown.
TEST_F(CatalogCheck, gone_keys_come_first_then_each_app_in_the_answer_s_order_and_the_memory_follows)
{
    resolvable(1, "101");
    resolvable(3, "103");
    resolvable(4, "104");
    scenario->answer("list-versions", {{"byAppId",
                                        {{"101", versions({"11", "12"})},
                                         {"103", refusal("license is required")},
                                         {"104", refusal("something odd")}}}});
    {
        // Available earlier, unavailable now: forgotten.
        std::lock_guard held(RESOLVED_CATALOG.lock);
        // The seeded entry belongs to account 7, the one signed in. With another account the whole
        // memory would be dropped and the removal of this single entry would prove nothing.
        RESOLVED_CATALOG.memory = ResolvedMemory{"7", {{key_n(3), {"com.example.App3", "103"}}}};
    }
    auto result = check({key_n(1), key_n(2), key_n(3), key_n(4)});
    ASSERT_TRUE(result) << result.error().code;
    // A check that reaches its end has a null stop. The statuses themselves travel only in the
    // events.
    EXPECT_EQ(records::to_json(*result).dump(), R"({"stop":null})");
    EXPECT_EQ(events(), (std::vector<std::string>{key_n(2) + " gone", key_n(1) + " available", key_n(3) + " unavailable",
                                                  key_n(4) + " unknown"}));
    EXPECT_EQ(listed(), (std::vector<std::string>{"101", "103", "104"}));
    // Index 1, because the first start of the tool is not a listing.
    EXPECT_EQ(scenario->calls()[1], (std::vector<std::string>{"--format", "json", "--non-interactive", "list-versions",
                                                              "--app-id", "101", "--platform", "iphone"}));
    // A pause after each reported app; a gone key costs none.
    EXPECT_EQ(clock.pauses(), (std::vector<std::chrono::nanoseconds>(3, 700ms)));
    auto kept = memory();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->account, "7");
    // Key 1 was added, key 3 was dropped as unavailable, and key 4 was not stored because its
    // status is unknown.
    EXPECT_EQ(kept->entries, (std::map<std::string, ResolvedEntry>{{key_n(1), {"com.example.App1", "101"}}}));
}

// Of the keys 0 to 26, only 0 and 26 resolve. The first chunk, 0 to 24, yields 24 gone events at
// positions 0 to 23 and then key 0 at position 24. The second chunk holds 25 and 26 and fills
// positions 25 and 26.
TEST_F(CatalogCheck, keys_go_to_the_service_in_chunks_of_25)
{
    resolvable(0, "100");
    resolvable(26, "126");
    scenario->answer("list-versions", versions({"1"}));
    std::vector<std::string> keys;
    for (int i = 0; i < 27; ++i) keys.push_back(key_n(i));
    auto result = check(keys);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->stop);
    EXPECT_EQ(stand_in.resolve_sizes(), (std::vector<std::size_t>{25, 2}));
    auto seen = events();
    ASSERT_EQ(seen.size(), 27u);
    EXPECT_EQ(seen[0], key_n(1) + " gone") << "the gone keys of a chunk come before its first app";
    EXPECT_EQ(seen[24], key_n(0) + " available");
    EXPECT_EQ(seen[25], key_n(25) + " gone");
    EXPECT_EQ(seen[26], key_n(26) + " available");
}

// Two kinds of ending are told apart here. A bad request, a busy control or a failed resolution
// returns an error, while a missing account returns a result with a stop in it.
TEST_F(CatalogCheck, refuses_before_anything_runs_or_ends_with_the_resolution_s_error)
{
    std::vector<std::string> many;
    for (int i = 0; i < 1001; ++i) many.push_back(key_n(i));
    auto too_many = check(many);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().code, "invalid_request");

    control.transfer_active = true;
    auto busy = check({key_n(1)});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "busy");
    control.transfer_active = false;
    // Both refusals above must come before the tool or the service is touched, hence the empty
    // logs.
    EXPECT_TRUE(scenario->calls().empty());
    EXPECT_TRUE(stand_in.requests().empty());

    stand_in.update([](test::CatalogScenario& s) { s.routes["resolve"].status = 500; });
    auto failed = check({key_n(1)});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "server");
    EXPECT_TRUE(events().empty());

    std::filesystem::remove(root() / "state.json");
    // Counted just before the signed-out check, because the failed resolution above has already
    // reached the service.
    const auto requests = stand_in.requests().size();
    auto signed_out = check({key_n(1)});
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(signed_out->stop, (CheckStop{"apple_login", "Войдите в Apple ID, чтобы проверить доступность."}));
    EXPECT_EQ(stand_in.requests().size(), requests) << "no resolution without an account";
    EXPECT_TRUE(events().empty());
}

// The flag is raised during the third poll, once the tool is known to run. The check notices it
// when that poll ends, 200 ms later on the test clock, and does not go on to the second app.
TEST_F(CatalogCheck, a_cancel_while_the_tool_hangs_ends_the_check_at_the_next_poll_and_kills_the_tool)
{
    resolvable(1, "101");
    resolvable(2, "102");
    scenario->answer("list-versions", {{"hang", true}});
    clock.follow_tool = false;
    long pid = -1;
    ScheduleClock::TimePoint flagged{};
    clock.on_poll = [&](std::size_t poll) {
        if (poll != 3) return;
        // A real wait inside a poll. The test clock stands still meanwhile, so a slow process
        // start cannot use up the check's time limit.
        pid = listing_pid();
        flagged = clock.now();
        CATALOG_CHECK_STOP.store(true);
    };
    auto result = check({key_n(1), key_n(2)});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stop, (CheckStop{"cancelled", "Проверка остановлена."}));
    EXPECT_EQ(clock.now() - flagged, 200ms) << "one poll after the flag";
    EXPECT_TRUE(events().empty()) << "no event for the app whose check was stopped";
    EXPECT_EQ(listed(), (std::vector<std::string>{"101"}));
    // Must hold before the probe below: kill with -1 addresses every process it may signal instead
    // of a single one.
    ASSERT_GT(pid, 0) << "the tool was never started";
    // Signal 0 delivers nothing and only asks whether the process exists. A child that was killed
    // but not yet waited for would still count as existing, so this also proves that it was
    // reaped.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the tool still runs";
}

// No poll sees an answer, so each one moves the clock by 200 ms, and 150 polls make the limit of
// 30 seconds. The clock stands at exactly 30 seconds, so no pause follows the stop.
TEST_F(CatalogCheck, a_tool_that_does_not_answer_within_the_limit_is_killed)
{
    resolvable(1, "101");
    scenario->answer("list-versions", {{"hang", true}});
    clock.follow_tool = false;
    long pid = -1;
    clock.on_poll = [&](std::size_t poll) {
        // Holding the first poll until the tool has started makes sure there is a process to kill.
        // Otherwise the 150 polls could pass before it had come up.
        if (poll == 1) pid = listing_pid();
    };
    auto result = check({key_n(1)});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stop, (CheckStop{"network", "Apple не ответила вовремя. Проверенное сохранено, продолжите позже."}));
    EXPECT_EQ(clock.now() - clock.start, 30s);
    EXPECT_EQ(clock.polls(), 150u);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
}

// Calls the check of a single app directly, without keys or service. The tool's good answer is
// already in when the flag is set, yet the result is the cancel and not "available".
TEST_F(CatalogCheck, a_cancel_asked_for_while_the_tool_finished_wins)
{
    // The tool takes a moment, so the check is polling when its answer comes.
    Json slow = versions({"1"});
    slow["delayMs"] = 20;
    scenario->answer("list-versions", slow);
    // Runs after the wait has ended but before control returns to the check, which is exactly the
    // gap between the tool's answer and the next look at the flag.
    clock.after_poll = [&](std::size_t) { CATALOG_CHECK_STOP.store(true); };
    EXPECT_EQ(check_app_versions("101", timing), CheckAnswer::stopped("cancelled", "Проверка остановлена."));
    EXPECT_EQ(clock.polls(), 1u) << "the poll ended with the tool's answer";
    EXPECT_EQ(listed(), (std::vector<std::string>{"101"}));
}

// With 26 keys the first chunk is 0 to 24 and the second holds only key 25. Key 0 is the one app
// of the first chunk, so the first pause falls between its listing and the second chunk.
TEST_F(CatalogCheck, a_sign_out_or_another_account_between_chunks_is_seen_at_the_next_chunk)
{
    resolvable(0, "100");
    resolvable(25, "125");
    scenario->answer("list-versions", versions({"1"}));
    std::vector<std::string> keys;
    for (int i = 0; i < 26; ++i) keys.push_back(key_n(i));
    struct Case {
        std::function<void()> between;
        std::optional<CheckStop> stop;
        std::map<std::string, ResolvedEntry> remembered;
        const char* why;
    };
    const Case cases[] = {
        {[&] { std::filesystem::remove(root() / "state.json"); },
         CheckStop{"apple_login", "Войдите в Apple ID, чтобы проверить доступность."},
         {{key_n(0), {"com.example.App0", "100"}}},
         "signed out: the check stops, what was stored stays"},
        {[&] { sign_in("8"); }, std::nullopt, {{key_n(25), {"com.example.App25", "125"}}},
         "another account: the memory starts again empty"},
    };
    for (const auto& c : cases) {
        // Undoes the account change of the previous case, which either removed the state or signed
        // in as another account.
        sign_in("7");
        forget_resolved_catalog();
        // A new clock for each case starts counting pauses at 1 again, which the hook below relies
        // on.
        CheckClock case_clock;
        timing.clock = &case_clock;
        case_clock.on_pause = [&](std::size_t pause) {
            if (pause == 1) c.between();
        };
        auto result = check(keys);
        ASSERT_TRUE(result) << c.why;
        EXPECT_EQ(result->stop, c.stop) << c.why;
        auto kept = memory();
        ASSERT_TRUE(kept) << c.why;
        EXPECT_EQ(kept->entries, c.remembered) << c.why;
    }
    // The signed-out case lists only 100. The other case lists 100 and then 125, so the account
    // change does not stop the check.
    EXPECT_EQ(listed(), (std::vector<std::string>{"100", "100", "125"}));
}

// Each case puts a tool of another dialect in place and compares both the answer and the shape of
// its starts. A listing with the platform has 8 arguments, and without "--platform iphone" it has
// 6.
TEST_F(CatalogCheck, one_app_is_asked_in_the_tool_s_own_dialect)
{
    // A success line with more fields than the plain answer above. The additional ones must not
    // change the outcome.
    const Json public_answer = {{"stdout",
                                 {Json{{"level", "info"},
                                       {"externalVersionIdentifiers", {"11", "12"}},
                                       {"bundleID", ""},
                                       {"success", true},
                                       {"time", "2026-01-01T18:03:00Z"}}}}};
    struct Case {
        const char* dialect;
        std::string app_store_id;
        Json reply;
        CheckAnswer answer;
        // An empty list means the tool was not started for a listing at all.
        std::vector<std::size_t> lines; // the argument count of each list-versions start
        const char* why;
    };
    const Case cases[] = {
        {"ours", "101", versions({"1"}), CheckAnswer::available(), {8}, "our tool with the platform"},
        {"public", "101", public_answer, CheckAnswer::available(), {8, 6},
         "the public tool refuses the platform once, and is asked again without it"},
        {"public", "101", refusal("license is required"), CheckAnswer::unavailable(), {8, 6},
         "the public tool's refusal of the licence"},
        {"neither", "101", versions({"1"}), ipatool::tool_check_stop("unsuitable_tool"),
         {8}, "a tool of neither dialect"},
        {"ours", std::string(21, '1'), versions({"1"}), CheckAnswer::unknown(), {}, "21 digits start no tool"},
    };
    int number = 0;
    for (const auto& c : cases) {
        // Without this, a dialect learnt in an earlier case could decide how the next tool is
        // asked first, and the expected 8 and then 6 would not appear.
        signin::forget_dialects();
        scenario.reset(); // before the next one: its end clears the environment
        fs::remove(tools_bin() / "ipatool");
        scenario = std::make_unique<test::IpatoolScenario>(root() / ("case" + std::to_string(++number)), tools_bin());
        scenario->set("dialect", c.dialect);
        scenario->answer("list-versions", c.reply);
        EXPECT_EQ(check_app_versions(c.app_store_id, timing), c.answer) << c.why;
        std::vector<std::size_t> lines;
        for (const auto& call : scenario->calls())
            if (call.size() > 3 && call[3] == "list-versions") lines.push_back(call.size());
        EXPECT_EQ(lines, c.lines) << c.why;
    }

    // Learnt once for the file: the next app goes straight to the public form.
    signin::forget_dialects();
    scenario.reset();
    fs::remove(tools_bin() / "ipatool");
    scenario = std::make_unique<test::IpatoolScenario>(root() / "again", tools_bin());
    scenario->set("dialect", "public");
    scenario->answer("list-versions", {{"byAppId", {{"101", public_answer}, {"102", public_answer}}}});
    EXPECT_EQ(check_app_versions("101", timing), CheckAnswer::available());
    EXPECT_EQ(check_app_versions("102", timing), CheckAnswer::available());
    // App 101 is listed twice, first with the platform and then without. App 102 is listed once,
    // because the dialect is known by then.
    EXPECT_EQ(listed(), (std::vector<std::string>{"101", "101", "102"}));

    // The dialect is still remembered here, but the missing file must be reported all the same.
    std::filesystem::remove(tools_bin() / "ipatool");
    EXPECT_EQ(check_app_versions("101", timing), ipatool::tool_check_stop("missing_tool"))
        << "a missing tool";
}

} // namespace
} // namespace quindal::catalog
