#pragma once
// The records of connected iPhones and of the apps on them, as the page receives them. They are
// written only: the page never sends them back. Every key is always written, in the order below;
// an absent value is written as null. Plain values, safe to copy between threads.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace quindal {

// One connected iPhone in the device list.
struct DeviceInfo {
    std::string udid;
    // "iPhone" when the phone gave no usable name.
    std::string name = "iPhone";
    std::string model;
    std::string ios_version;
    // Whether the phone answered the property query.
    bool accessible = false;
    // RFC 3339 in UTC, e.g. 2023-04-05T06:07:08Z.
    std::optional<std::string> activation_date;

    bool operator==(const DeviceInfo&) const = default;
};

// {"udid","name","model","iosVersion","accessible","activationDate"}
json::Json to_json(const DeviceInfo& device);

// One app on a phone, with the Apple account that bought it.
struct DeviceApp {
    std::string bundle_id;
    std::string name;
    std::string version;
    std::optional<std::string> app_store_id;
    std::optional<std::string> external_version_id;
    std::optional<std::string> store_country;
    bool is_placeholder = false;
    bool is_demoted = false;
    std::optional<std::string> account_dsid;
    std::optional<std::string> account_email_masked;
    std::optional<std::string> account_email_full;
    std::optional<std::string> account_email_hash;
    bool account_email_ambiguous = false;
    std::optional<std::string> account_email_label_masked;
    std::vector<std::string> account_email_aliases_masked;
    std::optional<std::string> signer_identity;
    std::optional<std::string> account_binding;

    bool operator==(const DeviceApp&) const = default;
};

// {"bundleId","name","version","appStoreId","externalVersionId","storeCountry","isPlaceholder",
//  "isDemoted","accountDsid","accountEmailMasked","accountEmailFull","accountEmailHash",
//  "accountEmailAmbiguous","accountEmailLabelMasked","accountEmailAliasesMasked","signerIdentity",
//  "accountBinding"}
json::Json to_json(const DeviceApp& app);

} // namespace quindal
