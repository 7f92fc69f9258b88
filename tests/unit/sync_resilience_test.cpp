#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "journal/history_query.hpp"
#include "sync_fixture.hpp"

namespace quindal::sync {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto DEADLINE = 1000ms;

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

class SyncResilience : public SyncFixture {
protected:
    void SetUp() override
    {
        SyncFixture::SetUp();
        options.upload_timeout = DEADLINE;
        options.list_timeout = DEADLINE;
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
        case Fault::SlowHeaders: b.delay = DEADLINE + 500ms; break;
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

        // The pass on a thread of its own, while the journal answers a page.
        const auto began = std::chrono::steady_clock::now();
        std::atomic<bool> done{false};
        auto passed = std::async(std::launch::async, [&] {
            auto result = pass();
            done = true;
            return result;
        });
        if (row && row->waits) {
            const std::string path = "/history/" + std::string(route == "runs_list" ? "runs/list" : route == "attempts_list" ? "attempts/list" : route);
            while (posts_to(path) == 0 && !done) std::this_thread::yield();
            records::TransferQuery query;
            query.limit = 20;
            EXPECT_TRUE(history::history_transfers(shell, control, query)) << "only the pass lock is held";
            EXPECT_FALSE(done) << "the journal answered while the pass waited";
        }
        PassResult result = passed.get();
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(result.has_value(), row ? !row->fails : false);
        EXPECT_LT(took, DEADLINE + 3s);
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
            for (int i = 0; i < 500 && !stand_in.hangups().contains(route); ++i) std::this_thread::sleep_for(10ms);
            auto hangups = stand_in.hangups();
            ASSERT_TRUE(hangups.contains(route));
            EXPECT_LT(hangups[route], test::CatalogService::answer_limit(route) + (16u << 20)) << "near the limit";
        }

        stand_in.update([&](test::CatalogScenario& s) { s.routes.clear(); });
        client = std::move(good);
        EXPECT_TRUE(pass());
        EXPECT_TRUE(entry().restored);
        EXPECT_EQ(entry().sent, journal_before.size());
    }
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
}

TEST_F(SyncResilience, stopping_a_pass_ends_its_request_without_waiting_out_the_deadline)
{
    options.upload_timeout = 60s;
    test::write_text(runs_file(), lines_of({make_run(1)}));
    stand_in.update([](test::CatalogScenario& s) { s.routes["attempts"].delay = 1500ms; });
    std::stop_source stop;
    auto passed = std::async(std::launch::async, [&] { return pass(stop.get_token()); });
    while (posts_to("/history/attempts") == 0) std::this_thread::yield();
    const auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    EXPECT_FALSE(passed.get());
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    EXPECT_EQ(entry().sent, 0u);
}

} // namespace
} // namespace quindal::sync
