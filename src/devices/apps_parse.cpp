// Reading a phone's app list, as the installation proxy or ideviceinstaller gives it, into
// records::DeviceApp records. This is the program's own property-list reader (the libplist linked into
// it); the device libraries of the tools folder are used only in the "--read-apps" child.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include <plist/plist.h>

#include "devices/accounts.hpp"
#include "common/apple_id.hpp"
#include "common/plist_depth.hpp"
#include "devices/apps.hpp"
#include "common/text.hpp"

namespace quindal {
namespace {

constexpr std::size_t text_limit = 200;

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using OwnedPlist = std::unique_ptr<void, PlistFree>;

CommandError unreadable_list()
{
    return CommandError::make("invalid_response", "Не удалось разобрать список приложений.");
}

CommandError unexpected_list()
{
    return CommandError::make("invalid_response", "Неожиданный формат списка приложений.");
}

// `budget` is the whole list's: its own nodes and those of every metadata blob parsed from it.
OwnedPlist parse_plist(std::string_view bytes, PlistBudget& budget)
{
    auto checked = plist_checked(bytes, budget);
    if (!checked || checked->bytes().size() > UINT32_MAX) return nullptr;
    const std::string_view parsed = checked->bytes();
    plist_t node = nullptr;
    const auto length = static_cast<std::uint32_t>(parsed.size());
    if (parsed.starts_with("bplist00"))
        plist_from_bin(parsed.data(), length, &node);
    else if (!parsed.empty())
        plist_from_xml(parsed.data(), length, &node);
    return OwnedPlist(node);
}

bool is_type(plist_t node, plist_type type)
{
    return node != nullptr && plist_get_node_type(node) == type;
}

// A text with a NUL inside is unusable like any value of the wrong type. libplist 2.2's
// plist_get_string_val asserts on one, so texts are read with their length.
std::optional<std::string> string_value(plist_t node)
{
    if (!is_type(node, PLIST_STRING)) return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr) return std::nullopt;
    std::string_view view(text, length);
    if (view.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(view);
}

bool bool_value(plist_t node)
{
    if (!is_type(node, PLIST_BOOLEAN)) return false;
    std::uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

plist_t dict_item(plist_t dict, const char* key)
{
    return is_type(dict, PLIST_DICT) ? plist_dict_get_item(dict, key) : nullptr;
}

// libplist 2.2 keeps every integer as 64 unsigned bits, so a negative one reads as a huge value;
// only its XML form tells the two apart, and only values past INT64_MAX need the look.
bool is_negative_integer(plist_t node, std::uint64_t value)
{
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) return false;
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (xml == nullptr) return true;
    const bool negative = std::string_view(xml, length).find("<integer>-") != std::string_view::npos;
    plist_to_xml_free(xml);
    return negative;
}

// The decimal text of a non-negative integer or the text of a non-empty string.
std::optional<std::string> integer_or_string(plist_t node)
{
    if (is_type(node, PLIST_UINT)) {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        if (is_negative_integer(node, value)) return std::nullopt;
        return std::to_string(value);
    }
    auto text = string_value(node);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

bool all_ascii_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The store metadata dictionary: data holding a property list, or a dictionary used directly.
// `holder` keeps a parsed blob alive.
plist_t metadata_dict(plist_t value, OwnedPlist& holder, PlistBudget& budget)
{
    if (is_type(value, PLIST_DICT)) return value;
    if (!is_type(value, PLIST_DATA)) return nullptr;
    char* bytes = nullptr;
    std::uint64_t length = 0;
    plist_get_data_val(value, &bytes, &length);
    if (bytes == nullptr) return nullptr;
    holder = parse_plist(std::string_view(bytes, length), budget);
    std::free(bytes);
    return is_type(static_cast<plist_t>(holder.get()), PLIST_DICT) ? static_cast<plist_t>(holder.get()) : nullptr;
}

std::optional<std::string> version_of_metadata(plist_t metadata)
{
    auto text = string_value(dict_item(metadata, "bundleShortVersionString"));
    if (!text) return std::nullopt;
    std::string clipped = clip_text(*text, text_limit);
    std::string trimmed(trim_unicode_space(clipped));
    if (trimmed.empty() || utf8_length(trimmed) > 64) return std::nullopt;
    return trimmed;
}

std::optional<std::string> clipped_non_empty(plist_t node)
{
    auto text = string_value(node);
    if (!text) return std::nullopt;
    std::string clipped = clip_text(*text, text_limit);
    if (clipped.empty()) return std::nullopt;
    return clipped;
}

std::optional<std::string> storefront_country(std::string_view number)
{
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"143469", "ru"}, {"143441", "us"}, {"143517", "kz"}, {"143565", "by"},
        {"143492", "ua"}, {"143444", "gb"}, {"143443", "de"}};
    for (const auto& [storefront, country] : table)
        if (storefront == number) return std::string(country);
    return "other";
}

std::optional<std::string> store_country_of(plist_t metadata)
{
    if (metadata == nullptr) return std::nullopt;
    if (auto code = string_value(dict_item(metadata, "storefrontCountryCode"))) {
        std::string lowered(trim_unicode_space(*code));
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lowered.size() == 2 && lowered[0] >= 'a' && lowered[0] <= 'z' && lowered[1] >= 'a' && lowered[1] <= 'z')
            return lowered;
    }
    if (auto number = plist_value_text(dict_item(metadata, "s"))) return storefront_country(*number);
    return std::nullopt;
}

std::optional<std::string> app_store_id_of(plist_t metadata)
{
    auto text = integer_or_string(dict_item(metadata, "itemId"));
    if (!text || text->size() > 20 || !all_ascii_digits(*text) || *text == "0") return std::nullopt;
    return text;
}

// The first e-mail candidate that is a plausible address: the metadata's own, then the purchase's
// "accountInfo" unless that names another account.
std::optional<std::string> purchase_email(plist_t metadata, plist_t account_info)
{
    std::vector<plist_t> candidates{metadata};
    if (account_info != nullptr) {
        auto own = plist_value_text(dict_item(metadata, "DSPersonID"));
        auto other = plist_value_text(dict_item(account_info, "DSPersonID"));
        if (!(own && other && *own != *other)) candidates.push_back(account_info);
    }
    for (plist_t dict : candidates)
        for (const char* key : {"apple-id", "AppleID"})
            if (auto text = string_value(dict_item(dict, key)); text && normalize_apple_id(*text)) return text;
    return std::nullopt;
}

// One app dictionary, or nothing when it is to be skipped. `key_id` is the bundle identifier a
// keyed dictionary gives an entry that names none itself.
std::optional<records::DeviceApp> read_app(plist_t dict, const std::optional<std::string>& key_id,
                                           PlistBudget& budget)
{
    plist_t id_node = plist_dict_get_item(dict, "CFBundleIdentifier");
    std::optional<std::string> raw_id = id_node == nullptr ? key_id : string_value(id_node);
    if (!raw_id) return std::nullopt;
    records::DeviceApp app;
    app.bundleId = clip_text(*raw_id, text_limit);
    if (app.bundleId.empty()) return std::nullopt;

    if (auto name = clipped_non_empty(plist_dict_get_item(dict, "CFBundleDisplayName")))
        app.name = *name;
    else if (auto bundle_name = clipped_non_empty(plist_dict_get_item(dict, "CFBundleName")))
        app.name = *bundle_name;
    else
        app.name = app.bundleId;

    OwnedPlist metadata_holder;
    plist_t metadata = metadata_dict(plist_dict_get_item(dict, "iTunesMetadata"), metadata_holder, budget);
    const std::optional<std::string> meta_version = metadata ? version_of_metadata(metadata) : std::nullopt;
    if (auto version = clipped_non_empty(plist_dict_get_item(dict, "CFBundleShortVersionString")))
        app.version = *version;
    else if (meta_version)
        app.version = *meta_version;

    if (metadata != nullptr) {
        plist_t download_info = dict_item(metadata, "com.apple.iTunesStore.downloadInfo");
        plist_t account_info = dict_item(download_info, "accountInfo");
        if (!is_type(account_info, PLIST_DICT)) account_info = nullptr;

        app.accountDsid = plist_value_text(dict_item(metadata, "DSPersonID"));
        if (!app.accountDsid && account_info) app.accountDsid = plist_value_text(dict_item(account_info, "DSPersonID"));
        if (auto email = purchase_email(metadata, account_info)) {
            app.accountEmailFull = normalized_email(*email);
            app.accountEmailMasked = mask_email(*email);
            app.accountEmailHash = normalize_apple_id(*email);
        }
        if (meta_version && *meta_version == app.version)
            app.externalVersionId = plist_value_text(dict_item(metadata, "softwareVersionExternalIdentifier"));
        app.storeCountry = store_country_of(metadata);
        app.appStoreId = app_store_id_of(metadata);
    }

    auto type = string_value(plist_dict_get_item(dict, "ApplicationType"));
    bool placeholder_type = false;
    if (type && type->size() == 11) {
        std::string lowered = *type;
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        placeholder_type = lowered == "placeholder";
    }
    app.isPlaceholder = bool_value(plist_dict_get_item(dict, "IsPlaceholder")) || placeholder_type;
    app.isDemoted = bool_value(plist_dict_get_item(dict, "IsDemotedApp"));
    app.signerIdentity = clipped_non_empty(plist_dict_get_item(dict, "SignerIdentity"));
    return app;
}

struct Entry {
    plist_t dict;
    std::optional<std::string> key_id;
};

// The text of a dictionary's key node, nothing when it holds a NUL. libplist 2.2 hands a key out
// only through calls that assert it holds none (plist_get_key_val, plist_dict_next_item with a key
// wanted), but writes it to XML with its length, escaping only these three characters.
std::optional<std::string> key_text(plist_t key)
{
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(key, &xml, &length);
    if (xml == nullptr) return std::nullopt;
    const std::string_view written(xml, length);
    const std::size_t start = written.find("<key>");
    const std::size_t end = written.rfind("</key>");
    std::optional<std::string> text;
    if (start != std::string_view::npos && end != std::string_view::npos && end >= start + 5) {
        text.emplace();
        const std::string_view escaped = written.substr(start + 5, end - start - 5);
        for (std::size_t at = 0; at < escaped.size(); ++at) {
            const std::string_view rest = escaped.substr(at);
            if (rest.starts_with("&lt;")) {
                *text += '<';
                at += 3;
            } else if (rest.starts_with("&gt;")) {
                *text += '>';
                at += 3;
            } else if (rest.starts_with("&amp;")) {
                *text += '&';
                at += 4;
            } else {
                *text += escaped[at];
            }
        }
        if (text->find('\0') != std::string::npos) text.reset();
    }
    plist_to_xml_free(xml);
    return text;
}

} // namespace

std::optional<std::string> plist_value_text(PlistValue value)
{
    auto text = integer_or_string(static_cast<plist_t>(value));
    if (!text || text->size() > 20 || !all_ascii_digits(*text)) return std::nullopt;
    std::size_t first = text->find_first_not_of('0');
    if (first == std::string::npos) return std::nullopt;
    return text->substr(first);
}

std::optional<std::string> metadata_version(PlistValue itunes_metadata)
{
    OwnedPlist holder;
    auto value = static_cast<plist_t>(itunes_metadata);
    std::uint64_t length = 0;
    if (is_type(value, PLIST_DATA)) plist_get_data_ptr(value, &length);
    PlistBudget budget(plist_node_allowance(length));
    plist_t metadata = metadata_dict(value, holder, budget);
    if (metadata == nullptr) return std::nullopt;
    return version_of_metadata(metadata);
}

std::expected<std::vector<records::DeviceApp>, CommandError> parse_app_list(std::string_view bytes)
{
    // One budget for the list and every blob in it: a blob shared by all entries of a binary list
    // is parsed once for each, and each parse is paid for.
    PlistBudget budget(plist_node_allowance(bytes.size()));
    OwnedPlist root = parse_plist(bytes, budget);
    if (!root) return std::unexpected(unreadable_list());
    auto top = static_cast<plist_t>(root.get());

    std::vector<Entry> entries;
    if (is_type(top, PLIST_ARRAY)) {
        const std::uint32_t size = plist_array_get_size(top);
        entries.reserve(size);
        for (std::uint32_t i = 0; i < size; ++i)
            if (plist_t item = plist_array_get_item(top, i); is_type(item, PLIST_DICT)) entries.push_back({item, {}});
    } else if (is_type(top, PLIST_DICT) && plist_dict_get_item(top, "CFBundleIdentifier") != nullptr) {
        entries.push_back({top, {}});
    } else if (is_type(top, PLIST_DICT)) {
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(top, &iter);
        for (;;) {
            plist_t value = nullptr;
            plist_dict_next_item(top, iter, nullptr, &value);
            if (value == nullptr) break;
            if (!is_type(value, PLIST_DICT)) {
                std::free(iter);
                return std::unexpected(unexpected_list());
            }
            // A key holding a NUL names no app; the entry may still name itself.
            entries.push_back({value, key_text(plist_dict_item_get_key(value))}); // keyed_app_entry
        }
        std::free(iter);
    } else {
        return std::unexpected(unexpected_list());
    }

    std::vector<records::DeviceApp> apps;
    apps.reserve(entries.size());
    std::unordered_set<std::string> seen;
    for (const auto& entry : entries) {
        auto app = read_app(entry.dict, entry.key_id, budget);
        if (budget.spent()) return std::unexpected(unreadable_list());
        if (!app || !seen.insert(app->bundleId).second) continue;
        apps.push_back(std::move(*app));
    }

    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(apps.size());
    for (std::size_t i = 0; i < apps.size(); ++i) keys.emplace_back(unicode_lower(apps[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<records::DeviceApp> sorted;
    sorted.reserve(apps.size());
    for (const auto& [key, index] : keys) sorted.push_back(std::move(apps[index]));
    return sorted;
}

} // namespace quindal
