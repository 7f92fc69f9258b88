/*
 * Gives the journal's tests repeatable inputs: run ids made from a number, and damaged lines that
 * depend only on the bases, the count and the seed.
 */
#include "support/journal_home.hpp"

#include <cstdio>
#include <random>

namespace quindal::test {

std::filesystem::path JournalHome::runs()
{
    return *history::runs_path(shell);
}

records::TransferQuery JournalHome::query(std::uint64_t limit) const
{
    records::TransferQuery q;
    q.limit = limit;
    return q;
}

Uuid id_of(int n)
{
    char text[40];
    // For n = 7 the last group is 000000000007; n must not be negative, since the sign would take
    // a digit's place.
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *Uuid::parse(text);
}

std::vector<std::string> seeded_edits(std::span<const std::string> bases, int count, unsigned seed)
{
    std::mt19937 random(seed);
    const std::string meaningful = "{}[],:\"\\0123456789-.eEntrufl ";
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string line = bases[static_cast<std::size_t>(i) % bases.size()];
        for (int edits = 1 + static_cast<int>(random() % 2); edits > 0; --edits) {
            // The modulo needs a byte left: the first of two edits could erase a one-byte base, so
            // bases need at least two bytes.
            std::size_t at = random() % line.size();
            switch (random() % 3) {
            case 0: line.erase(at, 1); break;
            case 1: line.insert(at, 1, line[at]); break;
            default: line[at] = meaningful[random() % meaningful.size()]; break;
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace quindal::test
