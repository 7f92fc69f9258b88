#pragma once
// Small records that go to the front end and are never read back: the sign-in preparation's
// status, the "catalog-check" event, the lines of the `catalog_take` answer and the open test log.
// Compact, keys in declaration order, every key always written (an absent text as null).
// Plain values; the writers are pure and thread-safe.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace quindal::records {

// The state of the sign-in preparation. `state` is "running", "ready", "waiting" or "failed";
// a new record (the state at start-up) is "running" with every number 0 and no reason.
// `done`/`total` are in the unit the App Store tool reports; `retryIn` is seconds.
struct PrepareStatus {
    std::string state = "running";
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint32_t attempt = 0;
    std::uint64_t retryIn = 0;
    std::optional<std::string> reason;

    bool operator==(const PrepareStatus&) const = default;
};
json::Json to_json(const PrepareStatus& status);

// The payload of "catalog-check": the catalog entry `key` and its `status`, one of "available",
// "unavailable", "unknown" or "gone".
struct CatalogCheckEvent {
    std::string key;
    std::string status;

    bool operator==(const CatalogCheckEvent&) const = default;
};
json::Json to_json(const CatalogCheckEvent& event);

// The identity of a catalog entry the user adds to a transfer. `appStoreId` stays a text of digits.
struct CatalogTake {
    std::string key;
    std::string bundleId;
    std::string appStoreId;

    bool operator==(const CatalogTake&) const = default;
};
json::Json to_json(const CatalogTake& take);

// An open test log. `test_log_open` answers null in this program, so it is never sent; the form
// is kept for the front end's command map.
struct TestLogFile {
    std::string path;

    bool operator==(const TestLogFile&) const = default;
};
json::Json to_json(const TestLogFile& file);

} // namespace quindal::records
