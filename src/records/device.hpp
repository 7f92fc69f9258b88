#pragma once
// The records of connected iPhones and of the apps on them, as the page receives them. They are
// written only: the page never sends them back. Fields are named after their keys; every key is
// always written, in the order below, and an absent value is written as null. Plain values, safe
// to copy between threads.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace quindal::records {

// One connected iPhone in the device list.
struct DeviceInfo {
    std::string udid;
    // "iPhone" when the phone gave no usable name.
    std::string name = "iPhone";
    std::string model;
    std::string iosVersion;
    // Whether the phone answered the property query.
    bool accessible = false;
    // RFC 3339 in UTC, e.g. 2023-04-05T06:07:08Z.
    std::optional<std::string> activationDate;

    bool operator==(const DeviceInfo&) const = default;
};

// {"udid","name","model","iosVersion","accessible","activationDate"}
json::Json to_json(const DeviceInfo& device);

// One app on a phone, with the Apple account that bought it.
struct DeviceApp {
    std::string bundleId;
    std::string name;
    std::string version;
    std::optional<std::string> appStoreId;
    std::optional<std::string> externalVersionId;
    std::optional<std::string> storeCountry;
    bool isPlaceholder = false;
    bool isDemoted = false;
    std::optional<std::string> accountDsid;
    std::optional<std::string> accountEmailMasked;
    std::optional<std::string> accountEmailFull;
    std::optional<std::string> accountEmailHash;
    bool accountEmailAmbiguous = false;
    std::optional<std::string> accountEmailLabelMasked;
    std::vector<std::string> accountEmailAliasesMasked;
    std::optional<std::string> signerIdentity;
    std::optional<std::string> accountBinding;

    bool operator==(const DeviceApp&) const = default;
};

// {"bundleId","name","version","appStoreId","externalVersionId","storeCountry","isPlaceholder",
//  "isDemoted","accountDsid","accountEmailMasked","accountEmailFull","accountEmailHash",
//  "accountEmailAmbiguous","accountEmailLabelMasked","accountEmailAliasesMasked","signerIdentity",
//  "accountBinding"}
json::Json to_json(const DeviceApp& app);

} // namespace quindal::records
