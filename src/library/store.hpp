#pragma once
// App Store availability by storefront: whether the App Store of "ru" or "us" still offers each
// app, asked of Apple's public lookup service in chunks of at most 40 identifiers, each lookup
// started at least 6.1 s after the previous one in the whole program ended, answers kept in
// memory and in "store-availability.json" beside the library for a day (a minute when "unknown").
//
// The lookups go through the program's own HTTPS client, certificates always checked; every way a
// lookup can fail makes its identifiers "unknown", never a failure of the command.
//
// Thread-safety: store_availability may run on several threads at once. Full-mode calls take
// StoreControl's lookup lock for their whole run (pacing waits and lookups included), then the
// cache lock for short in-memory work only; never the other way round. Cached-only calls take the
// cache lock alone, so they answer while a full-mode call waits.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/app_handle.hpp"
#include "common/clock.hpp"
#include "records/catalog.hpp"

namespace quindal::store {

using records::StoreAvailability;

// Where and how lookups are made, and the clocks they are timed by. The application uses
// default_store_settings(); tests put in their own service, authority and clocks.
struct StoreSettings {
    std::string base_url = "https://itunes.apple.com";
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds max_time{15000};
    std::uint64_t max_body_bytes = 2'097'152;
    std::chrono::nanoseconds pacing{6'100'000'000};
    std::size_t chunk = 40;
    // Monotonic time and the pacing waits; must outlive the control.
    ScheduleClock* clock = nullptr;
    // Wall-clock time in whole Unix seconds, 0 before 1970.
    std::function<std::uint64_t()> wall_seconds;
};

// The real clocks and Apple's service. A test build also takes the service's address from
// TEZMAR_STORE_URL and its authority from TEZMAR_STORE_CA, so the headless driver can reach a
// loopback stand-in; the release reads nothing at run time.
StoreSettings default_store_settings();

// The availability check's managed state.
class StoreControl {
public:
    StoreControl();
    explicit StoreControl(StoreSettings settings);

    // Fixed before the first call.
    StoreSettings settings;

    // The cache lock: never held across a wait or a file access.
    std::mutex cache_lock;
    std::unordered_map<std::string, StoreAvailability> cache;
    bool loaded = false;

    // The lookup lock: held by one full-mode call across its pacing and lookups.
    std::mutex lookup_lock;
    // When the previous lookup's answer (or its failure) was known.
    std::optional<ScheduleClock::TimePoint> last_lookup_end;
};

template <class T>
using StoreResult = std::expected<T, std::string>;

// The command: one record per identifier in `ids` order (full mode), or only the fresh cached ones
// (cached-only). `country` defaults to "ru", `cached_only` to false.
StoreResult<std::vector<StoreAvailability>> store_availability(AppHandle& app, StoreControl& control,
                                                               const std::vector<std::string>& ids,
                                                               const std::optional<std::string>& country,
                                                               const std::optional<bool>& cached_only);

// ---- the steps, for tests ----------------------------------------------------------------------

// One lookup of one chunk: one record per identifier, in order; never fails.
std::vector<StoreAvailability> lookup_store_availability(const StoreSettings& settings,
                                                         const std::vector<std::string>& ids,
                                                         const std::string& country);

// Whether a record made at `checkedAt` still counts at `now`.
bool is_fresh(const StoreAvailability& record, std::uint64_t now);

// Merges the records into the cache, then writes the whole cache to `path` outside the cache lock,
// holding the lock file every copy of the program takes to write it ("store-availability.lock").
StoreResult<void> save_store_availability(StoreControl& control, const std::vector<StoreAvailability>& records,
                                          const std::filesystem::path& path);

} // namespace quindal::store
