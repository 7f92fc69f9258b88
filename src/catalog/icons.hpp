#pragma once
// App icons by stamp (the lower-case hexadecimal SHA-256 of the PNG bytes) in the folder
// "CatalogIcons" of the application data folder, and the "appicon" scheme's answers from it.
// An icon file is named by its stamp and only ever written whole through a temporary and a rename,
// so a file whose bytes do not hash to its name is damaged and never served.
//
// Thread-safety: everything here is safe from any thread. The icon index (match value to stamp,
// built from "Catalog.json") is process-wide behind one lock, held only to compare, rebuild and
// search it; icon files are read outside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_handle.hpp"

namespace quindal::catalog {

inline constexpr std::string_view ICONS_FOLDER = "CatalogIcons";
inline constexpr std::string_view CATALOG_FILE = "Catalog.json";
// Shared with the service, which computes the catalog's match values the same way.
inline constexpr std::string_view MATCH_PREFIX = "tezmar.catalog.match.v1";
inline constexpr std::size_t MAX_ICON_BYTES = 262'144;
// How an icon travels inside JSON: its PNG bytes in Base64 behind this prefix.
inline constexpr std::string_view PNG_DATA_URL_PREFIX = "data:image/png;base64,";

// 64 characters of 0-9 and a-f.
bool is_stamp(std::string_view text);
// A verified icon's bytes: 8 to 262,144 bytes that begin with the PNG signature.
bool looks_like_png(std::string_view bytes);
// sha256(MATCH_PREFIX, NUL, bundle id) in lower-case hexadecimal.
std::string match_value(std::string_view bundle_id);

// The icon folder; none when the application data folder cannot be named. Creates nothing.
std::optional<std::filesystem::path> catalog_icons_dir(AppHandle& app);
// The same after creating it with its missing parents; none when that fails.
std::optional<std::filesystem::path> ensure_catalog_icons_dir(AppHandle& app);
// The whole file when it is a verified icon for `stamp`, else none.
std::optional<std::string> read_verified_icon(const std::filesystem::path& path, std::string_view stamp);
// Writes `bytes` (already verified to hash to `stamp`) as "<stamp>.png" in `folder` through
// "<stamp>.<uuid>.tmp" and a rename; the temporary is removed on failure.
bool write_icon_file(const std::filesystem::path& folder, std::string_view stamp, std::string_view bytes);
// Stores the PNG of a "data:image/png;base64," address and answers its stamp; none on any failure,
// nothing reported. An icon already stored is not written again.
std::optional<std::string> store_icon_data_url(AppHandle& app, std::string_view data_url);

struct AppIconRequest {
    std::string bundle_id;
    std::optional<std::string> stamp;
};
// The address of an "appicon" request, from its path on, taken undecoded: "/" + bundle id, with an
// optional "?s=<stamp>".
std::optional<AppIconRequest> parse_app_icon_request(std::string_view path_and_query);

struct FoundIcon {
    std::string bytes;
    // The bytes hash to the stamp the request named (they may come from the catalog instead).
    bool exact = false;
};
std::optional<FoundIcon> app_icon_for_request(AppHandle& app, const AppIconRequest& request);

struct IconAnswer {
    int status = 404;
    // In this order: Content-Type, X-Content-Type-Options, Cache-Control; empty for a 404.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
// One "appicon" request: its method and its whole address ("appicon://localhost/…").
IconAnswer serve_app_icon(AppHandle& app, std::string_view method, std::string_view uri);

} // namespace quindal::catalog
