/*
 * Converts the catalog, icon and availability records between JSON and plain structs. A read_json
 * resets its target, declares the keys on an ObjectReader and takes the verdict from finish(); a
 * to_json builds the object through an ObjectWriter. The functions for whole texts sit on top of
 * these and add the parsing or dumping. Reading is all or nothing, except in index_catalog_icons,
 * which passes over what it cannot use. Nothing is shared between calls.
 */
#include "records/catalog.hpp"

namespace quindal::records {
namespace {

// Checks bytes without regard to locale: 64 characters of 0-9 and a-f pass, while 63 of them, or a
// single "A" among 64, fail.
bool is_lower_hex_digest(const std::string& text)
{
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A whole document that must be one JSON array of T.
template <class T>
json::Read<std::vector<T>> read_list_document(std::string_view text)
{
    // Refusing duplicates has to happen in the parser, since a parsed object holds each key only
    // once and no longer shows the repeat.
    auto parsed = json::parse(text, json::Duplicates::Refuse);
    if (!parsed) return std::unexpected(parsed.error());
    std::vector<T> out;
    // The list is handed out only when every element was read, so a caller never sees part of it.
    if (auto ok = json::read_value(*parsed, out); !ok) return std::unexpected(ok.error());
    return out;
}

} // namespace

json::Read<void> read_json(const json::Value& value, AppIcon& out)
{
    // The reset keeps values of an earlier use from surviving in fields the JSON leaves out. It
    // also means that a failed read does not preserve the old content of `out`.
    out = {};
    json::ObjectReader in(value);
    in.required("bundleId", out.bundleId).optional("dataUrl", out.dataUrl);
    return in.finish();
}

json::Read<AppIcon> AppIcon::deserialize(const json::Value& value)
{
    AppIcon out;
    // Reads into a local record, so a failure returns the error alone and no half-filled icon.
    if (auto ok = read_json(value, out); !ok) return std::unexpected(ok.error());
    return out;
}

json::Json to_json(const AppIcon& icon)
{
    return json::ObjectWriter().put("bundleId", icon.bundleId).put_or_null("dataUrl", icon.dataUrl).take();
}

json::Read<std::vector<AppIcon>> read_app_icon_list(std::string_view text)
{
    return read_list_document<AppIcon>(text);
}

std::string write_app_icon_list(const std::vector<AppIcon>& icons)
{
    return json::dump(json::write_value(icons));
}

json::Read<void> read_json(const json::Value& value, StoreAvailability& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("appStoreId", out.appStoreId)
        .required("status", out.status)
        .required("country", out.country)
        .required("checkedAt", out.checkedAt);
    return in.finish();
}

json::Json to_json(const StoreAvailability& availability)
{
    return json::ObjectWriter()
        .put("appStoreId", availability.appStoreId)
        .put("status", availability.status)
        .put("country", availability.country)
        .put("checkedAt", availability.checkedAt)
        .take();
}

json::Read<StoreAvailabilityMap> read_store_availability_file(std::string_view text)
{
    auto parsed = json::parse(text, json::Duplicates::Refuse);
    if (!parsed) return std::unexpected(parsed.error());
    // Without this check an array would get through, because items() also walks arrays and names
    // their elements "0", "1" and so on.
    if (!parsed->is_object()) return std::unexpected(json::ReadError{"", "expected an object"});
    StoreAvailabilityMap out;
    out.reserve(parsed->size());
    for (const auto& [key, member] : parsed->items()) {
        StoreAvailability record;
        // The error is passed on with the member's key, so that the report tells which record of
        // the file was refused.
        if (auto ok = read_json(member, record); !ok) return std::unexpected(ok.error().inside(key));
        // The key is kept as the file spells it and is not compared with the record's country or
        // identifier. emplace never meets an existing key here, because the parser has refused
        // duplicates.
        out.emplace(key, std::move(record));
    }
    return out;
}

std::string write_store_availability_file(const StoreAvailabilityMap& cache)
{
    // Made an object explicitly: a default value is null, and an empty cache would then be written
    // as "null" instead of "{}".
    json::Json out = json::Json::object();
    for (const auto& [key, record] : cache) out[key] = to_json(record);
    return json::dump_pretty(out);
}

std::string write_store_availability_list(const std::vector<StoreAvailability>& list)
{
    return json::dump(json::write_value(list));
}

json::Read<void> read_json(const json::Value& value, CatalogApp& out)
{
    out = {};
    json::ObjectReader in(value);
    // The four required texts must be present even if empty; the four optional ones may be missing
    // or null, and both cases leave the field absent.
    in.required("key", out.key)
        .required("name", out.name)
        .optional("tag", out.tag)
        .required("version", out.version)
        .optional("group", out.group)
        .required("keywords", out.keywords)
        .optional("iconSha256", out.iconSha256)
        .optional("match", out.match);
    return in.finish();
}

// A check that ran through gives {"stop":null}; one stopped with code "a" and message "b" gives
// {"stop":["a","b"]}.
json::Json to_json(const CatalogCheckResult& result)
{
    return json::ObjectWriter().put_or_null("stop", result.stop).take();
}

json::Json to_json(const CatalogApp& app)
{
    return json::ObjectWriter()
        .put("key", app.key)
        .put("name", app.name)
        .put_or_null("tag", app.tag)
        .put("version", app.version)
        .put_or_null("group", app.group)
        .put("keywords", app.keywords)
        .put_or_null("iconSha256", app.iconSha256)
        .put_or_null("match", app.match)
        .take();
}

json::Read<void> read_json(const json::Value& value, Cached& out)
{
    out = {};
    json::ObjectReader in(value);
    // One bad entry in `apps` fails the whole cache. The key names must stay in step with to_json
    // below, which writes the text that is read back here.
    in.required("origin", out.origin)
        .required("revision", out.revision)
        .required("groups", out.groups)
        .required("apps", out.apps);
    return in.finish();
}

json::Json to_json(const Cached& cached)
{
    return json::ObjectWriter()
        .put("origin", cached.origin)
        .put("revision", cached.revision)
        .put("groups", cached.groups)
        .put("apps", cached.apps)
        .take();
}

json::Read<Cached> Cached::deserialize(std::string_view text)
{
    return json::read_file_text<Cached>(text);
}

std::string Cached::serialize() const
{
    return json::dump(to_json(*this));
}

std::unordered_map<std::string, std::string> index_catalog_icons(const json::Value& apps)
{
    std::unordered_map<std::string, std::string> table;
    // A value of another kind gives an empty table, not an error, so the caller cannot tell it
    // from a catalog without icons.
    if (!apps.is_array()) return table;
    for (const auto& app : apps) {
        if (!app.is_object()) continue;
        auto match = app.find("match");
        auto icon = app.find("iconSha256");
        // The comparisons with end() must come first, because the kind checks dereference the
        // iterators.
        if (match == app.end() || icon == app.end() || !match->is_string() || !icon->is_string()) continue;
        // A reference into `apps`, which stays unchanged during the loop; the text is copied only
        // when it enters the table.
        const auto& digest = icon->get_ref<const std::string&>();
        if (!is_lower_hex_digest(digest)) continue;
        // Assignment instead of emplace lets the later of two elements with the same `match` win.
        // An invalid later element never gets here, so it does not displace a valid earlier one.
        table[match->get<std::string>()] = digest;
    }
    return table;
}

json::Read<void> read_json(const json::Value& value, SeenApp& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("bundleId", out.bundleId)
        .required("appStoreId", out.appStoreId)
        .required("name", out.name)
        .required("version", out.version)
        .required("placeholder", out.placeholder);
    return in.finish();
}

json::Read<void> read_json(const json::Value& value, SeenDevice& out)
{
    out = {};
    json::ObjectReader in(value);
    // Only `model` must be sent; a missing `label` is accepted and stays empty.
    in.required("model", out.model).defaulted("label", out.label);
    return in.finish();
}

json::Read<void> read_json(const json::Value& value, IconItem& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("bundleId", out.bundleId).required("dataUrl", out.dataUrl);
    return in.finish();
}

} // namespace quindal::records
