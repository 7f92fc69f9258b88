#pragma once
// The two readers behind Run::read_line, apart so that tests can hold each of them to
// Run::deserialize's answers. Pure and safe from any thread (each thread keeps its own parser).
#include <optional>
#include <string_view>

#include "records/journal.hpp"

namespace quindal::records {

enum class LineRead {
    Taken,    // `out` holds the run Run::deserialize gives for the text
    Refused,  // Run::deserialize refuses the text too
    Unparsed, // simdjson's parser refused the text; see below
};

// On simdjson. Its parser refuses a few texts the rules take, where they only skip a value: an
// integer past 64 bits, which nlohmann reads as a floating-point number. So a text it cannot parse
// is left to the reader on nlohmann's events, which decides it.
LineRead read_run_line_fast(std::string_view text, Run& out);

// On nlohmann's parse events: slower, and the one that decides.
std::optional<Run> read_run_line_by_events(std::string_view text);

} // namespace quindal::records
