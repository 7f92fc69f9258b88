/*
 * Runs the App Store availability check against a test lookup service, with time under the test's
 * control. Two clocks matter: FakeClock measures the pause between lookups, while the wall counter
 * decides whether a cached record is still fresh. A call goes through store_availability, which
 * checks the request, answers from the cache in StoreControl, looks up the rest and saves the
 * file. The service records its queries and the clock records its waits, so a test can prove that
 * a lookup was or was not made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "library/library.hpp"
#include "library/store.hpp"
#include "main/commands.hpp"
#include "platform/files.hpp"
#include "support/eventually.hpp"
#include "support/lookup_service.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LookupFault;

// Monotonic time that moves only when a wait asks it to, or when the test says so. While held,
// a wait blocks until released, so a test can look at what happens meanwhile.
class FakeClock final : public ScheduleClock {
public:
    TimePoint now() override
    {
        std::lock_guard held(m_lock);
        return m_now;
    }
    // This clock never reports an early end: the notification and the stop request are ignored,
    // and sleep_until returns true in each case, so the result is Timer.
    WaitEnd wait(Notify&, TimePoint until, std::stop_token stop) override
    {
        return sleep_until(until, stop) ? WaitEnd::Timer : WaitEnd::Stopped;
    }
    // The length of the wait is recorded before the call blocks, which is what lets await_waiter
    // see it. With the clock at 1000 s and a target of 1006.1 s it records 6.1 s and, unless held,
    // moves the clock straight to 1006.1 s without real delay.
    bool sleep_until(TimePoint until, std::stop_token) override
    {
        std::unique_lock held(m_lock);
        m_waits.push_back(until - m_now);
        m_changed.notify_all();
        m_changed.wait(held, [&] { return !m_holding; });
        // advance may have moved the clock past the target while the wait was held, and time must
        // not run backwards.
        if (until > m_now) m_now = until;
        return true;
    }
    // Moves the time but wakes no one; a held wait goes on until hold(false).
    void advance(std::chrono::nanoseconds by)
    {
        std::lock_guard held(m_lock);
        m_now += by;
    }
    void hold(bool holding)
    {
        std::lock_guard held(m_lock);
        m_holding = holding;
        // Blocked waits test m_holding again only when notified, so without this a release would
        // go unnoticed.
        m_changed.notify_all();
    }
    // Waits (really) until some call is waiting on this clock.
    void await_waiter(std::size_t count)
    {
        // Counts every wait since the clock was made, finished ones included, because m_waits is
        // never emptied. If the guard time runs out it returns without an error, and the checks
        // that follow have to show the failure.
        std::unique_lock held(m_lock);
        m_changed.wait_for(held, test::HANG_GUARD, [&] { return m_waits.size() >= count; });
    }
    // Returns a copy made under the lock, so the caller can read it while another thread adds a
    // wait.
    std::vector<std::chrono::nanoseconds> waits()
    {
        std::lock_guard held(m_lock);
        return m_waits;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    TimePoint m_now = TimePoint(1000s);
    bool m_holding = false;
    std::vector<std::chrono::nanoseconds> m_waits;
};

std::vector<std::string> numbered(int first, int count)
{
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(std::to_string(first + i));
    return ids;
}

class Store : public test::TempHome {
protected:
    void SetUp() override
    {
        // The order matters: the home folder comes before library_dir is asked for a path, and the
        // service is started before settings() reads its address.
        TempHome::SetUp();
        service.start();
        control = std::make_unique<StoreControl>(settings());
        auto library = library::library_dir(shell);
        ASSERT_TRUE(library.has_value());
        // The file lies beside the library folder, not inside it. Tests use this path to read,
        // damage or block what the store saves.
        file = library->parent_path() / "store-availability.json";
    }

    StoreSettings settings()
    {
        StoreSettings s;
        s.base_url = service.base_url();
        s.ca_file = service.ca_file();
        s.clock = &clock;
        // Freshness and checkedAt follow this counter, so a test ages records by adding seconds to
        // wall, without touching the pacing clock.
        s.wall_seconds = [this] { return wall.load(); };
        // Only the case that tests the time limit shortens it.
        s.connect_timeout = test::HANG_GUARD;
        s.max_time = test::HANG_GUARD;
        return s;
    }

    // With no mode given this is a full call, which may wait and look things up. Passing true asks
    // for cached records only.
    StoreResult<std::vector<StoreAvailability>> call(const std::vector<std::string>& ids,
                                                     std::optional<std::string> country = "us",
                                                     std::optional<bool> cached_only = std::nullopt)
    {
        return store_availability(shell, *control, ids, country, cached_only);
    }

    // Joins the records in the order given, as in "1=available 3=notFound", so one comparison
    // covers ids, statuses, order and count.
    static std::string statuses(const std::vector<StoreAvailability>& records)
    {
        std::string out;
        for (const auto& record : records) out += (out.empty() ? "" : " ") + record.appStoreId + "=" + record.status;
        return out;
    }

    // Ids 1 and 2 are listed for us and 3 for ru; any other id asked for comes back as notFound.
    test::LookupService service{{{{"us", {"1", "2"}}, {"ru", {"3"}}}}};
    test::RecordingShell shell;
    FakeClock clock;
    std::atomic<std::uint64_t> wall{1'700'000'000};
    // Its settings hold a pointer to clock and a callback that reads wall. Being declared after
    // both, it is destroyed before them.
    std::unique_ptr<StoreControl> control;
    fs::path file;
};

TEST_F(Store, refuses_bad_countries_and_ids_before_touching_anything)
{
    const std::string refused = "Некорректный регион или App Store ID.";
    struct Case {
        std::vector<std::string> ids;
        std::optional<std::string> country;
        bool ok;
        const char* why;
    };
    std::vector<std::string> thousand(1000, "7");
    // Repeated ids count towards the limit: 1001 copies of "7" are refused although they name one
    // app.
    std::vector<std::string> too_many(1001, "7");
    const Case cases[] = {
        {{"1"}, "RU", true, "capital letters are folded"},
        {{"1"}, std::nullopt, true, "no country means ru"},
        {{"18446744073709551615"}, "us", true, "the largest unsigned 64-bit value"},
        {thousand, "us", true, "1000 ids"},
        {{}, "us", true, "no ids"},
        {{"1"}, "uk", false, "another storefront"},
        {{"1"}, " ru", false, "a space is not trimmed"},
        {{"1"}, "", false, "an empty country"},
        {{"1"}, "RU\u0130", false, "only ASCII letters fold"},
        {{"0123"}, "us", false, "a leading zero"},
        {{""}, "us", false, "an empty id"},
        {{std::string(21, '1')}, "us", false, "21 digits"},
        {{"18446744073709551616"}, "us", false, "past 64 bits"},
        {{"+5"}, "us", false, "a sign"},
        {{"5 "}, "us", false, "a space"},
        {too_many, "us", false, "1001 ids"},
    };
    for (const auto& c : cases) {
        // Cached-only mode keeps the accepted rows from making a lookup, so the checks after the
        // loop hold for the whole table.
        auto answer = call(c.ids, c.country, true);
        EXPECT_EQ(answer.has_value(), c.ok) << c.why;
        // error() may be read only when there is no value, hence the second condition.
        if (!c.ok && !answer) {
            EXPECT_EQ(answer.error(), refused) << c.why;
        }
    }
    EXPECT_TRUE(service.queries().empty());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(Store, an_answer_counts_only_when_every_part_of_it_is_right)
{
    struct Case {
        LookupFault fault;
        bool content_length;
        const char* expected;
        const char* why;
    };
    // Any flaw spoils the whole answer: ids 1 and 2 become unknown too, even if their own entries
    // were good. notFound is kept for a valid answer that does not list the id. The size limit is
    // tried with and without an announced length, because an unannounced body can only be measured
    // as it arrives.
    const Case cases[] = {
        {LookupFault::None, true, "1=available 2=available 3=notFound", "the ids listed are available, the rest not found"},
        {LookupFault::Status404, true, "1=unknown 2=unknown 3=unknown", "status 404"},
        {LookupFault::Status500, true, "1=unknown 2=unknown 3=unknown", "status 500"},
        {LookupFault::NotJson, true, "1=unknown 2=unknown 3=unknown", "no JSON"},
        {LookupFault::CountMismatch, true, "1=unknown 2=unknown 3=unknown", "resultCount differs from the results"},
        {LookupFault::TrackElement, true, "1=unknown 2=unknown 3=unknown", "one element is no software"},
        {LookupFault::TrackIdText, true, "1=unknown 2=unknown 3=unknown", "trackId as a text"},
        {LookupFault::BodyAtLimit, true, "1=available 2=available 3=notFound", "2,097,152 bytes pass"},
        {LookupFault::BodyAtLimit, false, "1=available 2=available 3=notFound", "2,097,152 bytes pass, unannounced"},
        {LookupFault::BodyPastLimit, true, "1=unknown 2=unknown 3=unknown", "one byte more, announced"},
        {LookupFault::BodyPastLimit, false, "1=unknown 2=unknown 3=unknown", "one byte more, unannounced"},
        {LookupFault::Delay, true, "1=unknown 2=unknown 3=unknown", "an answer past the time limit"},
        {LookupFault::Redirect, true, "1=unknown 2=unknown 3=unknown", "a redirect is not followed"},
    };
    // The delayed answer is held back past the time limit, which only its case shortens.
    StoreSettings patient = settings();
    StoreSettings hurried = settings();
    // The delayed answer is held for a minute, so 1.5 s ends that case quickly, while the other
    // cases keep the long limit and do not fail on a slow machine.
    hurried.max_time = 1500ms;
    for (const auto& c : cases) {
        service.set_scenario({{{"us", {"1", "2"}}}, c.fault, c.content_length, 1min});
        // Calling the lookup directly goes round the cache and the pacing, so each row makes a
        // request of its own.
        auto records = lookup_store_availability(c.fault == LookupFault::Delay ? hurried : patient, {"1", "2", "3"}, "us");
        EXPECT_EQ(statuses(records), c.expected) << c.why;
        // A failed lookup still fills in the country and the time, which the freshness rule needs
        // for unknown records.
        for (const auto& record : records) {
            EXPECT_EQ(record.country, "us");
            EXPECT_EQ(record.checkedAt, wall.load());
        }
    }
    EXPECT_TRUE(service.refused().empty());

    // A lookup at an address that is not https is never made.
    const std::size_t before = service.queries().size();
    StoreSettings s = settings();
    s.base_url = "http://127.0.0.1:1";
    EXPECT_EQ(statuses(lookup_store_availability(s, {"1"}, "us")), "1=unknown");
    EXPECT_EQ(service.queries().size(), before);
}

TEST_F(Store, lookups_go_in_chunks_of_forty_at_least_six_point_one_seconds_apart)
{
    // Regression: pacing from a lookup's start let the service see the next query under 6.1 s later.
    // Each lookup takes 250 ms of the clock; the next one still waits the whole 6.1 s after it ends.
    service.on_query([this] { clock.advance(250ms); });
    // 41 is the smallest number that needs a second chunk: 40 ids in the first and one in the
    // second.
    std::vector<std::string> ids = numbered(1, 41);
    auto answer = call(ids, "US");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_EQ(answer->size(), 41u);
    // The answer follows the order of the request, even across chunks.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*answer)[i].appStoreId, ids[i]);
    EXPECT_EQ((*answer)[0].status, "available");
    EXPECT_EQ((*answer)[40].status, "notFound");

    auto queries = service.queries();
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].ids.size(), 40u);
    EXPECT_EQ(queries[1].ids, std::vector<std::string>{"41"});
    EXPECT_EQ(queries[0].country, "us");
    // The first lookup has nothing to wait for, so two lookups give one wait.
    ASSERT_EQ(clock.waits().size(), 1u);
    EXPECT_EQ(clock.waits()[0], 6100ms);

    // A call 2 s after the last lookup ended waits the remaining 4.1 s, across countries.
    clock.advance(2s);
    ASSERT_TRUE(call({"77"}, "ru"));
    ASSERT_EQ(clock.waits().size(), 2u);
    EXPECT_EQ(clock.waits()[1], 4100ms);
    EXPECT_EQ(service.queries().size(), 3u);

    // Everything is cached now: the same ids again make no lookup, duplicates answer twice.
    auto again = call({"2", "2", "41"}, "us");
    EXPECT_EQ(statuses(*again), "2=available 2=available 41=notFound");
    EXPECT_EQ(service.queries().size(), 3u);
    // A cached-only call leaves out what it does not have instead of reporting it as unknown.
    auto cached = call({"2", "77", "41"}, "us", true);
    EXPECT_EQ(statuses(*cached), "2=available 41=notFound") << "77 is cached for ru only";
    EXPECT_EQ(statuses(*call({"77"}, "ru", true)), "77=notFound");
}

TEST(StoreFreshness, unknown_lasts_a_minute_the_rest_a_day_and_nothing_from_the_future)
{
    struct Case {
        const char* status;
        std::uint64_t checked, now;
        bool fresh;
    };
    // The age must be below the limit, not equal to it. Checked at 1000, an unknown record is
    // fresh at 1059 and stale at 1060; the others are fresh at 87399 and stale at 87400, which is
    // 86,400 s later. In the 1001 row the check lies in the future, where an unsigned subtraction
    // would wrap to a huge age.
    const Case cases[] = {
        {"unknown", 1000, 1059, true},      {"unknown", 1000, 1060, false},
        {"available", 1000, 87399, true},   {"available", 1000, 87400, false},
        {"notFound", 1000, 1000, true},     {"notFound", 1001, 1000, false},
        {"Unknown", 1000, 1060, true}, // only the exact text has the short life
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_fresh({"1", c.status, "ru", c.checked}, c.now), c.fresh) << c.status << " " << c.checked << " " << c.now;
}

TEST_F(Store, unknown_records_are_asked_again_after_sixty_seconds)
{
    // With the service stopped each lookup fails, which gives unknown records. It also means
    // queries cannot be counted, so the recorded waits serve as evidence instead.
    service.stop();
    auto first = call({"1", "5"});
    EXPECT_EQ(statuses(*first), "1=unknown 5=unknown");
    wall += 59;
    EXPECT_EQ(statuses(*call({"1"}, "us", true)), "1=unknown") << "answered from the cache within the minute";
    EXPECT_EQ(statuses(*call({"1"})), "1=unknown");
    // The first lookup needed no wait, and a second one would have had to wait, so zero waits
    // means there was no second lookup.
    EXPECT_EQ(clock.waits().size(), 0u) << "no lookup for a fresh record";
    wall += 1;
    EXPECT_TRUE(call({"1"}, "us", true)->empty()) << "past the minute it is not answered";
    call({"1"});
    // The pacing clock has not moved since the first lookup, so the new one has to wait, and that
    // single wait shows it took place.
    EXPECT_EQ(clock.waits().size(), 1u) << "and a full call looks it up again";
}

TEST_F(Store, a_cached_only_call_answers_while_a_full_call_waits_for_its_turn)
{
    // Without an earlier lookup the full call would not have to wait, and there would be nothing
    // to hold.
    ASSERT_TRUE(call({"1"}));
    clock.hold(true);
    auto full = std::async(std::launch::async, [&] { return call({"2"}); });
    // Makes sure the full call has reached its wait; otherwise the cached call might run before it
    // and prove nothing.
    clock.await_waiter(1);
    // If the full call kept the cache locked while it waits, this line would hang.
    auto cached = call({"1", "2"}, "us", true);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(statuses(*cached), "1=available");
    EXPECT_EQ(full.wait_for(0s), std::future_status::timeout) << "the full call is still waiting";
    // The release has to come before get(), which would otherwise block for good.
    clock.hold(false);
    EXPECT_EQ(statuses(*full.get()), "2=available");
}

TEST_F(Store, the_file_is_one_keyed_object_read_once_per_run)
{
    ASSERT_TRUE(call({"1", "3"}));
    auto saved = records::read_store_availability_file(test::read_text(file));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->size(), 2u);
    // Keys join country and id, so the same id can have a separate record for each country.
    EXPECT_EQ(saved->at("us:1").status, "available");
    EXPECT_EQ(saved->at("us:3").status, "notFound");

    // Another run reads it; a later change to the file is not read again in that run.
    StoreControl second(settings());
    // A new control starts with an empty cache and stands for a new run, so these answers can only
    // come from the file.
    auto from_file = store_availability(shell, second, {"1", "3"}, "us", true);
    EXPECT_EQ(statuses(*from_file), "1=available 3=notFound");
    // If the file were read again, this empty object would make the next answer empty.
    test::write_text(file, "{}");
    EXPECT_EQ(statuses(*store_availability(shell, second, {"1"}, "us", true)), "1=available");

    // Two calls racing to load install one map.
    StoreControl third(settings());
    // The file is written after the control is made, so the record is found only because loading
    // waits for the first call.
    test::write_text(file, records::write_store_availability_file({{"ru:9", {"9", "available", "ru", wall.load()}}}));
    auto a = std::async(std::launch::async, [&] { return store_availability(shell, third, {"9"}, "ru", true); });
    auto b = std::async(std::launch::async, [&] { return store_availability(shell, third, {"9"}, "ru", true); });
    EXPECT_EQ(statuses(*a.get()), "9=available");
    EXPECT_EQ(statuses(*b.get()), "9=available");
    EXPECT_EQ(third.cache.size(), 1u);
}

TEST_F(Store, a_damaged_file_is_an_empty_cache_replaced_by_the_next_save)
{
    // An array instead of an object, a record with members missing, an object cut short, and an
    // empty file.
    const char* damaged[] = {"[]", "{\"us:1\":{\"appStoreId\":\"1\"}}", "{", ""};
    for (const char* text : damaged) {
        test::write_text(file, text);
        StoreControl fresh(settings());
        EXPECT_TRUE(store_availability(shell, fresh, {"1"}, "us", true)->empty()) << text;
        // The full call looks the id up and saves, which puts a valid file in place of the damaged
        // one. Each text gets a new control because a control reads the file only once.
        ASSERT_TRUE(store_availability(shell, fresh, {"1"}, "us", std::nullopt)) << text;
        auto saved = records::read_store_availability_file(test::read_text(file));
        ASSERT_TRUE(saved.has_value()) << text;
        EXPECT_EQ(saved->size(), 1u) << text;
    }
}

TEST_F(Store, a_failed_save_keeps_the_records_in_memory_and_leaves_no_temporary)
{
    // A folder with something in it where the file should be: the rename over it fails.
    fs::create_directories(file / "inside");
    // The lookup itself succeeds and only the save fails, yet the whole call reports an error. The
    // cached-only call below shows that the records were stored in memory all the same.
    auto failed = call({"1", "2"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("Не удалось сохранить проверку App Store: ")) << failed.error();
    EXPECT_FALSE(fs::exists(platform::temporary_sibling(file)));
    EXPECT_EQ(statuses(*call({"1", "2"}, "us", true)), "1=available 2=available");

    // No parent folder, and a parent that cannot be made.
    EXPECT_EQ(save_store_availability(*control, {}, "store-availability.json").error(), "Не найдена папка каталога");
    // A plain file stands where a folder is needed, so the folders below it cannot be made and the
    // system's own error text is returned.
    test::write_text(root() / "plain", "x");
    EXPECT_EQ(save_store_availability(*control, {}, root() / "plain" / "Library" / "store-availability.json").error(),
              "Not a directory");
}

TEST_F(Store, command_row_defaults_country_and_mode)
{
    AppStates states;
    // Neither country nor mode is given, so the command has to fill in both. With no ids the
    // answer is an empty array.
    auto parsed = json::parse(R"({"ids":[]})", json::Duplicates::KeepLast);
    Call request("store_availability", *parsed, shell, states);
    const CommandRow* row = find_command("store_availability");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->kind, CommandKind::Async);
    auto answer = row->run(request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(json::dump(*answer), "[]");

    auto bad = json::parse(R"({"ids":["0123"]})", json::Duplicates::KeepLast);
    Call refused("store_availability", *bad, shell, states);
    // The refusal reaches the caller as a JSON string with the same text store_availability gives.
    EXPECT_EQ(row->run(refused).error(), json::Json("Некорректный регион или App Store ID."));
}

} // namespace
} // namespace quindal::store
