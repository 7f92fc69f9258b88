#pragma once
// The apps installed on one iPhone, offloaded placeholders included, each with its store
// identifiers, storefront country and the Apple account that bought it.
//
// list_apps reads the list through the program's own "--read-apps" child (libimobiledevice's
// installation proxy, loaded only inside that child) and, when the child fails, through the
// ideviceinstaller tool; parse_app_list turns either answer into records::DeviceApp records, and the account
// snapshot (accounts.hpp) then binds each app to its purchase account. All functions are safe
// from any thread; list_apps blocks its thread while the child or the tool runs.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_error.hpp"
#include "common/plist.hpp"
#include "records/device.hpp"

namespace quindal {

// The app attributes asked of the phone, in this order, by both routes.
inline constexpr std::array<std::string_view, 10> app_return_attributes = {
    "CFBundleIdentifier", "CFBundleDisplayName", "CFBundleName", "CFBundleShortVersionString", "iTunesMetadata",
    "IsPlaceholder",      "IsDemotedApp",        "ApplicationType", "Path",                   "SignerIdentity"};

// The largest answer the child writes (exactly this much is allowed). The child shares no value
// between nodes but equal dictionary keys, so a 5,000-app answer whose store metadata are
// dictionaries of about 600 nodes comes to about 35 MB; this leaves room above it.
inline constexpr std::size_t app_list_cap = std::size_t{64} << 20;

// The most the ideviceinstaller listing may print, here and in the installed-app check that asks
// 1.1.1 for the same listing: the only device tool calls past the usual 16 MiB. 1.1.1 can neither
// name the attributes nor ask for one app, and prints every attribute of every app. A large store
// app's dictionary with all of them comes to about 12 KB of XML, so 5,000 apps print about 60 MB;
// this leaves twice that.
inline constexpr std::size_t installer_list_cap = std::size_t{128} << 20;

// The most apps one list may give. A phone's storage holds a few thousand apps at the most, and the
// page lists each; each app costs the program about 4 KB on its way from the list to the page (its
// record, its answer, the account snapshot), so that every list of up to 20,000 minimal apps costs
// a hundred megabytes at the most. A list naming more distinct apps is refused as soon as the one
// past the limit is met, before any record is made: the refusal then holds no more than the
// reader's document and the apps chosen until then.
inline constexpr std::size_t app_count_limit = 20'000;

// ---- the command --------------------------------------------------------------------------

// The phone's apps sorted by name, with binding tokens; "invalid_device", "scan_unavailable",
// "invalid_response" or the device tool runner's errors.
std::expected<std::vector<records::DeviceApp>, CommandError> list_apps(std::string_view udid);

// ---- reading the answer -------------------------------------------------------------------

// The apps of an XML or binary ("bplist00…") property list: an array of app dictionaries, one app
// dictionary, or a dictionary keyed by bundle identifier. Sorted by lower-cased name (stable);
// the account snapshot fields are left empty. "invalid_response" when the bytes are no property
// list or one of another shape, or name more than app_count_limit apps. An app dictionary or a
// metadata value that many entries name is read once, a name, version or identifier is clipped to
// its 200 characters once per text, and every other field's text is bounded by what the field
// holds before anything is made of it: time and memory follow the list's size and the apps it
// gives, not the entries naming one value.
std::expected<std::vector<records::DeviceApp>, CommandError> parse_app_list(std::string_view bytes);

// The decimal digits of an integer (not negative, 64 bits) or non-empty string value, with leading
// zeros removed; nothing unless 1 to 20 ASCII digits with one that is not "0".
std::optional<std::string> plist_value_text(const plist::Value& value);

// "bundleShortVersionString" of an app's "iTunesMetadata" value (data holding a property list, or
// a dictionary): clipped to 200 characters, trimmed, 1 to 64 characters; else nothing.
std::optional<std::string> metadata_version(const plist::Value& itunes_metadata);

// Whether an app's "ApplicationType" says an offloaded placeholder ("Placeholder", in any case).
// Looked at where the text stands: a list can name one text of megabytes as every entry's type.
bool is_placeholder_type(std::optional<std::string_view> type);

// ---- the "--read-apps" child ----------------------------------------------------------------

enum class ReadAppsFailure {
    BadArguments, // exit status 2
    Unavailable,  // exit status 1: the library, the phone, the lookup, or an answer over the cap
};

// The phone's answer as a binary property list, read through the libraries in the tools folder.
// Runs in the child.
std::expected<std::string, ReadAppsFailure> read_apps_from_phone(std::string_view udid);

} // namespace quindal
