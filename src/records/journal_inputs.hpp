#pragma once
// The records the journal commands read from their arguments: a finished attempt to record
// (`RunInput`), an attempt that begins (`BeginInput`), a change to a live attempt (`Progress`) and
// a request for one page of transfers (`TransferQuery`).
//
// They are only read, from arguments the dispatcher has already parsed (so the last of a repeated
// key counts). Keys a record does not define are skipped; a missing required key, a wrong JSON
// kind, null for a field that is not optional, an integer outside its width or written with a
// fraction or exponent, or a UUID text in none of its four forms refuses the whole argument.
// Optional fields read as absent when missing or null. Texts are taken as sent: the journal checks
// lengths, value sets and cleans them. Plain values; the readers are pure and thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "records/journal.hpp"

namespace quindal::records {

// An Apple account as the front end knows it: the e-mail (plain or masked) and its hash.
struct AccountInput {
    std::optional<std::string> email;
    std::optional<std::string> hash;

    bool operator==(const AccountInput&) const = default;
};
json::Read<void> read_json(const json::Value& value, AccountInput& out);

// Why an attempt stopped, as the front end reports it.
struct StopInput {
    std::string code;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> at;

    bool operator==(const StopInput&) const = default;
};
json::Read<void> read_json(const json::Value& value, StopInput& out);

// One app of a finished attempt.
struct ItemInput {
    std::string bundleId;
    std::string name;
    std::optional<std::string> appStoreId;
    std::string version;
    std::string status;
    std::optional<std::string> reason;
    std::optional<std::string> account;
    bool fromFile = false;
    std::optional<std::string> code;

    bool operator==(const ItemInput&) const = default;
};
json::Read<void> read_json(const json::Value& value, ItemInput& out);

// The finished attempt handed to the journal; `device` is read as the journal's `Device`.
struct RunInput {
    Uuid id;
    std::uint64_t startedAt = 0;
    std::uint64_t finishedAt = 0;
    std::string outcome;
    Device device;
    std::uint32_t placeholders = 0;
    std::vector<ItemInput> items;
    std::optional<std::string> reasonCode;
    std::optional<std::string> reason;
    std::optional<StopInput> stop;

    bool operator==(const RunInput&) const = default;
};
json::Read<void> read_json(const json::Value& value, RunInput& out);

// A phone named when an attempt begins; `label` is empty when missing.
struct BeginDevice {
    std::string model;
    std::string label;

    bool operator==(const BeginDevice&) const = default;
};
json::Read<void> read_json(const json::Value& value, BeginDevice& out);

// One app queued when an attempt begins. `store` and `storeIn` are absent when the front end has
// no answer; an empty `storeIn` is a value.
struct BeginItem {
    std::string bundleId;
    std::string name;
    std::optional<std::string> appStoreId;
    std::string version;
    std::string from;
    std::optional<AccountInput> buy;
    std::optional<bool> store;
    std::optional<std::vector<std::string>> storeIn;

    bool operator==(const BeginItem&) const = default;
};
json::Read<void> read_json(const json::Value& value, BeginItem& out);

// An attempt that begins; `id` is chosen by the front end.
struct BeginInput {
    Uuid id;
    std::uint64_t startedAt = 0;
    BeginDevice target;
    std::optional<BeginDevice> source;
    std::uint32_t placeholders = 0;
    std::string udid;
    std::optional<std::string> deviceName;
    std::vector<BeginItem> items;

    bool operator==(const BeginInput&) const = default;
};
json::Read<void> read_json(const json::Value& value, BeginInput& out);

// A change to a live attempt and to one of its apps. Every field is optional and a missing key
// reads like null: an absent field carries no change, so a change never clears a value. An empty
// `loginTrail` is a value, unlike an absent one.
struct Progress {
    std::optional<std::vector<LoginEvent>> loginTrail;
    std::optional<std::string> stage;
    std::optional<std::string> status;
    std::optional<std::string> step;
    std::optional<bool> ok;
    std::optional<std::string> code;
    std::optional<std::string> version;
    std::optional<std::uint64_t> size;
    std::optional<bool> file;
    std::optional<AccountInput> use;
    std::optional<StopInput> stop;
    std::optional<std::string> storefront;
    std::optional<std::string> versionFrom;
    std::optional<std::string> latestCode;
    std::optional<std::string> detail;

    bool operator==(const Progress&) const = default;
};
json::Read<void> read_json(const json::Value& value, Progress& out);

// One page of the journal's transfers. `tzOffset` is minutes, UTC minus local time (-180 for
// UTC+3); the journal bounds `limit` and forms day keys from it.
struct TransferQuery {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::string q;
    std::vector<std::string> models;
    std::optional<std::string> before;
    std::uint64_t limit = 0;
    std::int32_t tzOffset = 0;
    std::optional<std::string> accountFp;

    bool operator==(const TransferQuery&) const = default;
};
json::Read<void> read_json(const json::Value& value, TransferQuery& out);

} // namespace quindal::records
