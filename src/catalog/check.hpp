#pragma once
// The catalog availability check: resolves catalog keys in sealed chunks and asks the App Store
// tool, app by app, whether the signed-in Apple ID still has versions of each; reports every key
// with the event "catalog-check" and keeps what is available in the resolved catalog memory.
//
// Blocking: a check blocks its thread for as long as it runs (one tool run of at most the limit
// per app, then the pause). Safe from any thread; the busy guard lets only one check run at a time,
// and catalog_check_cancel stops it through CATALOG_CHECK_STOP from any thread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "appstore/download_control.hpp"
#include "appstore/ipatool.hpp"
#include "catalog/resolve.hpp"
#include "common/app_handle.hpp"
#include "common/clock.hpp"
#include "common/command_error.hpp"
#include "records/catalog.hpp"
#include "service/service_client.hpp"

namespace quindal::catalog {

inline constexpr std::size_t CHECK_KEY_LIMIT = 1000;

// The check's waits. The application keeps the defaults on the monotonic clock; tests hand in a
// clock of their own, so no test waits for real.
struct CheckTiming {
    // None: the monotonic clock.
    ScheduleClock* clock = nullptr;
    // How often the stop flag is looked at while the tool runs.
    std::chrono::nanoseconds poll = std::chrono::milliseconds(200);
    // After each app whose status was reported, to pace the requests to Apple.
    std::chrono::nanoseconds pause = std::chrono::milliseconds(700);
    // For one app's tool run.
    std::chrono::nanoseconds limit = std::chrono::seconds(30);
};

// One app: available, unavailable, unknown, or a stop ("cancelled" when CATALOG_CHECK_STOP was
// set first; "network" when the preparation is not ready or the tool did not answer within the
// limit; "tool" when it is missing, cannot run or speaks neither dialect; or what its answer means).
// The tool runs on a worker thread and is killed, with everything it started, when the answer is
// decided without it.
ipatool::CheckAnswer check_app_versions(const std::string& app_store_id, const CheckTiming& timing = {});

// The command body: 1 to CHECK_KEY_LIMIT keys, under the busy guard.
std::expected<records::CatalogCheckResult, CommandError> catalog_check(
    AppHandle& app, downloads::DownloadControl& control, service::ServiceClient& client,
    std::span<const std::string> keys, const CheckTiming& timing = {}, const RandomSource& random = system_random());

} // namespace quindal::catalog
