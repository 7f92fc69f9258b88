#pragma once
// What an installation tells the front end (progress events and the result of `install_app`) and
// the saved packages the package commands list. Only written, compact, keys in declaration order.
// Plain values; the writers are pure and thread-safe.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace quindal::records {

// The payload of "installation-progress". `phase` is "verify", "transfer", "install" or
// "confirm"; `percent` (0 to 100) is null, never left out, when the installer reported none.
struct InstallProgress {
    std::string bundleId;
    std::string phase;
    std::optional<std::uint32_t> percent;

    bool operator==(const InstallProgress&) const = default;
};
json::Json to_json(const InstallProgress& progress);

// The answer of `install_app`. `status` is "installed", "skipped", "cancelled" or "error";
// `code` and `detail` are left out when absent and `started` is written only when true.
struct InstallResult {
    std::string status;
    std::string message;
    std::optional<std::string> code;
    std::optional<std::string> detail;
    bool started = false;

    std::string serialize() const;

    bool operator==(const InstallResult&) const = default;
};
json::Json to_json(const InstallResult& result);

// A saved package in a downloads folder. `version` is empty when its description has none;
// `bytes` is the package file's size.
struct InstallPackage {
    std::string name;
    std::string bundleId;
    std::string appStoreId;
    std::string version;
    std::optional<std::string> externalVersionId;
    std::optional<std::string> accountEmail;
    std::uint64_t bytes = 0;

    bool operator==(const InstallPackage&) const = default;
};
json::Json to_json(const InstallPackage& package);

} // namespace quindal::records
