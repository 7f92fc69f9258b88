#pragma once
// Transfers (the attempts made on one local day towards one receiving phone) and what the journal
// screens show of them. Pure functions of their input, safe from any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "journal/history.hpp"
#include "records/journal.hpp"
#include "records/journal_results.hpp"

namespace quindal::history {

struct TransferAttempt {
    // A stored run of the cache, or a run made from a live attempt.
    const records::Run* run = nullptr;
    bool running = false;
};

struct Transfer {
    std::string key;
    std::string day;
    std::vector<TransferAttempt> attempts;
};

struct AppEntry {
    std::string bundleId;
    std::string status;
    std::uint64_t attempt = 0;
    const records::Item* item = nullptr;
};

// A summary with the two fields the search looks at and JSON leaves out.
struct Summary {
    records::TransferSummary summary;
    std::string search;
    std::vector<std::string> fingerprints;
};

std::vector<AppEntry> transfer_apps(const Transfer& transfer);
Summary transfer_state(const Transfer& transfer, const Numbers& numbers);
bool item_status_less(const AppEntry& a, const AppEntry& b);

} // namespace quindal::history
