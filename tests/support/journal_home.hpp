#pragma once
// What the journal's tests share: a home holding a journal, and lines edited at random.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "journal/history.hpp"
#include "records/journal_inputs.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal::test {

// A fresh home, the journal's state and a shell that records what it is sent.
class JournalHome : public TempHome {
protected:
    // The home's "runs.jsonl".
    std::filesystem::path runs();
    // The newest `limit` transfers, with no filter.
    records::TransferQuery query(std::uint64_t limit = 20) const;

    RecordingShell shell;
    history::HistoryControl control;
};

// A run id that shows its number: 00000000-0000-4000-8000-<n in 12 digits>.
Uuid id_of(int n);

// `count` lines, the i-th being bases[i % bases.size()] with one or two seeded edits: a byte
// removed, doubled, or replaced by one that JSON gives a meaning to.
std::vector<std::string> seeded_edits(std::span<const std::string> bases, int count, unsigned seed);

} // namespace quindal::test
