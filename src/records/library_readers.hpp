#pragma once
// The two readers of "library.json" behind LibraryData::deserialize, apart so that the tests can
// hold one to the other. The quick one takes nearly every file the program writes; whatever it
// declines goes to the event reader, which alone names faults.
#include <optional>
#include <string_view>

#include "records/library.hpp"

namespace quindal::records {

// simdjson's on-demand parser, checked against every rule of the event reader: the library, or
// nothing when the text breaks a rule or is one simdjson will not take. Its buffers are those
// `kept` holds, or made for this read and freed before it returns.
// With `room` of library_read_room bytes readable past the text it reads the text in place;
// otherwise it reads a padded copy.
std::optional<LibraryData> read_library_quick(std::string_view text, bool room = false, LibraryParser* kept = nullptr);

// nlohmann's parse events straight into the records: the library, or its first fault.
json::Read<LibraryData> read_library_events(std::string_view text);

} // namespace quindal::records
