#pragma once
// The catalog's records and the records of app icons and App Store availability, with their JSON
// forms: what the icon child prints, what "store-availability.json" and "Catalog.json" hold, what
// the catalog commands answer, and what the front end reports to the catalog.
//
// Readers skip keys they do not define and refuse a missing required key, a wrong JSON kind or
// null where a field is not optional. Documents read from files or the child's output also refuse
// a key given twice; command arguments arrive parsed with the last occurrence kept.
// Writers are compact (keys in declaration order, absent optional texts as null) except the pretty
// layout of "store-availability.json". Plain values; every function here is pure and thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "records/account.hpp"

namespace quindal::records {

// The icon of one app on a phone. `dataUrl` is a PNG data URL, absent when the phone gave no
// usable icon.
struct AppIcon {
    std::string bundleId;
    std::optional<std::string> dataUrl;

    // One icon from a parsed JSON object.
    static json::Read<AppIcon> deserialize(const json::Value& value);

    bool operator==(const AppIcon&) const = default;
};
json::Read<void> read_json(const json::Value& value, AppIcon& out);
json::Json to_json(const AppIcon& icon);

// The icon child's standard output: one JSON array of icons, nothing else around it but
// whitespace. Any other shape, or one bad element, fails the whole list.
json::Read<std::vector<AppIcon>> read_app_icon_list(std::string_view text);
// The same list, compact.
std::string write_app_icon_list(const std::vector<AppIcon>& icons);

// Whether the App Store offers an app in one storefront. `status` is "available", "notFound" or
// "unknown"; `country` "ru" or "us"; `checkedAt` whole seconds since 1970 (not milliseconds).
struct StoreAvailability {
    std::string appStoreId;
    std::string status;
    std::string country;
    std::uint64_t checkedAt = 0;

    bool operator==(const StoreAvailability&) const = default;
};
json::Read<void> read_json(const json::Value& value, StoreAvailability& out);
json::Json to_json(const StoreAvailability& availability);

// The cache of availability records, keyed by the country, a colon and the App Store identifier.
using StoreAvailabilityMap = std::unordered_map<std::string, StoreAvailability>;

// "store-availability.json": one object of records under their keys, in the pretty layout, no line
// break at the end ("{}" when empty), members in the map's order. One bad record refuses the file.
json::Read<StoreAvailabilityMap> read_store_availability_file(std::string_view text);
std::string write_store_availability_file(const StoreAvailabilityMap& cache);
// The answer of the availability command: the same array, compact.
std::string write_store_availability_list(const std::vector<StoreAvailability>& list);

// One entry of the service's catalog of apps no longer in the App Store. It carries no bundle or
// App Store identifier; `match` lets a known bundle identifier be recognised by its digest. The
// record checks none of the forms: the catalog reader of the service answer does.
struct CatalogApp {
    std::string key;
    std::string name;
    std::optional<std::string> tag;
    std::string version;
    std::optional<std::string> group;
    std::string keywords;
    std::optional<std::string> iconSha256;
    std::optional<std::string> match;

    bool operator==(const CatalogApp&) const = default;
};
json::Read<void> read_json(const json::Value& value, CatalogApp& out);
json::Json to_json(const CatalogApp& app);

// The content of "Catalog.json", compact.
struct Cached {
    std::string origin;
    std::string revision;
    std::vector<std::string> groups;
    std::vector<CatalogApp> apps;

    static json::Read<Cached> deserialize(std::string_view text);
    std::string serialize() const;

    bool operator==(const Cached&) const = default;
};
json::Read<void> read_json(const json::Value& value, Cached& out);
json::Json to_json(const Cached& cached);

// The table from `match` to `iconSha256` that the catalog's icon lookup uses, built from the
// `apps` array of a parsed cache file taken as plain JSON values. An element counts only when it
// is an object whose `match` is a text and whose `iconSha256` is exactly 64 digits of 0-9 or a-f;
// a later element with the same `match` replaces an earlier one. Anything else is passed over.
std::unordered_map<std::string, std::string> index_catalog_icons(const json::Value& apps);

// The answer of the catalog check: no stop when every key was handled, else [code, message] of
// why it ended early. Written only.
struct CatalogCheckResult {
    std::optional<CheckStop> stop;

    bool operator==(const CatalogCheckResult&) const = default;
};
json::Json to_json(const CatalogCheckResult& result);

// ---- what the front end reports to the catalog (read only) -----------------------------------

// An app seen on a connected phone.
struct SeenApp {
    std::string bundleId;
    std::string appStoreId;
    std::string name;
    std::string version;
    bool placeholder = false;

    bool operator==(const SeenApp&) const = default;
};
json::Read<void> read_json(const json::Value& value, SeenApp& out);

// The phone the reported apps were seen on; `label` is empty when the front end knows none.
struct SeenDevice {
    std::string model;
    std::string label;

    bool operator==(const SeenDevice&) const = default;
};
json::Read<void> read_json(const json::Value& value, SeenDevice& out);

// An app icon to upload to the catalog.
struct IconItem {
    std::string bundleId;
    std::string dataUrl;

    bool operator==(const IconItem&) const = default;
};
json::Read<void> read_json(const json::Value& value, IconItem& out);

} // namespace quindal::records
