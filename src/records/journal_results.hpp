#pragma once
// What the journal's browsing commands answer: one page of transfers and one transfer with its
// attempts. Only written, compact, keys in declaration order; every key is always written, an
// absent optional value as null. Nested `DeviceRef`, `Account` and `Run` records keep their own
// forms (an `Account` leaves out an absent `fp`). The journal computes the values.
// Plain values; the writers are pure and thread-safe.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "records/journal.hpp"

namespace quindal::records {

// Apps of a transfer by status; `all` counts every app.
struct StatusCounts {
    std::uint64_t all = 0;
    std::uint64_t installed = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
    std::uint64_t cancelled = 0;
    std::uint64_t pending = 0;
    std::uint64_t installing = 0;
    std::uint64_t none = 0;

    bool operator==(const StatusCounts&) const = default;
};
json::Json to_json(const StatusCounts& counts);

// Apps of a transfer by origin ("src", "stub", "lib").
struct SourceCounts {
    std::uint64_t src = 0;
    std::uint64_t stub = 0;
    std::uint64_t lib = 0;

    bool operator==(const SourceCounts&) const = default;
};
json::Json to_json(const SourceCounts& counts);

// One app of a transfer's short preview; `status` is "done", "failed" or "pending".
struct PreviewApp {
    std::string bundleId;
    std::string name;
    std::optional<std::string> icon;
    std::string status;

    bool operator==(const PreviewApp&) const = default;
};
json::Json to_json(const PreviewApp& app);

// The final status of one app of a transfer and the position (from 0) of the attempt it comes from.
struct TransferAppStatus {
    std::string bundleId;
    std::string status;
    std::uint64_t attempt = 0;

    bool operator==(const TransferAppStatus&) const = default;
};
json::Json to_json(const TransferAppStatus& status);

// One transfer in the list: the attempts on one receiving phone summed up.
struct TransferSummary {
    std::string key;
    std::string day;
    std::optional<std::uint64_t> number;
    std::uint64_t startedAt = 0;
    std::optional<std::uint64_t> finishedAt;
    std::string state;
    bool problem = false;
    std::uint64_t attempts = 0;
    std::optional<std::string> blockedStage;
    std::optional<std::string> blockedReason;
    std::optional<std::string> stopCode;
    DeviceRef target;
    std::optional<DeviceRef> source;
    SourceCounts from;
    std::optional<Account> login;
    StatusCounts counts;
    std::optional<std::string> current;
    std::vector<PreviewApp> preview;

    bool operator==(const TransferSummary&) const = default;
};
json::Json to_json(const TransferSummary& summary);

// One page of transfers. `days` is written with its keys in ascending byte order.
struct TransfersPage {
    std::vector<TransferSummary> transfers;
    std::map<std::string, std::uint64_t> days;
    std::uint64_t total = 0;
    std::optional<std::string> next;
    std::uint64_t unreadable = 0;
    bool any = false;

    std::string serialize() const;

    bool operator==(const TransfersPage&) const = default;
};
json::Json to_json(const TransfersPage& page);

// One transfer with its attempts in the result form (each with `running`).
struct TransferDetail {
    TransferSummary summary;
    std::vector<RunResult> attempts;
    std::vector<TransferAppStatus> apps;

    std::string serialize() const;

    bool operator==(const TransferDetail&) const = default;
};
json::Json to_json(const TransferDetail& detail);

} // namespace quindal::records
