#pragma once
// The transfer journal's records and their JSON forms: a finished attempt (`Run`, one line of
// "runs.jsonl"), an unfinished one (`Live`, one state file under "live"), the synchronisation state
// ("sync.json") and the records nested in them.
//
// Reading: keys in any order, matched exactly; keys a record does not define are skipped with
// their values; a missing required key, a wrong JSON kind, null where the field is not optional,
// an integer outside its width or written with a fraction or exponent, or a UUID text in none of
// the accepted forms refuses the record and every record that holds it. Texts are not checked:
// the journal decides which values it stores. Reading a whole text also refuses a key given twice
// and anything but whitespace around the object; nothing is ever repaired.
// Writing: compact, keys in declaration order, non-ASCII as it is. Whether an absent value is
// written as null or left out is fixed per field (comments below); a written record reads back
// as the same record.
// Plain values; every function here is pure and safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/uuid.hpp"

namespace quindal::records {

// One step of an item's way (check, download, install ...). `stopped` is written only when true.
struct Step {
    std::string step;
    std::uint64_t at = 0;
    bool ok = false;
    bool stopped = false;

    std::string serialize() const;
    // From a value already parsed, such as the steps in the service's lists.
    static json::Read<Step> from_value(const json::Value& value);

    bool operator==(const Step&) const = default;
};
json::Read<void> read_json(const json::Value& value, Step& out);
json::Json to_json(const Step& step);

// An Apple account as the journal keeps it: the masked e-mail and an opaque fingerprint.
// `fp` is left out when absent.
struct Account {
    std::string mask;
    std::optional<std::string> fp;

    std::string serialize() const;

    bool operator==(const Account&) const = default;
};
json::Read<void> read_json(const json::Value& value, Account& out);
json::Json to_json(const Account& account);

// One app of a run or live attempt. The first nine fields are always written (absent ones as
// null); from `from` on, a field is written only when present, `size` only when not 0 and `steps`
// only when not empty. An empty `storeIn` and a `store` of false are values and are written.
struct Item {
    std::string bundleId;
    std::string name;
    std::optional<std::string> appStoreId;
    std::string version;
    std::string status;
    std::optional<std::string> reason;
    std::optional<std::string> account;
    bool fromFile = false;
    std::optional<std::string> icon;
    std::optional<std::string> from;
    std::uint64_t size = 0;
    std::optional<std::string> sha256;
    std::optional<Account> buy;
    std::optional<Account> use;
    std::optional<std::string> errorCode;
    std::vector<Step> steps;
    std::optional<bool> store;
    std::optional<std::vector<std::string>> storeIn;
    std::optional<std::string> storefront;
    std::optional<std::string> versionFrom;
    std::optional<std::string> latestCode;
    std::optional<std::string> detail;

    std::string serialize() const;

    bool operator==(const Item&) const = default;
};
json::Read<void> read_json(const json::Value& value, Item& out);
json::Json to_json(const Item& item);

// The receiving phone of a run; also read from the run the front end records. All keys always.
struct Device {
    std::string model;
    std::string name;
    std::string ios;

    std::string serialize() const;

    bool operator==(const Device&) const = default;
};
json::Read<void> read_json(const json::Value& value, Device& out);
json::Json to_json(const Device& device);

// A short reference to a phone: model and the label the front end showed. All keys always.
struct DeviceRef {
    std::string model;
    std::string label;

    std::string serialize() const;

    bool operator==(const DeviceRef&) const = default;
};
json::Read<void> read_json(const json::Value& value, DeviceRef& out);
json::Json to_json(const DeviceRef& ref);

// Why and when a transfer stopped. `detail`, `phase` and `at` are written only when present.
struct Stop {
    std::string code;
    std::optional<std::string> detail;
    std::optional<std::string> phase;
    std::optional<std::uint64_t> at;

    std::string serialize() const;
    // The same object as a value, for the attempts the synchronisation uploads.
    json::Json to_value() const;
    // From a value already parsed, such as the stop of an attempt the service returns.
    static json::Read<Stop> from_value(const json::Value& value);

    bool operator==(const Stop&) const = default;
};
json::Read<void> read_json(const json::Value& value, Stop& out);
json::Json to_json(const Stop& stop);

// One sign-in event of an attempt; "e" then "at", both always. Any text is taken as `e`: only the
// journal drops names it does not keep.
struct LoginEvent {
    std::string e;
    std::uint64_t at = 0;

    std::string serialize() const;
    json::Json to_value() const;

    bool operator==(const LoginEvent&) const = default;
};
json::Read<void> read_json(const json::Value& value, LoginEvent& out);
json::Json to_json(const LoginEvent& event);

// How far the journal went towards one service from this computer. All keys always; `computer`
// is written hyphenated in lower case whatever form it was read in.
struct SyncEntry {
    std::string origin;
    Uuid computer;
    std::uint64_t sent = 0;
    bool restored = false;
    std::string head;

    std::string serialize() const;

    bool operator==(const SyncEntry&) const = default;
};
json::Read<void> read_json(const json::Value& value, SyncEntry& out);
json::Json to_json(const SyncEntry& entry);

// The whole of "sync.json".
struct SyncState {
    std::vector<SyncEntry> servers;

    static json::Read<SyncState> deserialize(std::string_view text);
    std::string serialize() const;

    bool operator==(const SyncState&) const = default;
};
json::Read<void> read_json(const json::Value& value, SyncState& out);
json::Json to_json(const SyncState& state);

// An attempt still under way, the content of its state file. All 13 keys are always written:
// `source` and `stop` as null when absent, `loginTrail` as [] when empty. `stage` is a plain text
// the journal sets ("device", then "login"). Reading gives `rev` and `stage` no default; a record
// made in memory starts as a new attempt does, with `rev` 1 and `stage` "device".
struct Live {
    Uuid id;
    std::uint64_t startedAt = 0;
    std::uint32_t rev = 1;
    std::uint32_t sentRev = 0;
    std::uint64_t sentAt = 0;
    DeviceRef target;
    std::optional<DeviceRef> source;
    std::uint32_t placeholders = 0;
    std::string udidHash;
    std::string stage = "device";
    std::vector<Item> items;
    std::vector<LoginEvent> loginTrail;
    std::optional<Stop> stop;

    static json::Read<Live> deserialize(std::string_view text);
    std::string serialize() const;

    bool operator==(const Live&) const = default;
};
json::Read<void> read_json(const json::Value& value, Live& out);
json::Json to_json(const Live& live);

// A finished attempt. Nothing is ever written as null: `id` to `items` always (`accounts` as []
// when empty), `restored` only when true, `rev` only when not 0, `loginTrail` only when not
// empty, every other field only when present.
struct Run {
    Uuid id;
    std::uint64_t startedAt = 0;
    std::uint64_t finishedAt = 0;
    std::string outcome;
    Device device;
    std::uint32_t placeholders = 0;
    std::vector<std::string> accounts;
    std::vector<Item> items;
    bool restored = false;
    std::optional<std::string> kind;
    std::optional<std::string> stage;
    std::optional<std::string> reasonCode;
    std::optional<std::string> reason;
    std::optional<std::string> deviceLabel;
    std::optional<DeviceRef> source;
    std::optional<std::string> appVersion;
    std::uint32_t rev = 0;
    std::vector<LoginEvent> loginTrail;
    std::optional<std::string> phoneKey;
    std::optional<Stop> stop;

    // One line of "runs.jsonl" (without the line break). Whitespace may surround the object.
    static json::Read<Run> deserialize(std::string_view text);
    // The same run deserialize gives for every text it accepts and nothing for every text it
    // refuses, without saying why: read straight from the parser's events, with no tree, for the
    // journal's many lines read at start.
    static std::optional<Run> read_line(std::string_view text);
    // The file form: one compact object, never holding a line break.
    std::string serialize_file() const;
    // The result form the journal commands answer: the file form and then "running", always.
    std::string serialize(bool running) const;

    bool operator==(const Run&) const = default;
};
json::Read<void> read_json(const json::Value& value, Run& out);
// The file form.
json::Json to_json(const Run& run);

// A run in the result form: the file form followed by `running`, true for an attempt still under
// way shown as a run. Never read back; a `running` key met while reading a Run is skipped.
struct RunResult {
    Run run;
    bool running = false;

    bool operator==(const RunResult&) const = default;
};
json::Json to_json(const RunResult& result);

} // namespace quindal::records
