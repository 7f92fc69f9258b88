#pragma once
// The request that names one app to download or to install from its downloaded package, and the
// Apple account the download must use. Both arrive from the front end as command arguments and
// are only read: texts are taken as sent (no trimming, no case folding); the commands check
// their content. Plain values; the readers are pure and thread-safe.
#include <optional>
#include <string>

#include "common/json.hpp"

namespace quindal::records {

// The purchase account of an app as the source phone's app list gave it. Every field may be
// absent; `bindingToken` is the key under which the account snapshot keeps the app's purchase
// account (the `accountBinding` of that app).
struct ExpectedAccount {
    std::optional<std::string> dsid;
    std::optional<std::string> emailHash;
    std::optional<std::string> bindingToken;

    bool operator==(const ExpectedAccount&) const = default;
};
json::Read<void> read_json(const json::Value& value, ExpectedAccount& out);

// One app to download or install. `externalVersionId` and `version` name the wanted version;
// both are absent when the request pins none.
struct DownloadRequest {
    std::string name;
    std::string bundleId;
    std::string appStoreId;
    std::optional<ExpectedAccount> expectedAccount;
    std::optional<std::string> externalVersionId;
    std::optional<std::string> version;

    bool operator==(const DownloadRequest&) const = default;
};
json::Read<void> read_json(const json::Value& value, DownloadRequest& out);

} // namespace quindal::records
