/*
 * Sets up what a synchronisation test works on: a temporary home with a journal folder, a running
 * service on loopback and a client that talks to it. SetUp starts the service before it makes the
 * client, because the client is built from the service's address. A test usually writes runs from
 * make_run() through lines_of() into runs_file(), runs pass() or the background task, and then
 * compares what stand_in received with entry(). The shell, control and options are kept for the
 * whole test, so a second pass meets the state the first one left.
 */
#pragma once
// A journal in a fresh home and the service stand-in on loopback, for the synchronisation's tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "journal/history.hpp"
#include "records/journal.hpp"
#include "support/catalog_service.hpp"
#include "support/eventually.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"
#include "sync/sync.hpp"

namespace quindal::sync {

namespace fs = std::filesystem;

// The number fills the last twelve digits, so run_id(7) ends in 000000000007. It has to be zero or
// more: the parse result is dereferenced unchecked, and a minus sign is no hexadecimal digit.
inline Uuid run_id(int i)
{
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return *Uuid::parse(text);
}

// A valid run; `kind` none makes it a run entry of "/history/runs".
inline records::Run make_run(int i, std::optional<std::string> kind = "run")
{
    records::Run run;
    run.id = run_id(i);
    // Runs start a second apart and last half a second, so run 1 spans 1700000001000 to
    // 1700000001500 and neighbours do not overlap.
    run.startedAt = 1'700'000'000'000 + static_cast<std::uint64_t>(i) * 1000;
    run.finishedAt = run.startedAt + 500;
    run.outcome = "ok";
    run.device.model = "iPhone15,2";
    run.kind = std::move(kind);
    records::Item item;
    item.bundleId = "com.example.a";
    item.name = "A";
    item.status = "installed";
    run.items = {item};
    return run;
}

inline std::string lines_of(const std::vector<records::Run>& runs)
{
    std::string text;
    for (const auto& run : runs) text += run.serialize_file() + "\n";
    return text;
}

class SyncFixture : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        stand_in.start();
        client = make_client(stand_in.base_address());
        // No test here waits for these to pass: they only end a request that hangs.
        options.upload_timeout = test::HANG_GUARD;
        options.list_timeout = test::HANG_GUARD;
    }

    std::unique_ptr<service::ServiceClient> make_client(std::string base)
    {
        return std::make_unique<service::ServiceClient>(
            service::ServiceSettings{std::move(base), stand_in.ca_file(), test::HANG_GUARD},
            service::ServiceHooks{[this]() -> std::expected<fs::path, platform::PlatformError> { return *shell.app_data_folder(); },
                                  [](const platform::HttpHeaders&) {}, [] { return std::string("on"); }});
    }

    fs::path history_dir() { return *history::history_dir(shell); }
    fs::path runs_file() { return history_dir() / "runs.jsonl"; }
    fs::path sync_file() { return history_dir() / "sync.json"; }
    fs::path numbers_file() { return history_dir() / "numbers.json"; }

    PassResult pass(std::stop_token stop = {})
    {
        auto service = client_service(*client);
        return sync_history(shell, control, *service, options, stop);
    }

    // The one entry of sync.json (sent 0 and restored false when there is none).
    records::SyncEntry entry()
    {
        auto state = read_sync_state(sync_file());
        EXPECT_TRUE(state);
        // The failed read is already recorded above; an empty entry lets the test go on without
        // dereferencing it.
        if (!state || state->servers.empty()) return {};
        return state->servers.front();
    }

    std::size_t posts_to(const std::string& path)
    {
        std::size_t n = 0;
        for (const auto& request : stand_in.requests())
            if (request.target == path) ++n;
        return n;
    }

    // Destruction runs from the bottom up: client goes before shell, which its folder hook reads,
    // but also before control, so a test that starts control.sync_task has to stop and join it
    // itself.
    test::RecordingShell shell;
    history::HistoryControl control;
    test::CatalogService stand_in;
    std::unique_ptr<service::ServiceClient> client;
    SyncOptions options;
};

} // namespace quindal::sync
