#pragma once
// Our own reading of a ZIP archive's central directory, to find what the archive reader lets
// through: two entries with the same name, or entries whose bytes overlap in the file (one byte
// range serving as two files). Blocking file reads; safe from any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace quindal::downloads {

enum class DirectoryFault {
    Unreadable,  // no central directory that can be walked
    Duplicate,   // a name given twice
    Overlapping, // entries share bytes, or run into the central directory
};

struct DirectoryScan {
    std::uint64_t entries = 0;
    std::optional<DirectoryFault> fault;
};

// Walks the central directory of the archive open as `fd` (read with pread; the offset is not
// moved) and checks every entry's local header and data range.
DirectoryScan scan_central_directory(int fd);

} // namespace quindal::downloads
