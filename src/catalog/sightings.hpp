#pragma once
// Reports of the App Store apps seen on a phone; the service answers which of their icons it
// wants. The report is checked whole before anything is sent. Safe from any thread.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/command_error.hpp"
#include "common/json.hpp"
#include "records/catalog.hpp"
#include "service/service_client.hpp"

namespace quindal::catalog {

inline constexpr std::size_t MAX_REPORTED_APPS = 300;

std::expected<nlohmann::json, CommandError> build_sightings_request(const std::string& udid,
                                                                    const std::vector<records::SeenApp>& apps,
                                                                    const std::optional<records::SeenDevice>& device);

std::expected<std::vector<std::string>, CommandError> catalog_report(service::ServiceClient& client, const std::string& udid,
                                                                     const std::vector<records::SeenApp>& apps,
                                                                     const std::optional<records::SeenDevice>& device);

} // namespace quindal::catalog
