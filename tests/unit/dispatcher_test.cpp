/*
 * Sends commands with JSON bodies through a Dispatcher and checks where each one runs, in which
 * order the answers come and what they look like. Its probe rows sit beside the program's own
 * commands: synchronous ones answer inside invoke, asynchronous ones on pool workers, and queued
 * ones one after another off the calling thread. Gated probes share file-level state, so a test
 * decides when a body may finish, and it must pump the main queue for bodies that need the main
 * thread. Further tests cover the pool's lifetime, the command-line driver as a child process, and
 * the program's command table.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "catalog/catalog.hpp"
#include "common/uuid.hpp"
#include "main/dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/recording_shell.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

// A small record standing in for the argument records of the modules.
struct Probe {
    // Required: the reader below refuses a record without it.
    std::string name;
    // Left out or null both read as empty, and empty is written back as null.
    std::optional<std::int32_t> count;
};

json::Read<void> read_json(const json::Value& value, Probe& out)
{
    // finish() gives the result of the whole chain, so a missing name or a count that does not fit
    // 32 bits makes the record as a whole an error. Keys that are not named here are skipped.
    json::ObjectReader in(value);
    in.required("name", out.name).optional("count", out.count);
    return in.finish();
}

json::Json to_json(const Probe& probe)
{
    // The count key is written even when it is empty: {"name":"x"} comes back as
    // {"name":"x","count":null}.
    return json::ObjectWriter().put("name", probe.name).put_or_null("count", probe.count).take();
}

// Each probe reads the argument "v" with one kind and answers what it read, or "absent".
template <class T>
Answer echo_required(Call& call)
{
    // The error is passed on unchanged, so the tests see the text that argument reading itself
    // produced. A good value is written back from its parsed form, which shows any normalising,
    // such as a braced UUID losing its braces.
    auto value = call.arg<T>("v");
    if (!value) return std::unexpected(value.error());
    return json::write_value(*value);
}

template <class T>
Answer echo_optional(Call& call)
{
    // Two layers to tell apart: the outer result says whether reading worked, the inner optional
    // whether a value was given. For a text, {} gives an empty optional, while {"v":false} gives
    // an error.
    auto value = call.optional_arg<T>("v");
    if (!value) return std::unexpected(value.error());
    // A word and not null, so that a missing argument is plain to see in the expected answer.
    if (!*value) return json::Json("absent");
    return json::write_value(**value);
}

// Gates for the asynchronous probe: each call waits until the test opens its gate. Every test
// starts with all gates shut.
std::mutex gate_lock;
std::condition_variable gate_changed;
// Guarded by gate_lock. A gate stays open until all are shut, so opening it before its body
// arrives is fine.
std::set<std::string> open_gates;
// Counts the bodies that have reached their gate, asynchronous and queued alike. It is atomic
// because tests read it without taking gate_lock.
std::atomic<int> async_started{0};

Answer wait_for_gate(Call& call)
{
    auto gate = call.arg<std::string>("gate");
    if (!gate) return std::unexpected(gate.error());
    // Counted before the wait, so a count of 2 while both gates are shut means that two bodies are
    // running at the same moment. A call whose gate argument cannot be read has already returned
    // and is not counted.
    ++async_started;
    std::unique_lock lock(gate_lock);
    // The condition is tested before sleeping and after each wake-up, so a gate that is already
    // open lets the body straight through, and a wake-up meant for another gate changes nothing.
    gate_changed.wait(lock, [&] { return open_gates.contains(*gate); });
    return json::Json(*gate);
}

void open_gate(const std::string& gate)
{
    {
        // The set must change under the lock. Otherwise a body could find its gate shut, miss the
        // notification and then sleep for good.
        std::lock_guard lock(gate_lock);
        open_gates.insert(gate);
    }
    gate_changed.notify_all();
}

void shut_all_gates()
{
    std::lock_guard lock(gate_lock);
    open_gates.clear();
    // Tests wait for this count to reach 1 or 2, so a number left over from an earlier test would
    // let them go on too soon.
    async_started = 0;
}

// Answers the thread it ran on, after asking the main thread for a word and sending an event.
Answer ask_the_main_thread(Call& call)
{
    // A std::promise cannot be copied. Holding it through a shared pointer makes the closure
    // copyable and keeps the promise alive for as long as the queued function exists.
    auto word = std::make_shared<std::promise<std::string>>();
    auto said = word->get_future();
    // When the main loop no longer takes work this has to return at once, because the future below
    // would wait for a word that no one sets.
    if (!call.app.run_on_main([word] { word->set_value("main"); })) return std::unexpected(json::Json("closed"));
    // get() blocks this worker until the main thread has run the queued function, so the caller
    // must pump the main queue while it waits. The event goes out before the answer, so whoever
    // holds the answer can count on the event having been sent.
    call.app.emit("probe-event", json::Json(said.get()));
    std::ostringstream id;
    id << std::this_thread::get_id();
    return json::Json(id.str());
}

// A row gives a name, a kind and a body that returns its answer. Rows with a null body have a
// start function instead, which receives Respond and answers through it, possibly later and from
// another thread.
const CommandRow probe_rows[] = {
    {"probe_text", CommandKind::Sync, echo_required<std::string>},
    {"probe_optional_text", CommandKind::Sync, echo_optional<std::string>},
    {"probe_boolean", CommandKind::Sync, echo_required<bool>},
    {"probe_optional_boolean", CommandKind::Sync, echo_optional<bool>},
    {"probe_u64", CommandKind::Sync, echo_required<std::uint64_t>},
    {"probe_i32", CommandKind::Sync, echo_required<std::int32_t>},
    {"probe_uuid", CommandKind::Sync, echo_required<Uuid>},
    {"probe_texts", CommandKind::Sync, echo_required<std::vector<std::string>>},
    {"probe_values", CommandKind::Sync, echo_required<std::vector<json::Json>>},
    {"probe_text_map", CommandKind::Sync,
     [](Call& call) -> Answer {
         auto value = call.arg<std::map<std::string, std::string>>("v");
         if (!value) return std::unexpected(value.error());
         // Starts as an empty object, which is then also the answer for an empty map.
         json::Json out = json::Json::object();
         for (const auto& [key, text] : *value) out[key] = text;
         return out;
     }},
    {"probe_record", CommandKind::Sync, echo_required<Probe>},
    {"probe_records", CommandKind::Sync, echo_required<std::vector<Probe>>},
    {"probe_optional_record", CommandKind::Sync, echo_optional<Probe>},
    {"probe_thread", CommandKind::Sync,
     [](Call&) -> Answer {
         std::ostringstream id;
         id << std::this_thread::get_id();
         return json::Json(id.str());
     }},
    {"probe_async", CommandKind::Async, wait_for_gate},
    {"probe_async_main", CommandKind::Async, ask_the_main_thread},
    {"probe_queued", CommandKind::Queued, wait_for_gate},
    {"probe_record_error", CommandKind::Async,
     [](Call&) -> Answer { return answer(std::expected<void, CommandError>(std::unexpected(CommandError::make("busy", "Занято.")))); }},
    {"probe_text_error", CommandKind::Sync,
     [](Call&) -> Answer { return answer_text(std::expected<void, std::string>(std::unexpected(std::string("Библиотека недоступна.")))); }},
    {"probe_throws", CommandKind::Sync, [](Call&) -> Answer { throw std::runtime_error("boom"); }},
    // Rows that start their work and answer from where it ends.
    {"probe_start_on_main", CommandKind::Async, nullptr,
     [](Call& call, Respond respond) {
         // respond is copied into the closure, because the queued function may run after this
         // start function has returned. The answer therefore carries the id of the main thread and
         // not that of the worker.
         call.app.run_on_main([respond] {
             std::ostringstream id;
             id << std::this_thread::get_id();
             respond(json::Json(id.str()));
         });
     }},
    {"probe_start_throws", CommandKind::Async, nullptr, [](Call&, Respond) { throw std::runtime_error("boom"); }},
    {"probe_start_answers_then_throws", CommandKind::Async, nullptr,
     [](Call&, Respond respond) {
         // The answer is out before the throw, so the error that a throw would otherwise produce
         // must not become a second answer.
         respond(json::Json("first"));
         throw std::runtime_error("boom");
     }},
};

class Dispatch : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        // The gates live at file level and outlast a single test, so they are shut before every
        // one.
        shut_all_gates();
    }

    // Calls a command and waits for its answer, pumping the main-thread queue meanwhile.
    std::optional<Answer> call(std::string_view name, std::string_view body)
    {
        // The callback refers to this local promise. That holds because the function returns only
        // after the future has its answer, or when the name was unknown and the callback is not
        // used.
        std::promise<Answer> promise;
        auto future = promise.get_future();
        bool known = dispatcher.invoke(name, body, [&](Answer outcome) { promise.set_value(std::move(outcome)); });
        // An unknown command gives no answer at all, which is kept apart from an error answer and
        // is shown as "not found".
        if (!known) return std::nullopt;
        // The future is polled with a zero wait between rounds of pumping. Blocking on it here
        // would hang with probe_async_main, whose body waits for this very thread to run its
        // queued function.
        app.pump([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return future.get();
    }

    // Waits until only `busy` bodies still run, so the next call finds an idle worker.
    void wait_until_idle_but(std::size_t busy)
    {
        // A body's answer can arrive shortly before its worker counts as idle again, so the counts
        // need a moment to settle. With one body held at a gate and two workers, the wait ends
        // when 1 idle + 1 busy = 2.
        test::eventually([&] { return pool.idle_workers() + busy == pool.workers(); });
        // The result of the wait above is not used, so the same condition is checked once more,
        // and a failure prints both numbers.
        ASSERT_EQ(pool.idle_workers() + busy, pool.workers());
    }

    test::RecordingShell app;
    AppStates states;
    // Each test has a pool of its own, so the worker counts it checks are not mixed with those of
    // other tests.
    TaskPool pool;
    // Declared last because it is built from the members above. It is also destroyed first, before
    // anything it was given.
    Dispatcher dispatcher{app, states, probe_rows, pool};
};

// What an answer looks like in a test: "ok <json>" or "error <json>".
std::string shown(const std::optional<Answer>& answer)
{
    if (!answer) return "not found";
    return *answer ? "ok " + json::dump(**answer) : "error " + json::dump(answer->error());
}

TEST_F(Dispatch, every_argument_kind_accepts_and_refuses_as_the_argument_table_says)
{
    struct Case {
        const char* command;
        const char* body;
        const char* expected; // the answer, or "error" for the shell's argument error
        const char* why;
    };
    // The integer kinds go by how the number is written as well as by its value: 1.0 and 1e3 are
    // whole numbers and are still refused. The largest values are taken exactly,
    // 18446744073709551615 being 2^64 - 1, and the next number up is an error, not a wrapped or
    // rounded value.
    const Case cases[] = {
        {"probe_text", R"({"v":"a"})", R"("a")", "a string is a text"},
        {"probe_text", R"({})", "error", "a text must be given"},
        {"probe_text", R"({"v":null})", "error", "a text must not be null"},
        {"probe_text", R"({"v":1})", "error", "a number is no text"},
        {"probe_optional_text", R"({})", R"("absent")", "an optional text may be left out"},
        {"probe_optional_text", R"({"v":null})", R"("absent")", "null is the same as left out"},
        {"probe_optional_text", R"({"v":"x"})", R"("x")", "an optional text that is given"},
        {"probe_optional_text", R"({"v":false})", "error", "an optional text still refuses another type"},
        {"probe_boolean", R"({"v":true})", "true", "a boolean"},
        {"probe_boolean", R"({"v":"true"})", "error", "a string is no boolean"},
        {"probe_boolean", R"({"v":0})", "error", "a number is no boolean"},
        {"probe_boolean", R"({"v":null})", "error", "a boolean must not be null"},
        {"probe_optional_boolean", R"({"v":null})", R"("absent")", "an optional boolean given as null"},
        {"probe_optional_boolean", R"({"v":false})", "false", "an optional boolean that is given"},
        {"probe_optional_boolean", R"({"v":1})", "error", "an optional boolean refuses a number"},
        {"probe_u64", R"({"v":0})", "0", "the smallest unsigned 64-bit integer"},
        {"probe_u64", R"({"v":18446744073709551615})", "18446744073709551615", "the largest unsigned 64-bit integer"},
        {"probe_u64", R"({"v":18446744073709551616})", "error", "one past the largest"},
        {"probe_u64", R"({"v":-1})", "error", "a negative number for the unsigned kind"},
        {"probe_u64", R"({"v":1.0})", "error", "an integer written with a fraction"},
        {"probe_u64", R"({"v":1e3})", "error", "an integer written with an exponent"},
        {"probe_u64", R"({"v":"1"})", "error", "a number inside a string"},
        {"probe_i32", R"({"v":-2147483648})", "-2147483648", "the smallest signed 32-bit integer"},
        {"probe_i32", R"({"v":2147483647})", "2147483647", "the largest signed 32-bit integer"},
        {"probe_i32", R"({"v":2147483648})", "error", "one past the largest signed 32-bit integer"},
        {"probe_i32", R"({"v":-2147483649})", "error", "one below the smallest signed 32-bit integer"},
        {"probe_i32", R"({"v":1.5})", "error", "a fraction"},
        {"probe_uuid", R"({"v":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"})", R"("6f9619ff-8b86-d011-b42d-00c04fc964ff")",
         "a braced upper-case UUID reads into its plain form"},
        {"probe_uuid", R"({"v":"not-a-uuid"})", "error", "a text that is no UUID"},
        {"probe_uuid", R"({"v":5})", "error", "a number is no UUID"},
        {"probe_texts", R"({"v":["a","b"]})", R"(["a","b"])", "a list of texts"},
        {"probe_texts", R"({"v":[]})", "[]", "an empty list of texts"},
        {"probe_texts", R"({"v":["a",1]})", "error", "a list with one element that is no text"},
        {"probe_texts", R"({"v":"a"})", "error", "a single text is no list"},
        {"probe_values", R"({"v":[1,"x",{},null]})", R"([1,"x",{},null])", "a list of JSON values of any type"},
        {"probe_values", R"({"v":{}})", "error", "an object is no list"},
        {"probe_text_map", R"({"v":{"a":"b"}})", R"({"a":"b"})", "a map of texts"},
        {"probe_text_map", R"({"v":{"a":1}})", "error", "a map with a member that is no text"},
        {"probe_text_map", R"({"v":[]})", "error", "a list is no map"},
        {"probe_record", R"({"v":{"name":"x","other":1}})", R"({"name":"x","count":null})", "a record, unknown keys skipped"},
        {"probe_record", R"({"v":{"count":1}})", "error", "a record without its required key"},
        {"probe_record", R"({"v":{"name":"x","count":2147483648}})", "error", "a record with a field out of range"},
        {"probe_record", R"({"v":5})", "error", "a number is no record"},
        {"probe_records", R"({"v":[{"name":"a"},{"name":"b","count":2}]})",
         R"([{"name":"a","count":null},{"name":"b","count":2}])", "a list of records"},
        {"probe_records", R"({"v":[{"name":"a"},{"name":1}]})", "error", "one element the reader refuses"},
        {"probe_optional_record", R"({})", R"("absent")", "an optional record left out"},
        {"probe_optional_record", R"({"v":null})", R"("absent")", "an optional record given as null"},
        {"probe_optional_record", R"({"v":{"count":1}})", "error", "an optional record the reader refuses"},
        {"probe_text", R"({"v":"first","v":"last"})", R"("last")", "a key given twice: the last one counts"},
        {"probe_text", R"(["v"])", "error", "arguments that are no object"},
        {"probe_text", "not json", "error", "arguments that are raw bytes"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.body);
        // Has to stop the test on failure, because the lines below look inside the answer.
        ASSERT_TRUE(answer.has_value()) << c.why;
        if (std::string_view(c.expected) == "error") {
            ASSERT_FALSE(*answer) << c.why << ": " << shown(answer);
            // The shell's error is a text naming the command and the key.
            ASSERT_TRUE(answer->error().is_string()) << c.why;
            std::string text = answer->error().get<std::string>();
            // Only the command and key names are checked, so the rest of the wording is free to
            // change. Bodies that are no object, or not JSON at all, must name the key `v` as
            // well.
            EXPECT_NE(text.find(std::string("`") + c.command + "`"), std::string::npos) << c.why << ": " << text;
            EXPECT_NE(text.find("`v`"), std::string::npos) << c.why << ": " << text;
        } else {
            EXPECT_EQ(shown(answer), std::string("ok ") + c.expected) << c.why;
        }
    }
}

TEST_F(Dispatch, only_exact_command_names_match_and_nothing_runs_for_others)
{
    bool answered = false;
    // Each name misses a real command by one detail, such as a trailing space, a trailing newline
    // or the case of its letters. invoke says false and leaves the callback alone, so the caller
    // has to report the failure, for which not_found_error builds the text.
    for (std::string_view name : {"install_app ", "INSPECT_ENVIRONMENT", "inspect_environment\n", "", "Inspect_environment"})
        EXPECT_FALSE(dispatcher.invoke(name, "{}", [&](Answer) { answered = true; })) << name;
    EXPECT_FALSE(answered);
    json::Json error = not_found_error("install_app ");
    ASSERT_TRUE(error.is_string());
    // The name is quoted as it was sent, with its trailing space, so such a slip can be seen in
    // the message.
    EXPECT_NE(error.get<std::string>().find("`install_app `"), std::string::npos);
}

TEST_F(Dispatch, a_synchronous_command_answers_on_the_calling_thread_before_invoke_returns)
{
    std::optional<Answer> answer;
    // The callback writes to a local without a lock, which is sound only because a synchronous
    // command runs it on this thread before invoke returns.
    ASSERT_TRUE(dispatcher.invoke("probe_thread", "{}", [&](Answer outcome) { answer = std::move(outcome); }));
    ASSERT_TRUE(answer.has_value());
    std::ostringstream here;
    here << std::this_thread::get_id();
    EXPECT_EQ(shown(answer), "ok " + json::dump(json::Json(here.str())));
}

// Regression: the gates were never shut between runs, so a repeated run checked no order at all.
TEST_F(Dispatch, asynchronous_commands_run_detached_and_may_answer_in_reverse_order)
{
    // Guards both the list and the set below, since the callback runs on several workers.
    std::mutex lock;
    std::condition_variable answered;
    std::vector<std::string> order;
    std::set<std::thread::id> threads;
    auto record = [&](Answer outcome) {
        {
            std::lock_guard guard(lock);
            order.push_back(shown(outcome));
            threads.insert(std::this_thread::get_id());
        }
        answered.notify_all();
    };
    auto wait_for_answers = [&](std::size_t count) {
        std::unique_lock guard(lock);
        // The wait has an upper limit, so an answer that does not come fails the test and does not
        // hang it. Counting the list under the lock also covers answers that arrived before the
        // wait began.
        return answered.wait_for(guard, test::HANG_GUARD, [&] { return order.size() >= count; });
    };
    ASSERT_TRUE(dispatcher.invoke("probe_async", R"({"gate":"first"})", record));
    ASSERT_TRUE(dispatcher.invoke("probe_async", R"({"gate":"second"})", record));
    // Both returned while their bodies are still waiting.
    ASSERT_TRUE(test::eventually([] { return async_started.load() >= 2; }));
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(order.empty());
    }
    // The later call is let go first, and its answer is recorded before the other gate opens. The
    // reversed order is therefore forced by the test and does not depend on which worker is
    // quicker.
    open_gate("second");
    ASSERT_TRUE(wait_for_answers(1));
    open_gate("first");
    ASSERT_TRUE(wait_for_answers(2));
    std::lock_guard guard(lock);
    EXPECT_EQ(order, (std::vector<std::string>{R"(ok "second")", R"(ok "first")"}));
    // Each answered from a thread of its own, never the caller's.
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST_F(Dispatch, queued_commands_run_one_at_a_time_off_the_calling_thread_and_answer_in_the_order_they_came)
{
    std::mutex lock;
    std::condition_variable answered;
    std::vector<std::string> order;
    std::set<std::thread::id> threads;
    auto record = [&](Answer outcome) {
        {
            std::lock_guard guard(lock);
            order.push_back(shown(outcome));
            // Only the caller's id is looked for in this set. Which workers ran the bodies, and
            // how many, is left open.
            threads.insert(std::this_thread::get_id());
        }
        answered.notify_all();
    };
    auto wait_for_answers = [&](std::size_t count) {
        std::unique_lock guard(lock);
        return answered.wait_for(guard, test::HANG_GUARD, [&] { return order.size() >= count; });
    };
    ASSERT_TRUE(dispatcher.invoke("probe_queued", R"({"gate":"first"})", record));
    ASSERT_TRUE(dispatcher.invoke("probe_queued", R"({"gate":"second"})", record));
    ASSERT_TRUE(dispatcher.invoke("probe_queued", R"({"gate":"third"})", record));
    // Waits until the first body stands at its gate, so what follows is tested with the queue
    // truly blocked.
    ASSERT_TRUE(test::eventually([] { return async_started.load() >= 1; }));
    // The later calls wait behind the first even with their own gates open.
    open_gate("third");
    open_gate("second");
    // Three calls are pending, yet only one worker may be busy, because calls that wait in the
    // queue hold none. Once the pool has settled, a count still at 1 shows that no later body got
    // through.
    wait_until_idle_but(1);
    EXPECT_EQ(async_started.load(), 1);
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(order.empty());
    }
    open_gate("first");
    ASSERT_TRUE(wait_for_answers(3));
    std::lock_guard guard(lock);
    // The gates were opened as third, second, first, and the answers still come in the order of
    // the calls.
    EXPECT_EQ(order, (std::vector<std::string>{R"(ok "first")", R"(ok "second")", R"(ok "third")"}));
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    // The queue holds no worker once it is empty.
    EXPECT_TRUE(test::eventually([&] { return pool.idle_workers() == pool.workers(); }));
}

// Regression: the library's commands ran on the window's thread, which a large library's read held
// for seconds.
TEST_F(Dispatch, the_library_commands_answer_off_the_calling_thread_in_the_order_of_the_calls)
{
    std::mutex lock;
    std::condition_variable answered;
    std::vector<std::string> order;
    // Atomic because the callback sets it from whichever thread it runs on. A flag is enough, as a
    // single answer on the caller's thread is already a failure.
    std::atomic<bool> on_the_calling_thread{false};
    const auto caller = std::this_thread::get_id();
    auto record = [&](Answer outcome) {
        if (std::this_thread::get_id() == caller) on_the_calling_thread = true;
        std::string seen;
        if (!outcome) {
            seen = "error " + json::dump(outcome.error());
        } else {
            // The answer is written out and parsed again, so the counts are taken from its JSON
            // text. An answer that cannot be parsed is recorded as "unreadable" and fails the
            // comparison at the end.
            auto parsed = json::parse(json::dump(std::move(*outcome)), json::Duplicates::KeepLast);
            seen = parsed ? std::to_string((*parsed)["groups"].size()) + " groups, " + std::to_string((*parsed)["apps"].size()) + " apps"
                          : "unreadable";
        }
        {
            std::lock_guard guard(lock);
            order.push_back(seen);
        }
        answered.notify_all();
    };
    // The app belongs to no group, so saving it changes the number of apps and leaves the number
    // of groups at 1. Its bundleId is the one that library_remove_apps names later.
    const std::string app =
        R"({"apps":[{"bundleId":"com.example.a","name":"А","version":"1","appStoreId":null,"icon":null,"accounts":[],"groupId":null,)"
        R"("savedAt":"2026-11-02T10:00:00.000Z","updatedAt":"2026-11-02T10:00:00.000Z","source":"manual","lastInstalledAt":null,"versions":[]}]})";
    // Each change is followed by a read that must already see it. Creating the group takes the
    // counts from 0 and 0 to 1 and 0, saving the app makes them 1 and 1, and removing it brings
    // back 1 and 0. A read that overtook a change would show the older pair.
    const std::pair<const char*, std::string> calls[] = {
        {"library_read", "{}"},
        {"library_create_group", R"({"name":"Работа"})"},
        {"library_read", "{}"},
        {"library_save_apps", app},
        {"library_read", "{}"},
        {"library_remove_apps", R"({"bundleIds":["com.example.a"]})"},
        {"library_read", "{}"},
    };
    // All the calls are sent without waiting for an answer in between, so the order of the results
    // rests on the queue alone.
    for (const auto& [command, body] : calls) ASSERT_TRUE(dispatcher.invoke(command, body, record)) << command;
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(answered.wait_for(guard, test::HANG_GUARD, [&] { return order.size() >= std::size(calls); }));
    }
    EXPECT_FALSE(on_the_calling_thread.load());
    std::lock_guard guard(lock);
    EXPECT_EQ(order, (std::vector<std::string>{"0 groups, 0 apps", "1 groups, 0 apps", "1 groups, 0 apps", "1 groups, 1 apps",
                                               "1 groups, 1 apps", "1 groups, 0 apps", "1 groups, 0 apps"}));
}

TEST_F(Dispatch, a_long_body_never_holds_up_a_short_one_and_idle_workers_are_reused)
{
    // Shared with the body, which may outlive a test that failed early.
    auto long_answer = std::make_shared<std::promise<Answer>>();
    auto long_future = long_answer->get_future();
    ASSERT_TRUE(dispatcher.invoke("probe_async", R"({"gate":"long"})",
                                  [long_answer](Answer outcome) { long_answer->set_value(std::move(outcome)); }));
    // The long body must hold its worker before the short call is made. Otherwise the short call
    // might run first and leave that worker idle.
    ASSERT_TRUE(test::eventually([] { return async_started.load() >= 1; }));
    // Every worker is busy: the short call gets a new one and answers while the long one waits.
    auto short_answer = call("probe_async_main", "{}");
    // One worker is parked at the gate and the second was started for the short call.
    EXPECT_EQ(pool.workers(), 2u);
    ASSERT_TRUE(short_answer && *short_answer) << shown(short_answer);
    std::string short_thread = (*short_answer)->get<std::string>();
    // A zero wait that ends in timeout means the long call has not answered yet.
    EXPECT_EQ(long_future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Calls one after another all run on the worker the short call left idle.
    for (int i = 0; i < 20; ++i) {
        // The worker of the previous call has to be idle again first. A call made while it is
        // still finishing could get a new thread, and both the thread id and the worker count
        // would differ.
        wait_until_idle_but(1);
        auto again = call("probe_async_main", "{}");
        ASSERT_TRUE(again && *again) << shown(again);
        // The same thread id each time shows reuse, which the unchanged worker count alone would
        // not.
        EXPECT_EQ((*again)->get<std::string>(), short_thread) << "call " << i;
    }
    EXPECT_EQ(pool.workers(), 2u);
    open_gate("long");
    // Checked before get(), which has no time limit and would hang if the answer did not come.
    ASSERT_EQ(long_future.wait_for(test::HANG_GUARD), std::future_status::ready);
    EXPECT_EQ(shown(long_future.get()), R"(ok "long")");
}

TEST_F(Dispatch, answers_and_events_of_pooled_bodies_reach_the_shell)
{
    for (int i = 0; i < 50; ++i) {
        auto answer = call("probe_async_main", "{}");
        ASSERT_TRUE(answer && *answer) << shown(answer);
    }
    auto events = app.events();
    // One event per call. No extra wait is needed, because the body sends its event before it
    // returns its answer.
    ASSERT_EQ(events.size(), 50u);
    for (const auto& event : events) {
        EXPECT_EQ(event.name, "probe-event");
        EXPECT_EQ(event.payload, json::Json("main"));
    }
    // Once the loop is gone a pooled body still answers its call.
    app.close_main_loop();
    // run_on_main now refuses the work, so the body takes its early return with "closed", before
    // it would have sent an event. The answer does not go through the main queue and still
    // arrives.
    EXPECT_EQ(shown(call("probe_async_main", "{}")), R"(error "closed")");
}

TEST(TaskPool_, idle_workers_end_after_their_idle_time_and_the_pool_starts_new_ones_after)
{
    // A short idle time, so that the test sees the workers end without waiting out the default
    // one.
    TaskPool pool(std::chrono::milliseconds(50));
    // Shared with the tasks, which may outlive a test that failed early.
    struct Blocked {
        std::mutex lock;
        std::condition_variable changed;
        int started = 0;
        bool release = false;
    };
    auto blocked = std::make_shared<Blocked>();
    // The closure is copied into each task, but the copies share one Blocked through the pointer,
    // so a single release frees them all.
    auto blocker = [blocked] {
        std::unique_lock guard(blocked->lock);
        ++blocked->started;
        blocked->changed.notify_all();
        // Waiting gives up the lock, which lets the next task in to count itself.
        blocked->changed.wait(guard, [&] { return blocked->release; });
    };
    // Three tasks that block at the same time cannot share a worker, so the pool has to grow to 3.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.run(blocker));
    {
        std::unique_lock guard(blocked->lock);
        bool all_started = blocked->changed.wait_for(guard, test::HANG_GUARD, [&] { return blocked->started == 3; });
        // Released before the check below, so that a failed assertion does not leave the tasks
        // waiting for good. The counts after it are still steady: the lock is held until the end
        // of this block, and no task can leave its wait without it.
        blocked->release = true;
        blocked->changed.notify_all();
        ASSERT_TRUE(all_started);
        EXPECT_EQ(pool.workers(), 3u);
        EXPECT_EQ(pool.idle_workers(), 0u);
    }
    // The workers first finish their tasks and then sit out the 50 ms of idle time. The exact
    // check that follows prints the real count if the wait gave up.
    test::eventually([&] { return pool.workers() == 0; });
    EXPECT_EQ(pool.workers(), 0u);

    auto ran = std::make_shared<std::promise<void>>();
    // The pool has no worker left at this point, so the task runs only if a new one is started.
    ASSERT_TRUE(pool.run([ran] { ran->set_value(); }));
    EXPECT_EQ(ran->get_future().wait_for(test::HANG_GUARD), std::future_status::ready);
}

TEST(TaskPool_, a_pool_destroyed_under_a_running_task_neither_waits_for_it_nor_drops_it)
{
    std::promise<void> go;
    // The task takes a copy of this shared future, so it has its own hold on the signal and needs
    // nothing from the pool to wait for it.
    std::shared_future<void> gone = go.get_future().share();
    std::promise<void> finished;
    auto done = finished.get_future();
    {
        // The inner scope destroys the pool while the task is still waiting. The signal is given
        // only after the scope ends, so a destructor that waited for its tasks would hang here.
        TaskPool pool;
        ASSERT_TRUE(pool.run([gone, &finished] {
            gone.wait();
            finished.set_value();
        }));
    }
    // With the pool already gone, the task must still run to its end, which the wait below
    // observes.
    go.set_value();
    EXPECT_EQ(done.wait_for(test::HANG_GUARD), std::future_status::ready);
}

TEST_F(Dispatch, an_asynchronous_command_with_an_unreadable_argument_answers_the_shell_error)
{
    // The gate is a number, so the body returns its read error before it waits. That is why the
    // test opens no gate.
    auto answer = call("probe_async", R"({"gate":7})");
    ASSERT_TRUE(answer && !*answer);
    EXPECT_TRUE(answer->error().is_string());
}

TEST_F(Dispatch, body_errors_reach_the_page_unchanged_in_their_own_form)
{
    // The two error forms differ: a CommandError becomes an object with code and message, while a
    // text error stays a plain JSON string. Neither gets the command's name or other words added.
    EXPECT_EQ(shown(call("probe_record_error", "{}")), R"(error {"code":"busy","message":"Занято."})");
    EXPECT_EQ(shown(call("probe_text_error", "{}")), R"(error "Библиотека недоступна.")");
    // A body that throws still answers its call, with the shell's text.
    auto thrown = call("probe_throws", "{}");
    // Only the form is checked here: an exception from a synchronous body must turn into a text
    // error and must not escape through invoke.
    ASSERT_TRUE(thrown && !*thrown);
    EXPECT_TRUE(thrown->error().is_string());
}

TEST_F(Dispatch, a_row_that_starts_its_work_elsewhere_answers_once_from_where_it_ends)
{
    std::ostringstream here;
    here << std::this_thread::get_id();
    struct Case {
        const char* command;
        std::string expected;
        const char* why;
    };
    const Case cases[] = {
        {"probe_start_on_main", "ok " + json::dump(json::Json(here.str())), "answered on the main thread, not the worker"},
        {"probe_start_throws", R"(error "command `probe_start_throws` failed inside the program")",
         "a start that throws still answers"},
        {"probe_start_answers_then_throws", R"(ok "first")", "a throw after the answer adds none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::mutex lock;
        // A list and not a single slot, so that a second answer would show up in the comparison.
        std::vector<std::string> answers;
        ASSERT_TRUE(dispatcher.invoke(c.command, "{}", [&](Answer outcome) {
            std::lock_guard guard(lock);
            answers.push_back(shown(outcome));
        }));
        // Pumping is needed for the row that answers from a function queued on the main thread.
        // The lock is taken inside the condition because the other rows answer from a worker.
        app.pump([&] {
            std::lock_guard guard(lock);
            return !answers.empty();
        });
        // The worker is done with the call: any second answer would be in by now.
        wait_until_idle_but(0);
        std::lock_guard guard(lock);
        EXPECT_EQ(answers, std::vector<std::string>{c.expected});
    }
}

TEST_F(Dispatch, the_update_busy_flag_follows_the_last_readable_call_and_bad_ones_change_nothing)
{
    struct Case {
        const char* body;
        const char* answer;
        bool flag_after;
        const char* why;
    };
    // The rows build on each other, since the flag carries over. The refused string comes while
    // the flag is true and the refused null while it is false, so together they show that a bad
    // call neither sets nor clears it.
    const Case cases[] = {
        {R"({"busy":true})", "ok null", true, "set"},
        {R"({"busy":"true"})", "error", true, "a string is refused and the flag keeps its value"},
        {R"({})", "error", true, "a missing flag is refused"},
        {R"({"busy":false})", "ok null", false, "cleared after being set"},
        {R"({"busy":null})", "error", false, "null is refused"},
    };
    for (const auto& c : cases) {
        std::string answer = shown(call("app_update_busy", c.body));
        if (std::string_view(c.answer) == "error")
            EXPECT_NE(answer.find("`busy`"), std::string::npos) << c.why << ": " << answer;
        else
            EXPECT_EQ(answer, c.answer) << c.why;
        // Read after every row, the refused ones included.
        EXPECT_EQ(states.update.busy.load(), c.flag_after) << c.why;
    }
}

TEST_F(Dispatch, the_flag_commands_set_and_clear_their_flags_and_answer_null)
{
    EXPECT_EQ(shown(call("cancel_downloads", "{}")), "ok null");
    EXPECT_TRUE(states.downloads.cancel_requested.load());
    // Stays set until the preparation of downloads clears it.
    EXPECT_EQ(shown(call("cancel_downloads", "{}")), "ok null");
    EXPECT_TRUE(states.downloads.cancel_requested.load());

    // This stop flag is a global and not part of the fixture's states, so an earlier test may have
    // left it set. Clearing it first makes sure that the check below sees the command's own
    // effect.
    catalog::CATALOG_CHECK_STOP.store(false);
    EXPECT_EQ(shown(call("catalog_check_cancel", "{}")), "ok null");
    EXPECT_TRUE(catalog::CATALOG_CHECK_STOP.load());

    EXPECT_EQ(shown(call("cancel_installation", "{}")), "ok null");
    EXPECT_TRUE(states.install.stop_requested.load());
    // Preparing takes back the stop request that was just made, so a cancel sent before it does
    // not carry over into the next installation.
    EXPECT_EQ(shown(call("prepare_installation", "{}")), "ok null");
    EXPECT_FALSE(states.install.stop_requested.load());
}

TEST_F(Dispatch, a_retry_request_wakes_the_update_checks_twice_over)
{
    EXPECT_EQ(shown(call("app_update_retry", "{}")), "ok null");
    // The two signals are taken separately, so one request must have raised both of them.
    EXPECT_TRUE(states.update.check_retry.try_take());
    EXPECT_TRUE(states.update.check_wake.try_take());
}

TEST_F(Dispatch, the_commands_without_arguments_ignore_whatever_is_sent)
{
    struct Case {
        const char* command;
        const char* body;
        const char* answer;
        const char* why;
    };
    const Case cases[] = {
        {"test_log_open", R"({"x":1})", "ok null", "unknown arguments are ignored"},
        {"placeholder_scan_supported", R"({"x":1})", "ok true", "unknown arguments are ignored"},
        {"placeholder_scan_supported", "raw bytes", "ok true", "a command without arguments runs on raw bytes"},
        {"test_log_write", R"({"entries":[]})", "ok null", "an empty list of entries"},
        {"test_log_write", R"({"entries":[1,"x",{}]})", "ok null", "entries of any type are dropped unread"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(call(c.command, c.body)), c.answer) << c.why;
    // The entries themselves are not looked at, but the argument must be there and must be a list:
    // leaving it out, null and an object are each refused by name.
    for (const char* body : {R"({})", R"({"entries":null})", R"({"entries":{}})"}) {
        std::string answer = shown(call("test_log_write", body));
        EXPECT_NE(answer.find("`entries`"), std::string::npos) << body << ": " << answer;
    }
}

class Driver : public test::TempHome {};

TEST_F(Driver, prints_one_answer_line_and_exits_by_the_answer_form)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        const char* why;
    };
    // Only ideviceinfo is beside the folder the driver is told to use.
    test::write_text(tools_bin() / "ideviceinfo", "x");
    const std::string tools = app_dir().string();
    // The exit status follows the form of the answer: 0 for a value, 1 for an error and 2 when no
    // command was given. Values and errors both go to standard output as one line of JSON, and the
    // run without a command prints nothing there.
    const Case cases[] = {
        {{"--tools", tools, "inspect_environment"}, 0,
         R"([{"name":"idevice_id","available":false},{"name":"ideviceinfo","available":true},)"
         R"({"name":"ideviceinstaller","available":false},{"name":"ipatool","available":false}])" "\n",
         "a value, with the tools folder named on the command line"},
        {{"placeholder_scan_supported"}, 0, "true\n", "arguments may be left out"},
        {{"app_update_busy", R"({"busy":"yes"})"}, 1,
         "\"invalid args `busy` for command `app_update_busy`: expected true or false\"\n", "an error value"},
        {{"no_such_command", "{}"}, 1, "\"command `no_such_command` not found\"\n", "an unknown command"},
        {{}, 2, "", "no command at all"},
    };
    for (const auto& c : cases) {
        platform::ProcessSpec spec;
        // The driver is run from the build folder, so it has to be built before this test runs.
        spec.program = std::filesystem::path(TEZMAR_BUILD_DIR) / "tezmar-invoke";
        spec.args = c.args;
        auto result = platform::run_process(spec);
        // This only says that the driver could be run. A non-zero exit status is still a result
        // and is compared below.
        ASSERT_TRUE(result.has_value()) << c.why;
        EXPECT_EQ(result->exit_code, c.status) << c.why << ": " << result->err;
        EXPECT_EQ(result->out, c.out) << c.why;
    }
}

TEST_F(Driver, ends_at_once_after_an_asynchronous_command_though_its_worker_is_left_idle)
{
    // The process ends with the shared pool's worker still waiting for work: nothing may wait
    // for it, and the leak check at exit finds the pool reachable.
    platform::ProcessSpec spec;
    spec.program = std::filesystem::path(TEZMAR_BUILD_DIR) / "tezmar-invoke";
    spec.args = {"--tools", app_dir().string(), "keyboard_layout"};
    auto started = std::chrono::steady_clock::now();
    auto result = platform::run_process(spec);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, 0) << result->err;
    EXPECT_EQ(result->out, "null\n") << "no display is known to the driver";
    // Anything the driver or a leak check wrote to standard error would show up here.
    EXPECT_EQ(result->err, "");
    // If the exit waited for the idle worker to end, the run would take at least the full idle
    // time. Half of it keeps the two cases apart and leaves room for a slow start.
    EXPECT_LT(took, TaskPool::default_idle_time / 2);
}

// The 64 commands of the program with their kinds. The table may still lack some (their bodies
// come with later work), but it must not hold a name that is not here, nor a wrong kind.
TEST(CommandTable, holds_only_known_commands_with_their_kinds_and_shows_what_is_missing)
{
    const std::map<std::string_view, CommandKind> all = {
        {"app_update_state", CommandKind::Sync}, {"app_update_busy", CommandKind::Sync},
        {"app_update_retry", CommandKind::Sync}, {"app_update_now", CommandKind::Async},
        {"keyboard_layout", CommandKind::Async}, {"inspect_environment", CommandKind::Sync},
        {"connected_device_ids", CommandKind::Async}, {"list_devices", CommandKind::Async},
        {"start_device_watch", CommandKind::Async}, {"list_apps", CommandKind::Async},
        {"get_app_icons", CommandKind::Async}, {"device_preview", CommandKind::Async},
        {"placeholder_scan_supported", CommandKind::Sync}, {"install_app", CommandKind::Async},
        {"cancel_installation", CommandKind::Sync}, {"prepare_installation", CommandKind::Sync},
        {"list_install_packages", CommandKind::Async}, {"delete_install_packages", CommandKind::Async},
        {"installation_counts", CommandKind::Sync}, {"apple_account", CommandKind::Async},
        {"apple_login_begin", CommandKind::Sync}, {"apple_login_input", CommandKind::Sync},
        {"apple_login_status", CommandKind::Sync}, {"apple_login_cancel", CommandKind::Async},
        {"apple_login_diagnostics", CommandKind::Sync}, {"apple_logout", CommandKind::Async},
        {"login_prepare_status", CommandKind::Sync}, {"login_prepare_retry", CommandKind::Sync},
        {"set_logout_preference", CommandKind::Sync}, {"set_account_mode", CommandKind::Async},
        {"prepare_downloads", CommandKind::Async}, {"download_app", CommandKind::Async},
        {"download_progress", CommandKind::Sync}, {"cancel_downloads", CommandKind::Sync},
        {"version_check", CommandKind::Async}, {"purchase_check", CommandKind::Async},
        {"cleanup_personal_downloads", CommandKind::Async}, {"end_transfer", CommandKind::Async},
        {"open_download_folder", CommandKind::Async}, {"test_log_open", CommandKind::Sync},
        {"test_log_write", CommandKind::Sync}, {"catalog_list", CommandKind::Async},
        {"catalog_cached", CommandKind::Sync}, {"catalog_take", CommandKind::Async},
        {"catalog_check", CommandKind::Async}, {"catalog_check_cancel", CommandKind::Sync},
        {"catalog_icons", CommandKind::Async}, {"catalog_icon_data", CommandKind::Async},
        {"catalog_report", CommandKind::Async}, {"store_availability", CommandKind::Async},
        {"library_read", CommandKind::Queued}, {"library_save_apps", CommandKind::Queued},
        {"library_remove_apps", CommandKind::Queued}, {"library_move_apps", CommandKind::Queued},
        {"library_create_group", CommandKind::Queued}, {"library_add_versions", CommandKind::Queued},
        {"history_calendar", CommandKind::Async}, {"history_transfer", CommandKind::Async},
        {"history_transfers", CommandKind::Async}, {"history_record", CommandKind::Async},
        {"history_attempt_begin", CommandKind::Async}, {"history_attempt_progress", CommandKind::Async},
        {"history_account_fp", CommandKind::Async}, {"page_run_stopped", CommandKind::Sync},
    };
    // Checks the list above and not the program's table. A std::map silently drops a repeated key,
    // so a name typed twice would show up as a count below 64.
    ASSERT_EQ(all.size(), 64u);

    std::set<std::string_view> present;
    for (const auto& row : command_table()) {
        // insert() reports false for a name that is already in the set, which is how a duplicate
        // row is found.
        EXPECT_TRUE(present.insert(row.name).second) << "listed twice: " << row.name;
        auto known = all.find(row.name);
        if (known == all.end()) {
            // Reported without ending the test, so the remaining rows are still checked. The
            // continue is needed because the iterator points past the end and must not be read.
            ADD_FAILURE() << "not a command of the program: " << row.name;
            continue;
        }
        EXPECT_EQ(row.kind, known->second) << "wrong kind: " << row.name;
        // Compares addresses, so the lookup must give back this very row. A copy, or another row
        // with the same name, would fail.
        EXPECT_EQ(find_command(row.name), &row);
    }
    std::string missing;
    // Names that are not wired yet are only collected and printed and do not fail the test. They
    // come out in alphabetical order, as the map keeps them.
    for (const auto& [name, kind] : all)
        if (!present.contains(name)) missing += std::string(missing.empty() ? "" : ", ") + std::string(name);
    std::cout << "[ command table ] " << present.size() << " of 64 commands wired";
    if (!missing.empty()) std::cout << "; still missing: " << missing;
    std::cout << "\n";
}

} // namespace
} // namespace quindal
