#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "journal/history_query.hpp"
#include "sync_fixture.hpp"

namespace quindal::sync {
namespace {

using namespace std::chrono_literals;

// The deadline under test, given only to the request a case holds back at the stand-in. Every
// other request has the fixture's hang guard, and the stand-in holds back for longer than the
// deadline, so how fast the machine is decides nothing but how long the test takes.
constexpr auto DEADLINE = 1000ms;
constexpr auto HELD = 60s;

enum class Fault {
    Down, SlowHeaders, Trickle, NotJson, DeepJson, Array, S500, S503, S400, CutMidBody, HugeChunked, HugeWithLength
};

struct Row {
    const char* what;
    Fault fault;
    bool fails = true;   // well-formed JSON of the wrong shape counts as empty
    bool waits = false;  // the client gives up at its deadline
    bool oversized = false;
};

const Row ROWS[] = {
    {"headers after the deadline", Fault::SlowHeaders, true, true},
    {"a byte a second", Fault::Trickle, true, true},
    {"200 with no JSON", Fault::NotJson},
    {"JSON nested too deep", Fault::DeepJson},
    {"an array for an object", Fault::Array, false},
    {"500", Fault::S500},
    {"503", Fault::S503},
    {"400", Fault::S400},
    {"closed mid-body", Fault::CutMidBody},
    {"2 GB chunked", Fault::HugeChunked, true, false, true},
    {"2 GB announced", Fault::HugeWithLength, true, false, true},
};

const char* const ROUTES[] = {"runs", "attempts", "runs_list", "attempts_list"};

std::string path_of(const std::string& route)
{
    if (route == "runs_list") return "/history/runs/list";
    if (route == "attempts_list") return "/history/attempts/list";
    return "/history/" + route;
}

// The service as a pass sees it, with the deadline under test on one path. Its `in_flight` runs on
// the pass's thread as that path's request goes out, while the pass is in the middle of it.
class OnePathDeadline final : public SyncService {
public:
    OnePathDeadline(SyncService& inner, std::string path, std::function<void()> in_flight)
        : m_inner(inner), m_path(std::move(path)), m_in_flight(std::move(in_flight))
    {
    }
    std::expected<std::optional<Uuid>, std::string> computer() override { return m_inner.computer(); }
    std::string origin() override { return m_inner.origin(); }
    std::expected<json::Value, std::string> call(std::string_view path, const nlohmann::json& body, std::uint64_t limit,
                                                 std::chrono::milliseconds timeout, std::stop_token stop) override
    {
        if (path == m_path) {
            timeout = DEADLINE;
            if (m_in_flight) m_in_flight();
        }
        return m_inner.call(path, body, limit, timeout, stop);
    }

private:
    SyncService& m_inner;
    std::string m_path;
    std::function<void()> m_in_flight;
};

class SyncResilience : public SyncFixture {
protected:
    PassResult pass_with_deadline_on(const std::string& path, std::function<void()> in_flight)
    {
        auto inner = client_service(*client);
        OnePathDeadline service(*inner, path, std::move(in_flight));
        return sync_history(shell, control, service, options);
    }

    // One run of each upload path.
    void fresh_journal()
    {
        fs::remove_all(history_dir());
        test::write_text(runs_file(), lines_of({make_run(1, std::nullopt), make_run(2)}));
        *control.run_cache.lock() = std::nullopt;
    }

    static test::RouteBehaviour behaviour_for(Fault fault, const std::string& route)
    {
        const bool list = route.ends_with("_list");
        test::RouteBehaviour b;
        switch (fault) {
        case Fault::Down: break;
        case Fault::SlowHeaders: b.delay = HELD; break;
        case Fault::Trickle: b.trickle = true; break;
        case Fault::NotJson: b.raw_body = "not json"; break;
        // Within each answer limit, so the depth is what the reader refuses.
        case Fault::DeepJson: {
            std::size_t depth = list ? 100'000 : 30'000;
            b.raw_body = std::string(depth, '[') + std::string(depth, ']');
            break;
        }
        case Fault::Array: b.raw_body = "[]"; break;
        case Fault::S500: b.status = 500; break;
        case Fault::S503: b.status = 503; break;
        case Fault::S400: b.status = 400; break;
        case Fault::CutMidBody: b.cut_mid_body = true; break;
        case Fault::HugeChunked:
            b.oversize = test::RouteBehaviour::Oversize::Chunked;
            b.oversize_bytes = 2ull << 30;
            break;
        case Fault::HugeWithLength:
            b.oversize = test::RouteBehaviour::Oversize::WithLength;
            b.oversize_bytes = 2ull << 30;
            break;
        }
        return b;
    }
};

TEST_F(SyncResilience, every_fault_on_every_path_fails_the_pass_cleanly_and_the_next_good_pass_completes)
{
    std::vector<std::pair<std::string, Fault>> cases = {{"", Fault::Down}};
    for (const char* route : ROUTES)
        for (const auto& row : ROWS) cases.push_back({route, row.fault});

    for (const auto& [route, fault] : cases) {
        const Row* row = nullptr;
        for (const auto& r : ROWS)
            if (r.fault == fault) row = &r;
        const std::string what = route + ": " + (row ? row->what : "connection refused");
        SCOPED_TRACE(what);
        fresh_journal();
        const std::string journal_before = test::read_text(runs_file());
        const bool list = route.ends_with("_list");

        std::unique_ptr<service::ServiceClient> good = std::move(client);
        if (fault == Fault::Down) {
            test::CatalogService gone;
            gone.start();
            std::string address = gone.base_address();
            gone.stop();
            client = make_client(address);
        } else {
            client = make_client(stand_in.base_address());
            stand_in.update([&](test::CatalogScenario& s) { s.routes[route] = behaviour_for(fault, route); });
        }

        // Where the client must give up at its deadline, the journal is asked for a page while
        // that request is out; a journal held up by the pass answers only once the pass is over.
        const bool waits = row && row->waits;
        std::future<bool> page;
        bool page_in_flight = false;
        auto ask_journal = [&] {
            page = std::async(std::launch::async, [&] {
                records::TransferQuery query;
                query.limit = 20;
                return history::history_transfers(shell, control, query).has_value();
            });
            page_in_flight = page.wait_for(test::HANG_GUARD) == std::future_status::ready;
        };
        const auto began = std::chrono::steady_clock::now();
        PassResult result = waits ? pass_with_deadline_on(path_of(route), ask_journal) : pass();
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(result.has_value(), row ? !row->fails : false) << (result ? "" : result.error());
        if (waits) {
            EXPECT_TRUE(page_in_flight) << "the journal answered while the pass waited";
            ASSERT_TRUE(page.valid());
            EXPECT_TRUE(page.get()) << "only the pass lock is held";
            EXPECT_LT(took, HELD) << "given up before the stand-in answered";
        } else {
            EXPECT_LT(took, test::HANG_GUARD) << "failed without waiting out a deadline";
        }
        EXPECT_EQ(test::read_text(runs_file()), journal_before);
        records::SyncEntry saved = entry();
        if (result) {
            EXPECT_TRUE(saved.restored);
        } else {
            EXPECT_EQ(saved.sent, list ? journal_before.size() : 0u) << "the last accepted offset";
            EXPECT_FALSE(saved.restored);
        }
        if (row && row->oversized) {
            // The stand-in notices the hang-up at its next write.
            test::eventually([&] { return stand_in.hangups().contains(route); });
            auto hangups = stand_in.hangups();
            ASSERT_TRUE(hangups.contains(route));
            EXPECT_LT(hangups[route], test::CatalogService::answer_limit(route) + (16u << 20)) << "near the limit";
        }

        stand_in.update([&](test::CatalogScenario& s) { s.routes.clear(); });
        client = std::move(good);
        PassResult next = pass();
        EXPECT_TRUE(next) << next.error();
        EXPECT_TRUE(entry().restored);
        EXPECT_EQ(entry().sent, journal_before.size());
    }
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
}

TEST_F(SyncResilience, stopping_a_pass_ends_its_request_without_waiting_out_the_deadline)
{
    test::write_text(runs_file(), lines_of({make_run(1)}));
    // Held back past the deadline: the pass can end before it only through the stop.
    stand_in.update([](test::CatalogScenario& s) { s.routes["attempts"].delay = 2 * test::HANG_GUARD; });
    std::stop_source stop;
    const auto began = std::chrono::steady_clock::now();
    auto passed = std::async(std::launch::async, [&] { return pass(stop.get_token()); });
    ASSERT_TRUE(test::eventually([&] { return posts_to("/history/attempts") > 0; }));
    stop.request_stop();
    EXPECT_FALSE(passed.get());
    EXPECT_LT(std::chrono::steady_clock::now() - began, options.upload_timeout) << "the deadline was waited out";
    EXPECT_EQ(entry().sent, 0u);
}

} // namespace
} // namespace quindal::sync
