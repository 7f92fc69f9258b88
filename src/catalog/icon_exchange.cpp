/*
 * Moves app icons both ways between the program and the service. catalog_icon_data fetches icons
 * by hash, one thread per hash, each through fetch_catalog_icon, which prefers the local folder
 * and otherwise downloads, checks and stores. catalog_icons goes the other way: it filters the
 * items through check_icon_item and uploads them in pairs. An icon that cannot be fetched or sent
 * does not fail the call; too long a list or a malformed hash does.
 */
#include "catalog/icon_exchange.hpp"

#include <thread>

#include "catalog/catalog_list.hpp"
#include "catalog/icons.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace quindal::catalog {
namespace {

std::expected<std::string, CommandError> download(service::ServiceClient& client, std::string_view stamp)
{
    return client.request_bytes({"/catalog/icons/" + std::string(stamp) + ".png", std::nullopt, MAX_ICON_BYTES,
                                 std::chrono::seconds(20), service::Answer::Bytes});
}

} // namespace

Pause real_pause()
{
    return [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
}

json::Json to_json(const IconUploadResult& result)
{
    return json::Json{{"accepted", result.accepted}, {"failed", result.failed}};
}

// The stamp is the icon's SHA-256, so bytes that were cut short or belong to another icon fail,
// and so does content that matches its hash but is not a PNG.
bool icon_bytes_match(std::string_view bytes, std::string_view stamp)
{
    return bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) &&
           crypto::sha256_hex(bytes) == stamp;
}

std::optional<std::string> fetch_catalog_icon(service::ServiceClient& client, std::string_view stamp,
                                              const std::optional<std::filesystem::path>& folder, const Pause& pause)
{
    // The stamp becomes part of a file name and of a request path, so it must have passed
    // is_stamp, as catalog_icon_data makes sure.
    if (folder)
        if (auto cached = read_verified_icon(*folder / (std::string(stamp) + ".png"), stamp)) return png_data_url(*cached);
    auto bytes = download(client, stamp);
    if (!bytes) {
        if (pause) pause(std::chrono::seconds(1));
        // One more try after a failed request. Bytes that arrive but do not match the stamp are
        // not asked for again.
        bytes = download(client, stamp);
        if (!bytes) return std::nullopt;
    }
    if (!icon_bytes_match(*bytes, stamp)) return std::nullopt;
    // The folder's files are only ever replaced whole (a temporary and a rename), so a reader never
    // meets half an icon; a failed write leaves the old file, which the hash check passes over.
    if (folder) (void)write_icon_file(*folder, stamp, *bytes);
    return png_data_url(*bytes);
}

std::optional<nlohmann::json> check_icon_item(const records::IconItem& item)
{
    if (!std::string_view(item.dataUrl).starts_with(PNG_DATA_URL_PREFIX)) return std::nullopt;
    std::string_view text = std::string_view(item.dataUrl).substr(PNG_DATA_URL_PREFIX.size());
    auto bytes = base64_decode(text);
    if (!bytes || !is_bundle_id(item.bundleId) || !looks_like_png(*bytes)) return std::nullopt;
    // The base64 text goes on as received; decoding it above served only to check it.
    return nlohmann::json{{"bundle_id", item.bundleId}, {"png", std::string(text)}};
}

std::expected<json::Json, CommandError> catalog_icon_data(AppHandle& app, service::ServiceClient& client,
                                                          const std::vector<std::string>& shas, const Pause& pause)
{
    if (shas.size() > MAX_ICON_HASHES) return std::unexpected(invalid_request_error());
    for (const auto& sha : shas)
        if (!is_stamp(sha)) return std::unexpected(invalid_request_error());
    const auto folder = ensure_catalog_icons_dir(app);
    // Sized before the threads start, so each writes its own element without a lock and no element
    // moves.
    std::vector<std::optional<std::string>> results(shas.size());
    {
        // The end of this block joins every thread, so all results are in before they are read.
        // The answer keeps the order of the request, with null for an icon that failed.
        std::vector<std::jthread> tasks;
        tasks.reserve(shas.size());
        for (std::size_t i = 0; i < shas.size(); ++i)
            tasks.emplace_back([&, i] { results[i] = fetch_catalog_icon(client, shas[i], folder, pause); });
    }
    json::Json answer = json::Json::array();
    for (auto& result : results) answer.push_back(result ? json::Json(std::move(*result)) : json::Json(nullptr));
    return answer;
}

std::expected<IconUploadResult, CommandError> catalog_icons(service::ServiceClient& client,
                                                            const std::vector<records::IconItem>& items)
{
    if (items.size() > MAX_UPLOAD_ITEMS) return std::unexpected(invalid_request_error());
    std::vector<nlohmann::json> entries;
    for (const auto& item : items)
        if (auto entry = check_icon_item(item)) entries.push_back(std::move(*entry));
    IconUploadResult result;
    // Two entries per request: five go as 2, 2 and 1.
    for (std::size_t at = 0; at < entries.size(); at += 2) {
        nlohmann::json chunk = nlohmann::json::array();
        for (std::size_t i = at; i < std::min(at + 2, entries.size()); ++i) chunk.push_back(entries[i]);
        auto answer = client.request_json({"/catalog/icons", nlohmann::json{{"icons", chunk}}, 16'000,
                                           std::chrono::seconds(20), service::Answer::Json});
        if (!answer) {
            // A failed request marks its own one or two icons as failed, and the loop goes on with
            // the next pair.
            for (const auto& entry : chunk) result.failed.push_back(entry["bundle_id"].get<std::string>());
            continue;
        }
        if (!answer->is_object()) continue;
        auto accepted = answer->find("accepted");
        if (accepted == answer->end() || !accepted->is_array()) continue;
        for (const auto& name : *accepted)
            if (name.is_string()) result.accepted.push_back(name.get<std::string>());
    }
    return result;
}

} // namespace quindal::catalog
