/*
 * Answers icon requests from a folder of PNG files named by their own hash. An address is cut down
 * to a bundle id and an optional stamp; the stamped file is tried first, and failing that the
 * bundle id is hashed into a match value and looked up in an index of the catalog, which yields
 * another stamp. Every read hashes the bytes again, so a damaged file counts as missing and
 * storing the same icon replaces it. The index is shared by the whole process and rebuilt during a
 * lookup once the catalog file has changed.
 */
#include "catalog/icons.hpp"

#include <sys/stat.h>

#include <mutex>
#include <system_error>
#include <unordered_map>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "platform/files.hpp"
#include "records/catalog.hpp"

namespace quindal::catalog {
namespace {

namespace fs = std::filesystem;

// Holds no NUL byte, so the view built from the literal covers all 8 bytes.
constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";

// What "Catalog.json" was when the index was built: a rewrite changes the inode, the nanosecond
// modification time or the size (a same-second rewrite of the same size keeps at least one apart).
struct FileStamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t size = 0;

    bool operator==(const FileStamp&) const = default;
};

// A failed stat gives the default stamp, so a missing catalog compares equal to itself and its
// empty index is kept until the file appears.
FileStamp examine(const fs::path& path)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {true, info.st_dev, info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_size};
}

struct IconIndex {
    std::mutex lock;
    bool built = false;
    fs::path built_from;
    FileStamp stamp;
    std::unordered_map<std::string, std::string> stamps;
};

IconIndex& icon_index()
{
    static IconIndex index;
    return index;
}

// Any failure, from an unreadable file to a missing "apps" array, gives an empty index. The caller
// keeps that result too, so a broken catalog is not parsed again until its stamp changes.
std::unordered_map<std::string, std::string> read_index(const fs::path& path)
{
    auto text = platform::read_file(path);
    if (!text) return {};
    auto value = json::parse(*text, json::Duplicates::KeepLast);
    if (!value || !value->is_object()) return {};
    auto apps = value->find("apps");
    if (apps == value->end() || !apps->is_array()) return {};
    return records::index_catalog_icons(*apps);
}

} // namespace

bool is_stamp(std::string_view text)
{
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool looks_like_png(std::string_view bytes)
{
    return bytes.size() >= 8 && bytes.size() <= MAX_ICON_BYTES && bytes.starts_with(PNG_SIGNATURE);
}

std::string match_value(std::string_view bundle_id)
{
    // The NUL is appended separately because the prefix is a view without one; it marks where the
    // prefix ends and the id begins.
    std::string input(MATCH_PREFIX);
    input.push_back('\0');
    input.append(bundle_id);
    return crypto::sha256_hex(input);
}

std::optional<fs::path> catalog_icons_dir(AppHandle& app)
{
    auto folder = app.app_data_folder();
    if (!folder) return std::nullopt;
    return *folder / ICONS_FOLDER;
}

std::optional<fs::path> ensure_catalog_icons_dir(AppHandle& app)
{
    auto folder = catalog_icons_dir(app);
    if (!folder) return std::nullopt;
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec || !fs::is_directory(*folder, ec)) return std::nullopt;
    return folder;
}

std::optional<std::string> read_verified_icon(const fs::path& path, std::string_view stamp)
{
    // Bounded before reading: a huge file in the folder is not worth holding in memory.
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size > MAX_ICON_BYTES) return std::nullopt;
    auto bytes = platform::read_file(path);
    // The size is checked again on the bytes actually read, since the file may have changed after
    // the first look.
    if (!bytes || !looks_like_png(*bytes) || crypto::sha256_hex(*bytes) != stamp) return std::nullopt;
    return std::move(*bytes);
}

bool write_icon_file(const fs::path& folder, std::string_view stamp, std::string_view bytes)
{
    auto id = Uuid::make_v4();
    if (!id) return false;
    // The random part gives two writers of the same stamp separate temporaries. Both names lie in
    // one folder, so the rename needs no copy between file systems and replaces a damaged target
    // in one step.
    const fs::path temporary = folder / (std::string(stamp) + "." + id->text() + ".tmp");
    const fs::path target = folder / (std::string(stamp) + ".png");
    if (!platform::write_new_file(temporary, bytes)) return false;
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
        fs::remove(temporary, ec);
        // Returns a literal because the removal above has already overwritten the rename's error
        // code.
        return false;
    }
    return true;
}

std::optional<std::string> store_icon_data_url(AppHandle& app, std::string_view data_url)
{
    if (!data_url.starts_with(PNG_DATA_URL_PREFIX)) return std::nullopt;
    auto bytes = base64_decode(data_url.substr(PNG_DATA_URL_PREFIX.size()));
    if (!bytes || !looks_like_png(*bytes)) return std::nullopt;
    std::string stamp = crypto::sha256_hex(*bytes);
    auto folder = catalog_icons_dir(app);
    if (!folder) return std::nullopt;
    // Only an intact file skips the write; a missing or damaged one falls through and is written
    // anew.
    if (read_verified_icon(*folder / (stamp + ".png"), stamp)) return stamp;
    if (!ensure_catalog_icons_dir(app)) return std::nullopt;
    if (!write_icon_file(*folder, stamp, *bytes)) return std::nullopt;
    return stamp;
}

std::optional<AppIconRequest> parse_app_icon_request(std::string_view path_and_query)
{
    std::string_view path = path_and_query;
    std::string_view query;
    if (auto mark = path_and_query.find('?'); mark != std::string_view::npos) {
        path = path_and_query.substr(0, mark);
        query = path_and_query.substr(mark + 1);
    }
    if (path.empty()) path = "/";
    if (!path.starts_with('/') || !is_bundle_id(path.substr(1))) return std::nullopt;
    AppIconRequest request{std::string(path.substr(1)), std::nullopt};
    // The stamp must be the whole rest of the query: "s=" plus 64 digits passes, while a trailing
    // "&x=1" makes it too long and refuses the request. A query that does not start with "s=" is
    // ignored.
    if (query.size() >= 2 && query.starts_with("s=")) {
        if (!is_stamp(query.substr(2))) return std::nullopt;
        request.stamp = std::string(query.substr(2));
    }
    return request;
}

std::optional<FoundIcon> app_icon_for_request(AppHandle& app, const AppIconRequest& request)
{
    auto folder = catalog_icons_dir(app);
    if (!folder) return std::nullopt;
    if (request.stamp)
        if (auto bytes = read_verified_icon(*folder / (*request.stamp + ".png"), *request.stamp))
            return FoundIcon{std::move(*bytes), true};

    const std::string match = match_value(request.bundle_id);
    std::string found;
    {
        auto data = app.app_data_folder();
        if (!data) return std::nullopt;
        const fs::path catalog = *data / CATALOG_FILE;
        auto& index = icon_index();
        std::lock_guard lock(index.lock);
        // Taken before the catalog is read. If the file is rewritten in between, the older stamp
        // is the one kept, so the next request sees a difference and rebuilds.
        FileStamp now = examine(catalog);
        if (!index.built || index.built_from != catalog || !(index.stamp == now)) {
            index.stamps = now.present ? read_index(catalog) : std::unordered_map<std::string, std::string>{};
            index.stamp = now;
            index.built_from = catalog;
            index.built = true;
        }
        auto hit = index.stamps.find(match);
        if (hit == index.stamps.end()) return std::nullopt;
        // Copied out because another thread may replace the map as soon as the lock is released.
        found = hit->second;
    }
    auto bytes = read_verified_icon(*folder / (found + ".png"), found);
    if (!bytes) return std::nullopt;
    // The catalog's picture may differ from the one the request named; only the named one is exact.
    const bool exact = request.stamp && *request.stamp == found;
    return FoundIcon{std::move(*bytes), exact};
}

IconAnswer serve_app_icon(AppHandle& app, std::string_view method, std::string_view uri)
{
    IconAnswer answer;
    if (method != "GET") return answer;
    // "appicon://localhost/<id>?s=…": everything from the path on.
    std::string_view rest = uri;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest = rest.substr(scheme + 3);
        auto slash = rest.find_first_of("/?");
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    auto request = parse_app_icon_request(rest);
    if (!request) return answer;
    auto icon = app_icon_for_request(app, *request);
    if (!icon) return answer;
    answer.status = 200;
    // Exact bytes are fixed by the hash in the address, so they may be cached for a year. Other
    // answers depend on the current catalog and expire after an hour.
    answer.headers = {{"Content-Type", "image/png"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Cache-Control", icon->exact ? "max-age=31536000, immutable" : "max-age=3600"}};
    answer.body = std::move(icon->bytes);
    return answer;
}

} // namespace quindal::catalog
