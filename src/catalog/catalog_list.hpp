#pragma once
// The service's catalog of apps no longer in the App Store: the list, its cache "Catalog.json"
// (the last good list, used when the service cannot be reached) and the cleaning of its texts.
// Thread-safety: safe from any thread; "Catalog.json" has no lock, the last writer wins and the
// rename keeps readers from seeing half a file.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_handle.hpp"
#include "common/command_error.hpp"
#include "common/json.hpp"
#include "records/catalog.hpp"
#include "service/service_client.hpp"

namespace quindal::catalog {

inline constexpr std::size_t MAX_CATALOG_APPS = 1000;
inline constexpr std::uint64_t CATALOG_ANSWER_LIMIT = 1'000'000;

// The answer of catalog_list and catalog_cached. `available` is false only when the build names no
// service.
struct CatalogList {
    bool available = true;
    bool stale = false;
    std::vector<std::string> groups;
    std::vector<records::CatalogApp> apps;

    bool operator==(const CatalogList&) const = default;
};
json::Json to_json(const CatalogList& list);

CommandError invalid_request_error();

// Runs of Unicode white space become one space, ends trimmed, then the first `limit` characters.
std::string clean_catalog_text(std::string_view text, std::size_t limit);
// One element of the answer's "apps"; none drops it.
std::optional<records::CatalogApp> read_catalog_app(const json::Json& entry);
struct ParsedCatalog {
    std::vector<std::string> groups;
    std::vector<records::CatalogApp> apps;
};
ParsedCatalog parse_catalog_answer(const json::Json& answer);

std::optional<std::filesystem::path> catalog_cache_path(AppHandle& app);
// None when missing, unreadable, or from another origin than `origin`.
std::optional<records::Cached> load_catalog_cache(AppHandle& app, std::string_view origin);
// Failures are swallowed.
void save_catalog_cache(AppHandle& app, const records::Cached& cached);
std::optional<CatalogList> read_cached_catalog(AppHandle& app, std::string_view origin);

// Command bodies.
std::expected<CatalogList, CommandError> catalog_list(AppHandle& app, service::ServiceClient& client);
std::optional<CatalogList> catalog_cached(AppHandle& app, service::ServiceClient& client);

} // namespace quindal::catalog
