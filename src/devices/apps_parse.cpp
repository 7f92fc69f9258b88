// Reading a phone's app list, as the installation proxy or ideviceinstaller gives it, into
// records::DeviceApp records, through the program's own property-list reader; the device libraries
// of the tools folder are used only in the "--read-apps" child.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "devices/accounts.hpp"
#include "common/apple_id.hpp"
#include "common/plist.hpp"
#include "devices/apps.hpp"
#include "common/text.hpp"

namespace quindal {
namespace {

using plist::Kind;
using plist::Value;

constexpr std::size_t text_limit = 200;

// What a field can hold, in bytes of its text, white space around it included. A longer text is
// no value of its field, and is refused by its length before it is copied, lower-cased or walked:
// a binary list can name one text of megabytes from the fields of every app, and each reading
// of it would cost its length.
constexpr std::size_t digits_limit = 20;        // a 64-bit number's decimal digits
constexpr std::size_t country_code_limit = 16;  // two letters
constexpr std::size_t email_limit = 320;        // an address holds at most 254 (RFC 5321)

CommandError too_many_apps()
{
    static_assert(app_count_limit == 20'000, "the message names the limit");
    return CommandError::make("invalid_response",
                              "В полученном списке больше 20 000 приложений — столько на iPhone не бывает.");
}

CommandError unreadable_list()
{
    return CommandError::make("invalid_response", "Не удалось разобрать список приложений.");
}

CommandError unexpected_list()
{
    return CommandError::make("invalid_response", "Неожиданный формат списка приложений.");
}

bool bool_value(const Value& value)
{
    return value.boolean().value_or(false);
}

// The decimal text of a non-negative integer or the text of a non-empty string of at most
// digits_limit bytes.
std::optional<std::string> integer_or_string(const Value& value)
{
    if (value.is(Kind::Integer)) {
        auto number = value.integer();
        if (!number || *number < 0) return std::nullopt;
        return std::to_string(*number);
    }
    auto text = value.text();
    if (!text || text->empty() || text->size() > digits_limit) return std::nullopt;
    return std::string(*text);
}

// A text whose clipping drops more bytes than this (control characters, which clip_text walks
// uncounted, or what lies past its text_limit characters) is clipped once and remembered: a binary
// list can name one text of megabytes of control characters from every app or entry. A text that
// drops fewer costs little more to clip again than what it keeps costs to copy; each one
// remembered is more than this many bytes of the list, read once in it.
constexpr std::size_t dropped_worth_remembering = 64;

bool worth_remembering(std::string_view text, const std::string& kept)
{
    return text.size() > kept.size() + dropped_worth_remembering;
}

// Whether a document can name one value from two places.
enum class Sharing { None, Possible };

Sharing sharing_of(std::string_view list)
{
    return plist::is_binary(list) ? Sharing::Possible : Sharing::None;
}

// clip_text(…, text_limit) of a list's names, versions and signers, each text clipped once
// however many apps name it. Values of one document only: a text is known by its identity there.
// Where no value can be named twice (an XML list, whose texts are each an element of their own),
// nothing is remembered: a text is met once, and its clipping kept would only add to the peak.
class ClippedTexts {
public:
    explicit ClippedTexts(Sharing sharing) : m_sharing(sharing) {}

    // Nothing for a value that is no text.
    std::optional<std::string> of(const Value& value)
    {
        auto text = value.text();
        if (!text) return std::nullopt;
        if (m_sharing == Sharing::None) return clip_text(*text, text_limit);
        if (auto found = m_clipped.find(value.identity()); found != m_clipped.end()) return found->second;
        std::string kept = clip_text(*text, text_limit);
        if (worth_remembering(*text, kept)) m_clipped.emplace(value.identity(), kept);
        return kept;
    }

private:
    Sharing m_sharing;
    std::unordered_map<std::uint32_t, std::string> m_clipped; // those worth remembering
};

bool all_ascii_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> version_of_metadata(const Value& metadata, ClippedTexts& texts)
{
    auto clipped = texts.of(metadata["bundleShortVersionString"]);
    if (!clipped) return std::nullopt;
    std::string trimmed(trim_unicode_space(*clipped));
    if (trimmed.empty() || utf8_length(trimmed) > 64) return std::nullopt;
    return trimmed;
}

std::optional<std::string> clipped_non_empty(const Value& value, ClippedTexts& texts)
{
    auto kept = texts.of(value);
    if (!kept || kept->empty()) return std::nullopt;
    return kept;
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

std::optional<std::string> store_country_of(const Value& metadata)
{
    if (auto code = metadata["storefrontCountryCode"].text(); code && code->size() <= country_code_limit) {
        std::string lowered(trim_unicode_space(*code));
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lowered.size() == 2 && lowered[0] >= 'a' && lowered[0] <= 'z' && lowered[1] >= 'a' && lowered[1] <= 'z')
            return lowered;
    }
    if (auto number = plist_value_text(metadata["s"])) return storefront_country(*number);
    return std::nullopt;
}

std::optional<std::string> app_store_id_of(const Value& metadata)
{
    auto text = integer_or_string(metadata["itemId"]);
    if (!text || text->size() > 20 || !all_ascii_digits(*text) || *text == "0") return std::nullopt;
    return text;
}

// The first e-mail candidate that is a plausible address: the metadata's own, then the purchase's
// "accountInfo" unless that names another account.
std::optional<std::string> purchase_email(const Value& metadata, const Value& account_info)
{
    Value candidates[2] = {metadata, {}};
    if (account_info) {
        auto own = plist_value_text(metadata["DSPersonID"]);
        auto other = plist_value_text(account_info["DSPersonID"]);
        if (!(own && other && *own != *other)) candidates[1] = account_info;
    }
    for (const Value& dict : candidates)
        for (const char* key : {"apple-id", "AppleID"})
            if (auto text = dict[key].text(); text && text->size() <= email_limit && normalized_email(*text))
                return std::string(*text);
    return std::nullopt;
}

// What an app's record takes of its store metadata.
struct MetadataFields {
    std::optional<std::string> version; // bundleShortVersionString, as a version text
    std::optional<std::string> account_dsid;
    std::optional<std::string> email; // the purchase's address, as the metadata gives it
    std::optional<std::string> external_version_id;
    std::optional<std::string> store_country;
    std::optional<std::string> app_store_id;
};

MetadataFields fields_of_metadata(const Value& metadata, ClippedTexts& texts)
{
    MetadataFields fields;
    Value account_info = metadata["com.apple.iTunesStore.downloadInfo"]["accountInfo"];
    if (!account_info.is(Kind::Dict)) account_info = {};
    fields.version = version_of_metadata(metadata, texts);
    fields.account_dsid = plist_value_text(metadata["DSPersonID"]);
    if (!fields.account_dsid && account_info) fields.account_dsid = plist_value_text(account_info["DSPersonID"]);
    fields.email = purchase_email(metadata, account_info);
    fields.external_version_id = plist_value_text(metadata["softwareVersionExternalIdentifier"]);
    fields.store_country = store_country_of(metadata);
    fields.app_store_id = app_store_id_of(metadata);
    return fields;
}

// The fields of a list's store metadata values: data holding a property list (a blob), or a
// dictionary. Each is read once per list, as a binary list may refer to one value from every entry
// and reading it for each would cost its size times the entries; only the fields are kept, a
// blob's document goes at once, so a list of large blobs holds no more than its answer and the few
// fields of each.
class MetadataFieldsByValue {
public:
    // `texts`: the list's, which a metadata dictionary's version is clipped as.
    explicit MetadataFieldsByValue(ClippedTexts& texts) : m_texts(texts) {}

    // The fields of an app's "iTunesMetadata": data holding a property list whose top is a
    // dictionary, or a dictionary used directly. Nothing when it is neither, or its data is no
    // readable list. Valid until the next call.
    const MetadataFields* of(const Value& value)
    {
        const bool dict = value.is(Kind::Dict);
        auto bytes = value.data();
        if (!dict && !bytes) return nullptr;
        // Most lists give each app a dictionary of its own (only a binary list can share one): the
        // fields of a dictionary are kept once a second app names it, its first reading used as
        // it stands.
        if (dict && m_dicts_read.insert(value.identity()).second) {
            m_first_reading = fields_of_metadata(value, m_texts);
            return &m_first_reading;
        }
        auto [found, added] = m_fields.try_emplace(value.identity());
        if (added && dict) {
            found->second = fields_of_metadata(value, m_texts);
        } else if (added) {
            // The blob's document goes before the list's, whose bytes it may refer to. Its texts
            // are another document's, known by identities of their own.
            auto document = plist::read_in_place(*bytes);
            ClippedTexts blob_texts(sharing_of(*bytes));
            if (document && document->root().is(Kind::Dict))
                found->second = fields_of_metadata(document->root(), blob_texts);
        }
        return found->second ? &*found->second : nullptr;
    }

private:
    ClippedTexts& m_texts;
    // Blobs, and dictionaries a second app named: nothing for one that gives no fields.
    std::unordered_map<std::uint32_t, std::optional<MetadataFields>> m_fields;
    std::unordered_set<std::uint32_t> m_dicts_read;
    MetadataFields m_first_reading; // of the dictionary read last, the first time
};

// An address as the app's record keeps it. A list names the few accounts of a phone again and
// again, so each address is worked out once.
struct EmailForms {
    std::optional<std::string> full;
    std::optional<std::string> masked;
    std::optional<std::string> hash;
};

class EmailFormsByAddress {
public:
    const EmailForms& of(const std::string& email)
    {
        auto [found, added] = m_forms.try_emplace(email);
        if (added) found->second = EmailForms{normalized_email(email), mask_email(email), normalize_apple_id(email)};
        return found->second;
    }

private:
    std::unordered_map<std::string, EmailForms> m_forms;
};

// What the reading of one list's apps works out once and gives every app that names it.
struct SharedReadings {
    explicit SharedReadings(Sharing sharing) : texts(sharing) {}

    ClippedTexts texts;
    MetadataFieldsByValue metadata{texts};
    EmailFormsByAddress emails;
};

// The name an app dictionary gives its app; without one the app goes by its bundle identifier.
std::optional<std::string> own_name(const Value& dict, ClippedTexts& texts)
{
    if (auto name = clipped_non_empty(dict["CFBundleDisplayName"], texts)) return name;
    return clipped_non_empty(dict["CFBundleName"], texts);
}

// One app dictionary's record under the bundle identifier chosen for it, with the name own_name
// gave it.
records::DeviceApp read_app(const Value& dict, std::string bundle_id, std::optional<std::string> name,
                            SharedReadings& shared)
{
    records::DeviceApp app;
    app.bundleId = std::move(bundle_id);
    app.name = name ? std::move(*name) : app.bundleId;

    const MetadataFields* metadata = shared.metadata.of(dict["iTunesMetadata"]);
    if (auto version = clipped_non_empty(dict["CFBundleShortVersionString"], shared.texts))
        app.version = *version;
    else if (metadata && metadata->version)
        app.version = *metadata->version;

    if (metadata) {
        app.accountDsid = metadata->account_dsid;
        if (metadata->email) {
            const auto& forms = shared.emails.of(*metadata->email);
            app.accountEmailFull = forms.full;
            app.accountEmailMasked = forms.masked;
            app.accountEmailHash = forms.hash;
        }
        if (metadata->version && *metadata->version == app.version)
            app.externalVersionId = metadata->external_version_id;
        app.storeCountry = metadata->store_country;
        app.appStoreId = metadata->app_store_id;
    }

    app.isPlaceholder = bool_value(dict["IsPlaceholder"]) || is_placeholder_type(dict["ApplicationType"].text());
    app.isDemoted = bool_value(dict["IsDemotedApp"]);
    app.signerIdentity = clipped_non_empty(dict["SignerIdentity"], shared.texts);
    return app;
}

// The apps a list names, chosen before any is read. A binary list can name one app dictionary from
// millions of entries at a byte each, and a record made or the dictionary read for each would cost
// hundreds of times the list: a dictionary whose app its key has no part in is looked at once, and
// an identifier already kept makes no record.
class ChosenApps {
public:
    struct Chosen {
        Value dict;
        std::string bundle_id;
        bool from_key; // the dictionary names no identifier: its entry's key gives it
    };

    // `keyed`: the entries are a dictionary's, whose keys name the apps of dictionaries that name
    // none themselves.
    explicit ChosenApps(bool keyed) : m_keyed(keyed) {}

    // False for an app past the first app_count_limit: the list is to be refused, and nothing more
    // need be offered.
    bool offer(const Value& dict, std::optional<std::string_view> key_id)
    {
        // What a dictionary gives, when its key has no part in it, is settled by its first entry.
        // A list naming one dictionary again mostly names it from entry after entry.
        if (dict.same_as(m_last_settled) || m_settled.contains(dict.identity())) return true;
        const Value id_value = dict["CFBundleIdentifier"];
        if (id_value || !m_keyed) {
            m_settled.insert(dict.identity());
            m_last_settled = dict;
        }
        std::optional<std::string_view> raw_id = id_value ? id_value.text() : key_id;
        if (!raw_id) return true;
        // An identifier that many dictionaries name is settled by the first of them too: clipping
        // it again would walk every control character ahead of what it keeps, for each.
        if (id_value && m_id_texts_settled.contains(id_value.identity())) return true;
        std::string id = clip_text(*raw_id, text_limit);
        if (id_value && worth_remembering(*raw_id, id)) m_id_texts_settled.insert(id_value.identity());
        if (id.empty() || m_ids.contains(id)) return true;
        if (m_chosen.size() == app_count_limit) return false;
        m_chosen.push_back({dict, std::move(id), !id_value});
        m_ids.insert(m_chosen.back().bundle_id);
        return true;
    }

    // In the list's order. The identifiers are taken with them, so nothing may be offered after.
    std::deque<Chosen> take()
    {
        m_ids.clear();
        return std::move(m_chosen);
    }

private:
    bool m_keyed;
    std::unordered_set<std::uint32_t> m_settled;
    Value m_last_settled;
    std::unordered_set<std::uint32_t> m_id_texts_settled; // those worth remembering
    // A deque, so a kept identifier (held inside its string when short) never moves.
    std::deque<Chosen> m_chosen;
    std::unordered_set<std::string_view> m_ids;
};

} // namespace

std::optional<std::string> plist_value_text(const plist::Value& value)
{
    auto text = integer_or_string(value);
    if (!text || text->size() > 20 || !all_ascii_digits(*text)) return std::nullopt;
    std::size_t first = text->find_first_not_of('0');
    if (first == std::string::npos) return std::nullopt;
    return text->substr(first);
}

bool is_placeholder_type(std::optional<std::string_view> type)
{
    return type && std::ranges::equal(*type, std::string_view("placeholder"), [](char c, char want) {
        return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == want;
    });
}

std::optional<std::string> metadata_version(const plist::Value& itunes_metadata)
{
    // One value read once: no text of it is met again.
    ClippedTexts texts(Sharing::None);
    MetadataFieldsByValue fields(texts);
    const MetadataFields* metadata = fields.of(itunes_metadata);
    if (!metadata) return std::nullopt;
    return metadata->version;
}

std::expected<std::vector<records::DeviceApp>, CommandError> parse_app_list(std::string_view bytes)
{
    // Nothing read from the list outlives `bytes`: the records copy what they keep.
    auto document = plist::read_in_place(bytes);
    if (!document) return std::unexpected(unreadable_list());
    const Value top = document->root();

    const bool keyed = top.is(Kind::Dict) && !top["CFBundleIdentifier"];
    ChosenApps choice(keyed);
    if (top.is(Kind::Array)) {
        for (std::size_t i = 0; i < top.size(); ++i)
            if (Value item = top.element(i); item.is(Kind::Dict) && !choice.offer(item, {}))
                return std::unexpected(too_many_apps());
    } else if (top.is(Kind::Dict) && !keyed) {
        choice.offer(top, {});
    } else if (top.is(Kind::Dict)) {
        for (std::size_t i = 0; i < top.size(); ++i) {
            Value value = top.value_at(i);
            if (!value.is(Kind::Dict)) return std::unexpected(unexpected_list());
            // A key holding a NUL names no app; the entry may still name itself.
            if (!choice.offer(value, top.key_at(i))) return std::unexpected(too_many_apps()); // keyed_app_entry
        }
    } else {
        return std::unexpected(unexpected_list());
    }

    auto chosen = choice.take();
    std::vector<records::DeviceApp> apps;
    apps.reserve(chosen.size());
    // A dictionary that names no identifier, named under several keys, gives an app for each: it is
    // read once, and its other apps are copies under their own identifiers.
    struct FirstApp {
        std::size_t at;
        bool named; // by the dictionary, not by its identifier
    };
    std::unordered_map<std::uint32_t, FirstApp> read_for_keys;
    SharedReadings shared(sharing_of(bytes));
    for (auto& entry : chosen) {
        if (entry.from_key) {
            auto [first, added] = read_for_keys.try_emplace(entry.dict.identity(), FirstApp{apps.size(), false});
            if (!added) {
                records::DeviceApp app = apps[first->second.at];
                if (!first->second.named) app.name = entry.bundle_id;
                app.bundleId = std::move(entry.bundle_id);
                apps.push_back(std::move(app));
                continue;
            }
            auto name = own_name(entry.dict, shared.texts);
            first->second.named = name.has_value();
            apps.push_back(read_app(entry.dict, std::move(entry.bundle_id), std::move(name), shared));
            continue;
        }
        apps.push_back(read_app(entry.dict, std::move(entry.bundle_id), own_name(entry.dict, shared.texts), shared));
    }

    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(apps.size());
    for (std::size_t i = 0; i < apps.size(); ++i) keys.emplace_back(unicode_lower(apps[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The records are put in that order where they stand, each moved once along its cycle: a
    // second vector of them would be as large again, all of it fresh memory.
    for (std::size_t start = 0; start < keys.size(); ++start) {
        if (keys[start].second == start) continue;
        records::DeviceApp held = std::move(apps[start]);
        std::size_t at = start;
        while (keys[at].second != start) {
            const std::size_t from = keys[at].second;
            apps[at] = std::move(apps[from]);
            keys[at].second = at;
            at = from;
        }
        apps[at] = std::move(held);
        keys[at].second = at;
    }
    return apps;
}

} // namespace quindal
