#pragma once
// Transfers under way as the journal keeps them while they run, for the tests of the steps that
// mark their apps and of the recovery that closes what a program's end left open.
#include <string>
#include <utility>
#include <vector>

#include "common/uuid.hpp"
#include "journal/history.hpp"
#include "records/journal.hpp"

namespace quindal::test {

// An attempt begun toward an iPhone 15,2: one item per (bundle id, status), named after its
// bundle id.
records::Live live_attempt(const Uuid& id, const std::vector<std::pair<std::string, std::string>>& apps);

// The transfer the download and install steps run in: com.example.demo and com.example.other, both
// still planned.
records::Live demo_transfer();

// Puts the attempt among the journal's attempts under way; given the application, also writes its
// file there, as a transfer's start does.
void begin_attempt(history::HistoryControl& journal, records::Live live, AppHandle* app = nullptr);

// The journal's runs once the recovery of the next start has closed the attempts left under way.
std::vector<records::Run> runs_after_restart(AppHandle& app);

// The statuses of the items of every attempt under way.
std::vector<std::string> live_statuses(history::HistoryControl& journal);

} // namespace quindal::test
