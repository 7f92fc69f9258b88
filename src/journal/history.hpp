#pragma once
// The transfer journal.

namespace quindal::history {

// The journal's managed state.
class HistoryControl {};

} // namespace quindal::history
