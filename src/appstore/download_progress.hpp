#pragma once
// Reading the download tool's progress bar into the shared progress record.
//
// The download tool redraws its bar with carriage returns; every redraw is a line. The parsers are
// pure; ProgressOutputReader is used by one thread at a time and takes the progress lock once per
// line; read_download_progress blocks its thread until the pipe ends.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "appstore/download_control.hpp"
#include "records/download_progress.hpp"

namespace quindal::downloads {

// Of the tool's standard output only the last this many bytes are kept, for failure classification.
inline constexpr std::size_t progress_output_keep = 131072;
// A longer line is parsed from its first this many bytes.
inline constexpr std::size_t progress_line_limit = 8192;

// An amount such as "12 MB" or "1.5 MiB" in bytes, with the multiplier of its unit. Without a unit
// the fallback multiplier is used when `unit_optional`; otherwise that fails.
struct TransferSize {
    double bytes = 0;
    double multiplier = 1;
};
std::optional<TransferSize> parse_transfer_size(std::string_view text, bool unit_optional, double fallback);

// How the tool counts "kB", "MB" and "GB": ours in powers of 1000, the public ipatool's progress
// bar in powers of 1024.
enum class ProgressUnits { Decimal, Binary };

// Updates `phase`, `bytes`, `totalBytes` and `percent` from one line of the tool's output when it
// holds "downloading"; other lines change nothing. The caller holds the record's lock.
void parse_download_progress(std::string_view line, records::DownloadProgress& progress,
                             ProgressUnits units = ProgressUnits::Decimal);

// Raises `total_bytes`, when known, to at least `bytes`: the public tool's bar rounds its total down
// ("19 MB" for 20,000,000 bytes) and the bytes on disk also count its resume file.
void keep_total_at_least_bytes(records::DownloadProgress& progress);

// Cuts output into lines at CR and at LF and parses each under the progress lock, keeping the last
// bytes of the output.
class ProgressOutputReader {
public:
    explicit ProgressOutputReader(SharedProgress progress, ProgressUnits units = ProgressUnits::Decimal)
        : m_progress(std::move(progress)), m_units(units)
    {
    }

    void feed(std::string_view chunk);
    // Parses an unterminated last line and answers the kept output (its last 131,072 bytes).
    std::string finish();

private:
    void end_line();

    SharedProgress m_progress;
    ProgressUnits m_units;
    std::string m_kept;
    std::string m_line;
};

// Reads the pipe `fd` to its end (a read error also ends it) through a ProgressOutputReader and
// answers the kept output. The caller keeps ownership of `fd`.
std::string read_download_progress(int fd, SharedProgress progress);

} // namespace quindal::downloads
