/*
 * Builds attempts with a fixed start time, device and hash, registers them as under way, and reads
 * back what recovery made of them. The restart helper uses a new control, so it takes nothing over
 * from the journal the test filled; only what can be found through the application reaches it.
 */
#include "support/live_attempt.hpp"

#include <gtest/gtest.h>

namespace quindal::test {

records::Live live_attempt(const Uuid& id, const std::vector<std::pair<std::string, std::string>>& apps)
{
    records::Live live;
    live.id = id;
    live.startedAt = 1'700'000'000'000;
    live.target = {"iPhone15,2", "iPhone 14 Pro"};
    live.udidHash = std::string(64, 'a');
    for (const auto& [bundle, status] : apps) {
        records::Item item;
        item.bundleId = bundle;
        item.name = bundle;
        item.status = status;
        live.items.push_back(std::move(item));
    }
    return live;
}

records::Live demo_transfer()
{
    return live_attempt(*Uuid::parse("0e8a4c2f1b3d4f5a8b6c7d8e9f0a1b2c"),
                        {{"com.example.demo", "pending"}, {"com.example.other", "pending"}});
}

void begin_attempt(history::HistoryControl& journal, records::Live live, AppHandle* app)
{
    history::LiveAttempt attempt;
    attempt.live = std::move(live);
    if (app != nullptr) {
        attempt.app = app;
        history::write_live(*app, attempt.live);
    }
    // Copied first, because the attempt that holds the id is moved into the map on the next line;
    // an attempt already there under that id is replaced.
    const Uuid id = attempt.live.id;
    (*journal.live_map.lock())[id] = std::move(attempt);
}

std::vector<records::Run> runs_after_restart(AppHandle& app)
{
    history::HistoryControl after_restart;
    EXPECT_TRUE(history::close_stale_attempts(app, after_restart));
    auto runs = history::read_runs(*history::runs_path(app));
    EXPECT_TRUE(runs) << (runs ? "" : runs.error().message);
    // A failed read has marked the test as failed above; the empty list lets the caller's other
    // checks still run.
    return runs ? runs->runs : std::vector<records::Run>{};
}

std::vector<std::string> live_statuses(history::HistoryControl& journal)
{
    std::vector<std::string> statuses;
    auto attempts = journal.live_map.lock();
    for (const auto& [id, attempt] : *attempts)
        for (const auto& item : attempt.live.items) statuses.push_back(item.status);
    return statuses;
}

} // namespace quindal::test
