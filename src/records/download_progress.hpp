#pragma once
// The progress of the running download and the outcome of one download. Written only; compact
// objects, keys in declaration order.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace quindal::records {

struct DownloadProgress {
    std::string app_store_id;
    // "requesting", "downloading", "processing" or "verifying"; empty before the first download.
    std::string phase;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::optional<double> percent; // 0 to 100
    double speed_bytes_per_second = 0;
    std::uint64_t elapsed_seconds = 0;
    std::uint64_t seconds_since_progress = 0;

    bool operator==(const DownloadProgress&) const = default;
};

struct DownloadResult {
    // Present only when writing the journal failed.
    std::optional<std::string> journal_warning;
    // Always written, null when none.
    std::optional<std::string> version;
    std::optional<std::string> external_version_id;
    std::string status;
    std::string message;
    std::uint64_t bytes = 0;
    std::optional<std::string> refusal;
    std::optional<std::string> purchase;
    std::optional<std::string> code;
    bool version_retry = false;
    bool started = false;

    bool operator==(const DownloadResult&) const = default;
};

// Doubles that are not finite are written as null.
json::Json to_json(const DownloadProgress& progress);
// Optional keys other than "version" are left out when absent, the two flags when false.
json::Json to_json(const DownloadResult& result);

} // namespace quindal::records
