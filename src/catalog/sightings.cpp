/*
 * Tells the service which apps were seen on one phone and returns the bundle ids whose icons it
 * asks for. catalog_report has build_sightings_request check and shape the list, passes the body
 * to send, and filters the answer against the apps it reported. One bad entry refuses the whole
 * report before the client is used. No state is kept between calls.
 */
#include "catalog/sightings.hpp"

#include <set>

#include "catalog/catalog_list.hpp"
#include "common/text.hpp"

namespace quindal::catalog {
namespace {

bool is_udid(std::string_view text)
{
    if (text.size() != 25 && text.size() != 40) return false;
    for (char c : text)
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// "iPhone15,2" passes; a space or a hyphen fails.
bool is_model(std::string_view text)
{
    if (text.empty() || text.size() > 40) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ',')) return false;
    return true;
}

// Only a failed request is an error. An answer that is no object, or has no "need_icons" array,
// counts as a wish for no icons.
std::expected<std::vector<std::string>, CommandError> send(service::ServiceClient& client, nlohmann::json body)
{
    auto answer = client.request_json({"/catalog/sightings", std::move(body), 64'000, std::chrono::seconds(20),
                                       service::Answer::Json});
    if (!answer) return std::unexpected(answer.error());
    std::vector<std::string> wanted;
    if (!answer->is_object()) return wanted;
    auto need = answer->find("need_icons");
    if (need == answer->end() || !need->is_array()) return wanted;
    // Elements that are not strings are skipped, since get<std::string> would throw on them.
    for (const auto& name : *need)
        if (name.is_string()) wanted.push_back(name.get<std::string>());
    return wanted;
}

} // namespace

std::expected<nlohmann::json, CommandError> build_sightings_request(const std::string& udid,
                                                                    const std::vector<records::SeenApp>& apps,
                                                                    const std::optional<records::SeenDevice>& device)
{
    // 300 apps are accepted, 301 or none are refused.
    if (!is_udid(udid) || apps.empty() || apps.size() > MAX_REPORTED_APPS) return std::unexpected(invalid_request_error());
    nlohmann::json entries = nlohmann::json::array();
    std::set<std::string_view> seen;
    for (const auto& app : apps) {
        // The insert comes last and reports a bundle id already in the set, so a duplicate refuses
        // the request too.
        if (!is_bundle_id(app.bundleId) || !is_app_store_id(app.appStoreId) || !seen.insert(app.bundleId).second)
            return std::unexpected(invalid_request_error());
        std::string name = clean_catalog_text(app.name, 120);
        // A name with nothing left after cleaning gives way to the bundle id.
        if (name.empty()) name = clean_catalog_text(app.bundleId, 120);
        entries.push_back({{"app_store_id", app.appStoreId},
                           {"bundle_id", app.bundleId},
                           {"name", std::move(name)},
                           {"placeholder", app.placeholder},
                           {"version", clean_catalog_text(app.version, 100)}});
    }
    nlohmann::json body = {{"apps", std::move(entries)}, {"udid", udid}};
    // The label travels only with an acceptable model; a bad model drops both without failing the
    // report.
    if (device && is_model(device->model)) {
        body["model"] = device->model;
        std::string label = clean_catalog_text(device->label, 60);
        if (!label.empty()) body["label"] = std::move(label);
    }
    return body;
}

std::expected<std::vector<std::string>, CommandError> catalog_report(service::ServiceClient& client, const std::string& udid,
                                                                     const std::vector<records::SeenApp>& apps,
                                                                     const std::optional<records::SeenDevice>& device)
{
    auto body = build_sightings_request(udid, apps, device);
    if (!body) return std::unexpected(body.error());
    // send takes its body by value, so this copy leaves *body intact for a second attempt.
    auto wanted = send(client, *body);
    // One retry, without the device details. A body that never had a model would go out unchanged,
    // so it is not repeated.
    if (!wanted && wanted.error().code == "refused" && body->contains("model")) {
        body->erase("model");
        body->erase("label");
        wanted = send(client, *body);
    }
    if (!wanted) return std::unexpected(wanted.error());
    std::set<std::string_view> reported;
    for (const auto& app : apps) reported.insert(app.bundleId);
    std::vector<std::string> kept;
    // Names that were not in the report are dropped. The set views the strings in `apps`, so
    // moving names out of `wanted` does not disturb it.
    for (auto& name : *wanted)
        if (reported.contains(name)) kept.push_back(std::move(name));
    return kept;
}

} // namespace quindal::catalog
