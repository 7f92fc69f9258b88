/*
 * Answers from a cache first whether App Store identifiers are still offered in a country, and
 * looks up the rest. store_availability checks its arguments, has ensure_loaded read the cache
 * file, and in full mode drops stale records and asks about identifiers left without one, chunk by
 * chunk. Each chunk's answers are merged into the cache and saved before the next lookup, so a
 * later failure keeps the earlier chunks. The returned list is read back from the cache, not
 * collected from the lookups.
 */
#include "library/store.hpp"

#include <cstdlib>
#include <ctime>
#include <system_error>
#include <unordered_set>

#include "library/library.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
// The monotonic clock the update checks already run on.
#include "update/app_update_schedule.hpp"

namespace quindal::store {
namespace {

// Shared by the refusals of a country, of an identifier and of a list that is too long.
const char* const REFUSED = "Некорректный регион или App Store ID.";

std::string system_text(int code)
{
    return std::error_code(code, std::system_category()).message();
}

std::uint64_t real_wall_seconds()
{
    // Zeroed first, so a failed clock_gettime reads as second 0.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(now.tv_sec);
}

// Gives "ru:123" for country "ru" and id "123". cached_store_availability builds the same key by
// hand, so the two must change together or cached records are no longer found.
std::string cache_key(const std::string& country, const std::string& id)
{
    return country + ":" + id;
}

// 1 to 20 ASCII digits, no leading zero, at most the largest unsigned 64-bit value.
bool valid_id(const std::string& id)
{
    // A leading zero has to be refused because found_ids turns numbers back into plain decimal
    // text: "0123" could never match "123".
    if (id.empty() || id.size() > 20 || id[0] == '0') return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    // Between two strings of 20 digits, text order is numeric order, so "18446744073709551616" is
    // refused on its last digit. Anything shorter fits.
    return id.size() < 20 || id <= "18446744073709551615";
}

StoreAvailability make_record(const StoreSettings& settings, const std::string& id, const std::string& country,
                              const char* status)
{
    return {id, status, country, settings.wall_seconds()};
}

// Gives a failed chunk ordinary records, which are cached like the others and so hold off another
// lookup of these identifiers until is_fresh lets them expire after 60 seconds.
std::vector<StoreAvailability> unknown_results(const StoreSettings& settings, const std::vector<std::string>& ids,
                                               const std::string& country)
{
    std::vector<StoreAvailability> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.push_back(make_record(settings, id, country, "unknown"));
    return out;
}

// The identifiers a well-formed answer lists as software, or nothing when the answer is not one.
std::optional<std::unordered_set<std::string>> found_ids(const std::string& body)
{
    auto parsed = json::parse(body, json::Duplicates::KeepLast);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto results = parsed->find("results");
    if (results == parsed->end() || !results->is_array()) return std::nullopt;
    auto count = parsed->find("resultCount");
    // The parser keeps a negative integer apart from a non-negative one, and 2.0 apart from both.
    if (count == parsed->end() || !count->is_number_unsigned()) return std::nullopt;
    // A count of 3 over two elements makes the whole answer unusable. Accepting it would report
    // the missing app as "notFound" and keep that for a day.
    if (count->get<std::uint64_t>() != results->size()) return std::nullopt;
    std::unordered_set<std::string> found;
    for (const auto& element : *results) {
        // One bad element rejects the answer instead of being skipped, for the same reason: its
        // app would pass for absent.
        if (!element.is_object()) return std::nullopt;
        auto track = element.find("trackId");
        if (track == element.end() || !track->is_number_unsigned()) return std::nullopt;
        auto wrapper = element.find("wrapperType");
        if (wrapper == element.end() || !wrapper->is_string() || wrapper->get_ref<const std::string&>() != "software")
            return std::nullopt;
        found.insert(std::to_string(track->get<std::uint64_t>()));
    }
    return found;
}

// Reads the file once per run; anything but a readable object of records is an empty cache.
void ensure_loaded(StoreControl& control, const std::filesystem::path& path)
{
    {
        std::lock_guard held(control.cache_lock);
        if (control.loaded) return;
    }
    records::StoreAvailabilityMap read;
    if (auto bytes = platform::read_file(path)) {
        if (auto parsed = records::read_store_availability_file(*bytes)) read = std::move(*parsed);
    }
    std::lock_guard held(control.cache_lock);
    // The file is read without the lock, so two threads may both get here. The first one's map
    // stays; replacing it would lose records saved in the meantime.
    if (control.loaded) return;
    control.cache = std::move(read);
    // Set after a failed read too: the file is not tried again, and the next save replaces it with
    // what memory holds.
    control.loaded = true;
}

// Keeps the order and the repeats of `ids`. Without `fill_unknown` a missing or stale record is
// left out, so the result can be shorter than `ids`. Filled-in records are not put into the cache.
std::vector<StoreAvailability> cached_store_availability(StoreControl& control, const std::vector<std::string>& ids,
                                                         const std::string& country, bool fill_unknown)
{
    std::lock_guard held(control.cache_lock);
    const std::uint64_t now = control.settings.wall_seconds();
    std::vector<StoreAvailability> out;
    out.reserve(ids.size());
    std::string key;
    for (const auto& id : ids) {
        key.assign(country).append(":").append(id);
        auto found = control.cache.find(key);
        if (found != control.cache.end() && is_fresh(found->second, now))
            out.push_back(found->second);
        else if (fill_unknown)
            out.push_back({id, "unknown", country, now});
    }
    return out;
}

} // namespace

StoreSettings default_store_settings()
{
    StoreSettings settings;
    settings.clock = &app_update::real_schedule_clock();
    settings.wall_seconds = real_wall_seconds;
#ifdef TEZMAR_TESTS
    if (const char* url = std::getenv("TEZMAR_STORE_URL"); url != nullptr && *url != '\0') settings.base_url = url;
    if (const char* ca = std::getenv("TEZMAR_STORE_CA"); ca != nullptr && *ca != '\0') settings.ca_file = ca;
#endif
    return settings;
}

StoreControl::StoreControl() : settings(default_store_settings()) {}

// Inside the parentheses `settings` is the parameter, which hides the member of the same name.
StoreControl::StoreControl(StoreSettings settings) : settings(std::move(settings)) {}

bool is_fresh(const StoreAvailability& record, std::uint64_t now)
{
    const std::uint64_t limit = record.status == "unknown" ? 60 : 86'400;
    // The order matters with unsigned numbers: a record from the future would wrap to a huge age,
    // so it is ruled out first and counts as stale. An "unknown" made at 1000 is fresh at 1059 and
    // stale at 1060.
    return now >= record.checkedAt && now - record.checkedAt < limit;
}

std::vector<StoreAvailability> lookup_store_availability(const StoreSettings& settings,
                                                         const std::vector<std::string>& ids,
                                                         const std::string& country)
{
    // Identifiers 12 and 34 give "id=12,34". Nothing is escaped here, so callers must pass only
    // digits and a plain country code, as store_availability does.
    std::string address = settings.base_url + "/lookup?id=";
    for (std::size_t i = 0; i < ids.size(); ++i) address += (i == 0 ? "" : ",") + ids[i];
    address += "&country=" + country + "&entity=software&limit=200";

    // The client refuses anything but https before a request is made.
    platform::HttpRequest request;
    request.url = std::move(address);
    request.ca_file = settings.ca_file;
    request.connect_timeout = settings.connect_timeout;
    // An absolute moment on the real steady clock, not on `settings.clock`, so a test clock does
    // not move it.
    request.deadline = std::chrono::steady_clock::now() + settings.max_time;
    request.max_body_bytes = settings.max_body_bytes;
    // A redirect therefore arrives as a 3xx status and makes the chunk "unknown" below.
    request.follow_redirects = false;
    auto response = platform::https_request(request);
    if (!response || response->status < 200 || response->status > 299) return unknown_results(settings, ids, country);
    auto found = found_ids(response->body);
    if (!found) return unknown_results(settings, ids, country);

    std::vector<StoreAvailability> out;
    out.reserve(ids.size());
    // Absence means "notFound" only here, once the whole answer has passed found_ids.
    for (const auto& id : ids) out.push_back(make_record(settings, id, country, found->contains(id) ? "available" : "notFound"));
    return out;
}

StoreResult<void> save_store_availability(StoreControl& control, const std::vector<StoreAvailability>& records,
                                          const std::filesystem::path& path)
{
    records::StoreAvailabilityMap copy;
    {
        std::lock_guard held(control.cache_lock);
        // Memory is updated before anything touches the disk, and it stays updated when a later
        // step fails.
        for (const auto& record : records) control.cache[cache_key(record.country, record.appStoreId)] = record;
        copy = control.cache;
    }
    if (path.parent_path().empty()) return std::unexpected(std::string("Не найдена папка каталога"));
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(error.message());
    // Another copy of the program may save its own cache at the same moment: each writes through
    // its own temporary, one at a time.
    auto lock = library::lock_for_writing(path, library::lock_wait_limit);
    // `lock` must stay in scope until the file has been replaced.
    if (!lock) return std::unexpected(lock.error());
    auto written = platform::replace_file_through_own_temporary(path, records::write_store_availability_file(copy));
    if (!written) {
        // Only the rename names what it failed at; the temporary is gone either way.
        if (written.error().call.starts_with("rename"))
            return std::unexpected("Не удалось сохранить проверку App Store: " + system_text(written.error().code));
        return std::unexpected(system_text(written.error().code));
    }
    return {};
}

StoreResult<std::vector<StoreAvailability>> store_availability(AppHandle& app, StoreControl& control,
                                                               const std::vector<std::string>& ids,
                                                               const std::optional<std::string>& country_arg,
                                                               const std::optional<bool>& cached_only)
{
    std::string country = country_arg.value_or("ru");
    // Only ASCII letters change, whatever the locale: "RU" becomes "ru". An empty country that was
    // passed in is refused, since the default covers only an absent one.
    for (char& c : country)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (country != "ru" && country != "us") return std::unexpected(std::string(REFUSED));
    if (ids.size() > 1000) return std::unexpected(std::string(REFUSED));
    for (const auto& id : ids)
        if (!valid_id(id)) return std::unexpected(std::string(REFUSED));

    auto library_path = library::library_dir(app);
    if (!library_path) return std::unexpected(library_path.error());
    const std::filesystem::path path = library_path->parent_path() / "store-availability.json";

    ensure_loaded(control, path);
    if (cached_only.value_or(false)) return cached_store_availability(control, ids, country, false);

    const StoreSettings& settings = control.settings;
    // Taken before the cache is searched, so a call that waited here finds the previous call's
    // answers and does not ask again.
    std::lock_guard lookups(control.lookup_lock);
    std::vector<std::string> wanted;
    {
        std::lock_guard held(control.cache_lock);
        const std::uint64_t now = settings.wall_seconds();
        // Covers both countries. Once stale records are gone, the `contains` below is enough to
        // mean fresh.
        std::erase_if(control.cache, [&](const auto& entry) { return !is_fresh(entry.second, now); });
        // A repeated identifier is looked up once, yet still gets a record for each occurrence in
        // the final list.
        std::unordered_set<std::string> seen;
        for (const auto& id : ids)
            if (seen.insert(id).second && !control.cache.contains(cache_key(country, id))) wanted.push_back(id);
    }
    // 95 identifiers at 40 a chunk go as 40, 40 and 15. The chunk size must be above zero, or `at`
    // would not advance.
    for (std::size_t at = 0; at < wanted.size(); at += settings.chunk) {
        std::vector<std::string> chunk(wanted.begin() + static_cast<std::ptrdiff_t>(at),
                                       wanted.begin() + static_cast<std::ptrdiff_t>(std::min(wanted.size(), at + settings.chunk)));
        // Paced from the end of the previous lookup, not its start: the service sees a request only
        // after its connection is set up, and the first connection of a run takes longer, so starts
        // 6.1 s apart could arrive closer than that.
        if (control.last_lookup_end)
            settings.clock->sleep_until(*control.last_lookup_end +
                                            std::chrono::duration_cast<ScheduleClock::TimePoint::duration>(settings.pacing),
                                        {});
        auto records = lookup_store_availability(settings, chunk, country);
        // Noted after failed lookups too, and before the save can return early. It lives in the
        // control, so the pause also separates one call's last lookup from the next call's first.
        control.last_lookup_end = settings.clock->now();
        // A failed save ends the call, but its records stay in memory, so a prompt retry asks only
        // for the remaining identifiers.
        if (auto saved = save_store_availability(control, records, path); !saved) return std::unexpected(saved.error());
    }
    // Early records can expire during a long run: 1000 identifiers make 25 chunks and at least
    // 146.4 s of pauses, past the 60 s of an "unknown". Filling keeps one record per identifier.
    return cached_store_availability(control, ids, country, true);
}

} // namespace quindal::store
