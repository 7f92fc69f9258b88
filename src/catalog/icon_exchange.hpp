#pragma once
// Catalog icons between the service and the page: `catalog_icon_data` answers data addresses from
// the icon folder, downloading what is missing or damaged; `catalog_icons` uploads icons of apps
// seen on phones. Safe from any thread; `catalog_icon_data` runs one thread per hash (at most 48).
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/command_error.hpp"
#include "common/json.hpp"
#include "records/catalog.hpp"
#include "service/service_client.hpp"

namespace quindal::catalog {

inline constexpr std::size_t MAX_ICON_HASHES = 48;
inline constexpr std::size_t MAX_UPLOAD_ITEMS = 16;

// Waits the given time; tests pass one that only records.
using Pause = std::function<void(std::chrono::milliseconds)>;
Pause real_pause();

struct IconUploadResult {
    std::vector<std::string> accepted;
    std::vector<std::string> failed;

    bool operator==(const IconUploadResult&) const = default;
};
json::Json to_json(const IconUploadResult& result);

// PNG check and the bytes' stamp equal to `stamp`.
bool icon_bytes_match(std::string_view bytes, std::string_view stamp);

// One icon as a data address: the intact cached file, else a download (one retry a second later),
// stored in the folder when known. None when it cannot be had.
std::optional<std::string> fetch_catalog_icon(service::ServiceClient& client, std::string_view stamp,
                                              const std::optional<std::filesystem::path>& folder, const Pause& pause);

// The upload entry {bundle_id, png} of an item, or none when it fails a check.
std::optional<nlohmann::json> check_icon_item(const records::IconItem& item);

std::expected<json::Json, CommandError> catalog_icon_data(AppHandle& app, service::ServiceClient& client,
                                                          const std::vector<std::string>& shas,
                                                          const Pause& pause = real_pause());
std::expected<IconUploadResult, CommandError> catalog_icons(service::ServiceClient& client,
                                                            const std::vector<records::IconItem>& items);

} // namespace quindal::catalog
