/*
 * Fetches the service's app catalog, turns its JSON into cleaned records and falls back on the
 * last saved copy. catalog_list sends the cached revision, then either keeps the cached list when
 * the service confirms it or reads a full answer through parse_catalog_answer and
 * read_catalog_app; the result is saved and returned as current. If the request fails, the cached
 * list comes back marked stale. catalog_cached reads the same file without asking the service, so
 * its list is marked stale too.
 */
#include "catalog/catalog_list.hpp"

#include <system_error>

#include "catalog/icons.hpp"
#include "catalog/resolve.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

namespace quindal::catalog {
namespace {

// Takes a decoded code point, not a byte: U+00A0 is two bytes in UTF-8 and would be missed by a
// byte-wise test.
bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A missing key, a value that is not a string and a text that cleans to nothing, such as "   ",
// all give none.
std::optional<std::string> cleaned_or_null(const json::Json& entry, const char* key, std::size_t limit)
{
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return std::nullopt;
    std::string text = clean_catalog_text(found->get_ref<const std::string&>(), limit);
    if (text.empty()) return std::nullopt;
    return text;
}

std::string cleaned_or_empty(const json::Json& entry, const char* key, std::size_t limit)
{
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return {};
    return clean_catalog_text(found->get_ref<const std::string&>(), limit);
}

// A stamp is kept exactly as received or dropped. It is not cleaned, since cleaning could turn a
// malformed value into one that passes.
std::optional<std::string> stamp_or_null(const json::Json& entry, const char* key)
{
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string() || !is_stamp(found->get_ref<const std::string&>())) return std::nullopt;
    return found->get<std::string>();
}

CatalogList list_of(const records::Cached& cached, bool stale)
{
    return CatalogList{true, stale, cached.groups, cached.apps};
}

} // namespace

json::Json to_json(const CatalogList& list)
{
    json::Json apps = json::Json::array();
    for (const auto& app : list.apps) apps.push_back(records::to_json(app));
    return json::Json{{"available", list.available}, {"stale", list.stale}, {"groups", list.groups}, {"apps", std::move(apps)}};
}

CommandError invalid_request_error()
{
    return CommandError::make("invalid_request", "Некорректный запрос к библиотеке сервера.");
}

std::string clean_catalog_text(std::string_view text, std::size_t limit)
{
    std::string out;
    std::size_t kept = 0;
    bool pending_space = false;
    std::size_t at = 0;
    while (at < text.size() && kept < limit) {
        char32_t c = next_utf8_scalar(text, at);
        if (is_unicode_space(c)) {
            // White space is only remembered here and written when a further character follows,
            // which drops it at the end. At the start nothing is remembered, because the output is
            // still empty.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
            // The space counts towards the limit. For " a  b " a limit of 3 gives "a b"; with 2
            // the space is the last character kept and the result is "a ".
            if (++kept == limit) break;
        }
        append_utf8(out, c);
        ++kept;
    }
    return out;
}

std::optional<records::CatalogApp> read_catalog_app(const json::Json& entry)
{
    if (!entry.is_object()) return std::nullopt;
    auto key = entry.find("key");
    // The key and the name are required and the lack of either drops the entry; the other fields
    // fall back to none or an empty text.
    if (key == entry.end() || !key->is_string() || !is_catalog_key(key->get_ref<const std::string&>())) return std::nullopt;
    auto name = cleaned_or_null(entry, "name", 120);
    if (!name) return std::nullopt;
    records::CatalogApp app;
    app.key = key->get<std::string>();
    app.name = std::move(*name);
    app.tag = cleaned_or_null(entry, "tag", 40);
    app.version = cleaned_or_empty(entry, "version", 100);
    app.group = cleaned_or_null(entry, "group", 40);
    app.keywords = cleaned_or_empty(entry, "keywords", 300);
    app.iconSha256 = stamp_or_null(entry, "icon_sha256");
    app.match = stamp_or_null(entry, "match");
    return app;
}

ParsedCatalog parse_catalog_answer(const json::Json& answer)
{
    ParsedCatalog parsed;
    if (!answer.is_object()) return parsed;
    if (auto groups = answer.find("groups"); groups != answer.end() && groups->is_array())
        for (const auto& group : *groups)
            if (group.is_string()) parsed.groups.push_back(clean_catalog_text(group.get_ref<const std::string&>(), 40));
    if (auto apps = answer.find("apps"); apps != answer.end() && apps->is_array())
        for (const auto& entry : *apps) {
            // Counts the entries accepted so far, so rejected ones do not use up the limit.
            if (parsed.apps.size() == MAX_CATALOG_APPS) break;
            if (auto app = read_catalog_app(entry)) parsed.apps.push_back(std::move(*app));
        }
    return parsed;
}

std::optional<std::filesystem::path> catalog_cache_path(AppHandle& app)
{
    auto folder = app.app_data_folder();
    if (!folder) return std::nullopt;
    return *folder / CATALOG_FILE;
}

std::optional<records::Cached> load_catalog_cache(AppHandle& app, std::string_view origin)
{
    auto path = catalog_cache_path(app);
    if (!path) return std::nullopt;
    auto text = platform::read_file(*path);
    if (!text) return std::nullopt;
    auto cached = records::Cached::deserialize(*text);
    if (!cached || cached->origin != origin) return std::nullopt;
    return std::move(*cached);
}

void save_catalog_cache(AppHandle& app, const records::Cached& cached)
{
    auto path = catalog_cache_path(app);
    if (!path) return;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return;
    (void)platform::replace_file_atomically(*path, cached.serialize());
}

std::optional<CatalogList> read_cached_catalog(AppHandle& app, std::string_view origin)
{
    auto cached = load_catalog_cache(app, origin);
    if (!cached) return std::nullopt;
    return list_of(*cached, true);
}

std::expected<CatalogList, CommandError> catalog_list(AppHandle& app, service::ServiceClient& client)
{
    // Without a service there is nothing to fetch; the page shows its offline state.
    if (!client.configured()) return CatalogList{false, false, {}, {}};
    auto cache = load_catalog_cache(app, client.base_address());
    // Only a well-formed stamp goes into the request, as it is appended to the path without
    // escaping. Otherwise the value stays empty and names no revision.
    std::string since = cache && is_stamp(cache->revision) ? cache->revision : std::string();
    auto answer = client.request_json({"/catalog?since=" + since, std::nullopt, CATALOG_ANSWER_LIMIT,
                                       std::chrono::seconds(60), service::Answer::Json});
    if (!answer) {
        // Only a failed request falls back on the cache. An answer that arrives but lacks a valid
        // revision is an error even when a cache exists.
        if (cache) return list_of(*cache, true);
        return std::unexpected(answer.error());
    }
    if (!answer->is_object()) return std::unexpected(invalid_request_error());
    auto revision = answer->find("revision");
    if (revision == answer->end() || !revision->is_string() || !is_stamp(revision->get_ref<const std::string&>()))
        return std::unexpected(invalid_request_error());
    auto unchanged = answer->find("unchanged");
    const bool counts_unchanged = unchanged != answer->end() && unchanged->is_boolean() && unchanged->get<bool>();
    records::Cached fresh;
    // The cached list is kept only if the service says unchanged and names the very revision the
    // cache holds; otherwise the answer is read as a full list.
    if (counts_unchanged && cache && cache->revision == revision->get_ref<const std::string&>()) {
        fresh = std::move(*cache);
    } else {
        auto parsed = parse_catalog_answer(*answer);
        fresh = records::Cached{client.base_address(), revision->get<std::string>(), std::move(parsed.groups),
                                std::move(parsed.apps)};
    }
    // A failed save does not fail the call: the caller still gets the list, and the next start
    // merely finds an older cache or none.
    save_catalog_cache(app, fresh);
    return list_of(fresh, false);
}

std::optional<CatalogList> catalog_cached(AppHandle& app, service::ServiceClient& client)
{
    return read_cached_catalog(app, client.base_address());
}

} // namespace quindal::catalog
