/*
 * Answers the journal's queries by grouping runs into transfers, one per local day and device,
 * newest first. A query copies the running attempts out, locks the cached runs, takes the
 * TransferIndex for its time-zone offset and lays the running attempts over it in a TransferList.
 * Calendar, page and detail are then cut from that list. The index and the list hold positions and
 * pointers into the cached runs, so they are used only while with_runs holds the cache lock. The
 * collect_transfers functions do the same grouping directly, without an index.
 */
#include "journal/history_query.hpp"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <unordered_map>

#include "common/apple_id.hpp"
#include "common/text.hpp"

namespace quindal::history {
namespace {

// The proleptic Gregorian date of a day count from 1970-01-01 (Howard Hinnant's civil_from_days),
// in 64 bits: every day count a u64 start time and an i32 offset can give stays far inside.
std::string civil_date(std::int64_t days)
{
    // Counts from 0000-03-01, so a leap day falls at the end of its year. Day 0 gives z 719468,
    // era 4, day 135080 of the era, year 1969 counted from March, and day 306 of that year, which
    // is 1 January.
    std::int64_t z = days + 719468;
    // Division rounds toward zero, so a negative z is shifted first to round down; otherwise the
    // day within the era would be negative.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so the calendar year is one
    // more: 1969 becomes 1970 in the example above.
    if (m <= 2) ++y;
    char buffer[64];
    if (y < 0)
        std::snprintf(buffer, sizeof buffer, "-%04lld-%02lld-%02lld", static_cast<long long>(-y),
                      static_cast<long long>(m), static_cast<long long>(d));
    else
        std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                      static_cast<long long>(m), static_cast<long long>(d));
    return buffer;
}

// Days since 1970-01-01 of the local day of a start time. 128 bits: a u64 start time less an
// offset of up to ±2^31 minutes overflows 64 bits.
std::int64_t day_number(std::uint64_t started_at, std::int32_t tz_offset)
{
    // The offset is UTC minus local time in minutes, so it is subtracted: -180 stands for three
    // hours ahead of UTC. A start at 21:00 UTC on day 0 is 75,600,000 ms, which becomes 86,400,000
    // and so day 1.
    __int128 local = static_cast<__int128>(started_at) - static_cast<__int128>(tz_offset) * 60'000;
    __int128 day = local / 86'400'000;
    // Division rounds toward zero, and a time before 1970 has to round down: start 0 with offset
    // 60 is -3,600,000 ms, which belongs to day -1, not day 0.
    if (local % 86'400'000 < 0) --day;
    return static_cast<std::int64_t>(day);
}

// The phone key identifies the device when the run has one; otherwise model and name stand in,
// behind "m:". Running attempts carry the udid hash as their phone key, so they join stored runs
// with the same key.
std::string device_key(const records::Run& run)
{
    if (run.phoneKey) return *run.phoneKey;
    return "m:" + run.device.model + ":" + run.device.name;
}

// The parts every query starts with: the running attempts copied out, then the cached runs.
struct Snapshot {
    std::vector<records::Run> running;
};

// The lock is held only for the copying; the runs are made afterwards, all with the same current
// time, so that progress reports do not wait for a query.
Snapshot snapshot_live(HistoryControl& control)
{
    std::vector<records::Live> lives;
    {
        auto attempts = control.live_map.lock();
        lives.reserve(attempts->size());
        for (const auto& [id, attempt] : *attempts) lives.push_back(attempt.live);
    }
    Snapshot out;
    std::uint64_t now = now_ms();
    for (const auto& live : lives) out.running.push_back(run_of_live(live, now));
    return out;
}

// Runs `body` over the cached runs, loading them first when needed; the cache stays locked until
// `body` returns.
template <class Body>
auto with_runs(AppHandle& app, HistoryControl& control, Body body)
    -> std::expected<decltype(body(std::declval<RunsCache&>())), CommandError>
{
    auto path = runs_path(app);
    if (!path) return std::unexpected(path.error());
    auto cache = control.run_cache.lock();
    // Loaded once and then kept. A failed load leaves the cache empty, so the next query tries
    // again.
    if (!*cache) {
        auto loaded = read_runs(*path);
        if (!loaded) return std::unexpected(loaded.error());
        *cache = std::move(*loaded);
    }
    // The result must not point into the cache, because the lock is released on return.
    return body(**cache);
}

// Lower-cases the search text and turns each "№" into a space, so "№12" searches for "12". The
// second trim removes the space a leading or trailing sign leaves, and a query of nothing but the
// sign becomes empty, which means no search.
std::string query_words_text(std::string_view q)
{
    std::string lower = unicode_lower(trim_unicode_space(q));
    const std::string numero = "\xE2\x84\x96"; // №
    std::string replaced;
    for (std::size_t at = 0; at < lower.size();) {
        if (lower.compare(at, numero.size(), numero) == 0) {
            replaced.push_back(' ');
            at += numero.size();
        } else {
            replaced.push_back(lower[at++]);
        }
    }
    return std::string(trim_unicode_space(replaced));
}

// Splits at Unicode spaces, and a run of them gives no empty words. Bytes are taken over a whole
// character at a time, so a word is never cut inside one.
std::vector<std::string> split_unicode_space(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t start = at;
        char32_t c = next_utf8_scalar(text, at);
        if (is_unicode_space(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text.substr(start, at - start));
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// The id settles equal start times, so the order does not depend on how the runs were stored.
bool attempt_order(const TransferAttempt& a, const TransferAttempt& b)
{
    if (a.run->startedAt != b.run->startedAt) return a.run->startedAt < b.run->startedAt;
    return a.run->id < b.run->id;
}

// The order of compare_transfers, on a transfer's earliest start and its key.
bool transfer_before(std::uint64_t a_start, std::string_view a_key, std::uint64_t b_start, std::string_view b_key)
{
    if (a_start != b_start) return a_start > b_start;
    return a_key > b_key;
}

} // namespace

// The stored runs grouped into transfers for one time-zone offset, in the order the pages show
// them. Built once over the cached runs, so a page is cut from it rather than regrouping the
// whole journal; running attempts are laid over it by each query.
struct TransferIndex {
    struct DayDevice {
        std::int64_t day;
        std::uint32_t device; // its number in the list's DeviceKeys
        bool operator==(const DayDevice&) const = default;
    };

    struct DayDeviceHash {
        std::size_t operator()(const DayDevice& k) const
        {
            // Both halves are multiplied by large odd constants so that neighbouring days and
            // small device numbers spread over the buckets.
            return (static_cast<std::size_t>(k.day) * 0x9E3779B97F4A7C15ull) ^ (k.device * 0xC2B2AE3D27D4EB4Full);
        }
    };

    struct Group {
        std::string key;          // "<day>|<device key>"
        // Stored because the day is not always ten characters: a year below zero adds a minus sign
        // and one above 9999 adds digits.
        std::size_t day_size = 0; // the day is the key's beginning
        std::uint64_t start = 0;  // the earliest attempt's start
        std::uint32_t first = 0;  // its runs are members[first, first + count)
        std::uint32_t count = 0;

        std::string_view day() const { return std::string_view(key).substr(0, day_size); }
    };

    std::int32_t tz_offset = 0;
    // The list it was built over.
    std::uint64_t version = 0;
    std::vector<Group> groups;           // compare_transfers' order
    std::vector<std::uint32_t> members;  // positions in the runs; a group's by start time and id
    std::vector<std::uint32_t> group_of; // each run's group
    // Each group by its day and phone: the key's two halves, without making the text.
    std::unordered_map<DayDevice, std::uint32_t, DayDeviceHash> by_day_device;
};

namespace {

// Built from the runs' heads alone: no run is read whole for it.
std::shared_ptr<const TransferIndex> build_index(const RunList& list, std::int32_t tz_offset)
{
    auto index = std::make_shared<TransferIndex>();
    index->tz_offset = tz_offset;
    index->version = list.version();
    const std::size_t n = list.size();
    const auto runs = [&](std::size_t p) -> const RunHead& { return list.head(p); };

    // Day and phone numbers rather than texts while grouping: the texts are made once per transfer.
    auto& found = index->by_day_device;
    found.reserve(n / 4);
    std::vector<TransferIndex::DayDevice> group_keys;
    index->group_of.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        const auto& run = runs(p);
        TransferIndex::DayDevice key{day_number(run.startedAt, tz_offset), run.device};
        // The new group's number is the current size of group_keys, so the key pushed next lands
        // at exactly that position.
        auto [at, added] = found.try_emplace(key, static_cast<std::uint32_t>(group_keys.size()));
        if (added) group_keys.push_back(key);
        index->group_of[p] = at->second;
    }

    const std::size_t count = group_keys.size();
    std::vector<TransferIndex::Group> groups(count);
    // Members are laid out by counting: group sizes first, then where each group begins, then the
    // positions. Sizes 2, 1 and 3 give beginnings 0, 2 and 5 in one shared array.
    for (std::size_t p = 0; p < n; ++p) ++groups[index->group_of[p]].count;
    std::uint32_t first = 0;
    for (auto& group : groups) {
        group.first = first;
        first += group.count;
    }
    index->members.resize(n);
    {
        std::vector<std::uint32_t> filled(count, 0);
        for (std::size_t p = 0; p < n; ++p) {
            auto g = index->group_of[p];
            // filled holds how many places of the group are taken, so each run lands in the next
            // free place of its group's own range.
            index->members[groups[g].first + filled[g]++] = static_cast<std::uint32_t>(p);
        }
    }
    // Groups are met newest first, so neighbours mostly share their day and its text.
    std::int64_t last_day = 0;
    std::string last_date;
    for (std::size_t g = 0; g < count; ++g) {
        auto& group = groups[g];
        auto begin = index->members.begin() + group.first;
        std::sort(begin, begin + group.count, [&](std::uint32_t a, std::uint32_t b) {
            if (runs(a).startedAt != runs(b).startedAt) return runs(a).startedAt < runs(b).startedAt;
            return runs(a).id < runs(b).id;
        });
        // The range is sorted by now, so its first member is the earliest; each group has at least
        // the run that created it.
        group.start = runs(*begin).startedAt;
        if (g == 0 || group_keys[g].day != last_day) {
            last_day = group_keys[g].day;
            last_date = civil_date(last_day);
        }
        const std::string_view device = list.devices().text(group_keys[g].device);
        group.key.reserve(last_date.size() + 1 + device.size());
        group.key.append(last_date).append("|").append(device);
        group.day_size = last_date.size();
    }

    // Only the numbers are sorted, as the comparison still reads the groups in their old places;
    // they are moved once the order is known.
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return transfer_before(groups[a].start, groups[a].key, groups[b].start, groups[b].key);
    });
    std::vector<std::uint32_t> rank(count);
    index->groups.reserve(count);
    for (std::uint32_t r = 0; r < count; ++r) {
        // order leads from new place to old number, rank the other way. With order 2, 0, 1 the old
        // group 0 gets rank 1, and group_of and by_day_device are translated with it below.
        // members needs no change, because each group carries its own range along.
        rank[order[r]] = r;
        index->groups.push_back(std::move(groups[order[r]]));
    }
    for (auto& g : index->group_of) g = rank[g];
    for (auto& [key, g] : found) g = rank[g];
    return index;
}

// The index of the cached runs for this offset, built when there is none yet for them.
const TransferIndex& transfer_index(RunsCache& cache, std::int32_t tz_offset)
{
    const auto& index = cache.index;
    if (!index || index->tz_offset != tz_offset || index->version != cache.runs.version())
        cache.index = build_index(cache.runs, tz_offset);
    return *cache.index;
}

// The attempts point at the cached runs, so the transfer must not outlive the cache lock. Their
// order by start and id comes from the index.
Transfer stored_transfer(const TransferIndex::Group& group, const TransferIndex& index, const RunList& runs)
{
    Transfer transfer{group.key, std::string(group.day()), {}};
    transfer.attempts.reserve(group.count);
    for (std::uint32_t k = 0; k < group.count; ++k)
        transfer.attempts.push_back({&runs[index.members[group.first + k]], false});
    return transfer;
}

// The transfers a query sees, newest first: the index's groups, and in place of those holding a
// running attempt or a stored run of one, the same transfers made again with the running
// attempts in them, as collect_transfers makes them.
class TransferList {
public:
    struct Entry {
        const TransferIndex::Group* group = nullptr; // a stored transfer as indexed
        const Transfer* changed = nullptr;           // or one made again

        std::string_view key() const { return group ? std::string_view(group->key) : std::string_view(changed->key); }
        std::string_view day() const { return group ? group->day() : std::string_view(changed->day); }
        std::uint64_t start() const { return group ? group->start : changed->attempts.front().run->startedAt; }
    };

    // The index, the cache and the running attempts are all referred to by pointer or reference
    // and have to outlive this object.
    TransferList(const TransferIndex& index, const RunsCache& cache, const std::vector<records::Run>& running)
        : m_index(index), m_runs(cache.runs)
    {
        // With nothing running, the index's groups are already the answer, in the right order.
        if (running.empty()) {
            m_entries.reserve(index.groups.size());
            for (const auto& group : index.groups) m_entries.push_back({&group, nullptr});
            return;
        }
        std::set<Uuid> live_ids;
        for (const auto& run : running) live_ids.insert(run.id);
        std::set<std::uint32_t> affected;
        // A stored run of an attempt still running gives way to the running attempt.
        if (std::any_of(live_ids.begin(), live_ids.end(), [&](const Uuid& id) { return cache.ids.contains(id); }))
            for (std::size_t p = 0; p < m_runs.size(); ++p)
                if (live_ids.contains(m_runs.head(p).id)) affected.insert(index.group_of[p]);
        struct Joining {
            std::string day;
            std::vector<const records::Run*> runs;
        };
        std::map<std::string, Joining, std::less<>> running_by_key;
        for (const auto& run : running) {
            const std::int64_t day_count = day_number(run.startedAt, index.tz_offset);
            std::string day = civil_date(day_count);
            std::string device = device_key(run);
            // A device or a day the stored runs do not know has no group to change; such an
            // attempt forms a new transfer further down.
            if (auto known = m_runs.devices().find(device))
                if (auto group = index.by_day_device.find({day_count, *known}); group != index.by_day_device.end())
                    affected.insert(group->second);
            std::string key = day + "|" + device;
            auto& joining = running_by_key[key];
            joining.day = std::move(day);
            joining.runs.push_back(&run);
        }
        m_changed.reserve(affected.size() + running_by_key.size());
        for (auto g : affected) {
            const auto& group = index.groups[g];
            Transfer transfer{group.key, std::string(group.day()), {}};
            for (std::uint32_t k = 0; k < group.count; ++k) {
                auto p = index.members[group.first + k];
                // The stored copy is left out even when the running attempt now belongs to another
                // day or device, so an attempt never shows twice.
                if (!live_ids.contains(m_runs.head(p).id)) transfer.attempts.push_back({&m_runs[p], false});
            }
            if (auto joining = running_by_key.find(group.key); joining != running_by_key.end()) {
                for (const auto* run : joining->second.runs) transfer.attempts.push_back({run, true});
                // Taken out once joined, so what remains in the map afterwards are the transfers
                // without a stored group.
                running_by_key.erase(joining);
            }
            // A group can lose its only run to a running attempt with another key. It is dropped,
            // because the sorting and Entry::start read the first attempt.
            if (!transfer.attempts.empty()) m_changed.push_back(std::move(transfer));
        }
        for (auto& [key, joining] : running_by_key) {
            Transfer transfer{key, std::move(joining.day), {}};
            for (const auto* run : joining.runs) transfer.attempts.push_back({run, true});
            m_changed.push_back(std::move(transfer));
        }
        // Attempts are sorted before the transfers, as compare_transfers takes a transfer's start
        // from its first attempt.
        for (auto& transfer : m_changed) std::sort(transfer.attempts.begin(), transfer.attempts.end(), attempt_order);
        std::sort(m_changed.begin(), m_changed.end(), compare_transfers);

        m_entries.reserve(index.groups.size() + m_changed.size());
        // Merges two lists in the same order, the untouched groups and the remade transfers. The
        // entries point into m_changed, so it must not grow or be reordered from here on.
        auto changed = m_changed.begin();
        for (std::uint32_t g = 0; g < index.groups.size(); ++g) {
            if (affected.contains(g)) continue;
            const auto& group = index.groups[g];
            for (; changed != m_changed.end() &&
                   transfer_before(changed->attempts.front().run->startedAt, changed->key, group.start, group.key);
                 ++changed)
                m_entries.push_back({nullptr, &*changed});
            m_entries.push_back({&group, nullptr});
        }
        // The remade transfers older than the last untouched group, or all of them when no such
        // group exists.
        for (; changed != m_changed.end(); ++changed) m_entries.push_back({nullptr, &*changed});
    }

    const std::vector<Entry>& entries() const { return m_entries; }

    // The transfer in full, for transfer_state and the detail.
    Transfer transfer(const Entry& entry) const
    {
        if (entry.changed) return *entry.changed;
        return stored_transfer(*entry.group, m_index, m_runs);
    }

private:
    const TransferIndex& m_index;
    const RunList& m_runs;
    std::vector<Transfer> m_changed;
    std::vector<Entry> m_entries;
};

} // namespace

std::string day_key(std::uint64_t started_at, std::int32_t tz_offset)
{
    return civil_date(day_number(started_at, tz_offset));
}

// Gives a running attempt the shape of a stored run so that the same grouping and summaries serve
// both. The outcome is "ok" whatever its items say; the running flag beside it in TransferAttempt
// tells it from a finished run.
records::Run run_of_live(const records::Live& live, std::uint64_t now)
{
    records::Run run;
    run.id = live.id;
    run.startedAt = live.startedAt;
    // Never before the start, even when the clock was set back since.
    run.finishedAt = std::max(now, live.startedAt);
    run.outcome = "ok";
    run.device.model = live.target.model;
    run.placeholders = live.placeholders;
    run.items = live.items;
    run.source = live.source;
    if (!live.target.label.empty()) run.deviceLabel = live.target.label;
    run.kind = "run";
    // device_key takes this before model and name, so the device name left unset above does not
    // affect the grouping.
    run.phoneKey = live.udidHash;
    return run;
}

// Both transfers need at least one attempt, already sorted, because the first one is read as the
// earliest.
bool compare_transfers(const Transfer& a, const Transfer& b)
{
    auto a_start = a.attempts.front().run->startedAt;
    auto b_start = b.attempts.front().run->startedAt;
    if (a_start != b_start) return a_start > b_start;
    return a.key > b.key;
}

namespace {

// Groups any list of runs without an index. The transfers point at the runs in both lists, so
// these have to outlive the result.
template <class Stored>
std::vector<Transfer> collect_transfers_of(const Stored& stored, const std::vector<records::Run>& running,
                                           std::int32_t tz_offset)
{
    std::set<Uuid> live_ids;
    for (const auto& run : running) live_ids.insert(run.id);
    std::vector<Transfer> transfers;
    std::map<std::string, std::size_t> index;
    auto add = [&](const records::Run& run, bool is_running) {
        std::string day = day_key(run.startedAt, tz_offset);
        std::string key = day + "|" + device_key(run);
        // Maps a key to a position, not a pointer, because the vector may move its transfers as it
        // grows.
        auto [at, inserted] = index.try_emplace(key, transfers.size());
        if (inserted) transfers.push_back(Transfer{key, day, {}});
        transfers[at->second].attempts.push_back({&run, is_running});
    };
    for (const auto& run : stored)
        if (!live_ids.contains(run.id)) add(run, false);
    for (const auto& run : running) add(run, true);
    for (auto& transfer : transfers) {
        std::stable_sort(transfer.attempts.begin(), transfer.attempts.end(),
                         [](const TransferAttempt& a, const TransferAttempt& b) {
                             if (a.run->startedAt != b.run->startedAt) return a.run->startedAt < b.run->startedAt;
                             return a.run->id < b.run->id;
                         });
    }
    std::stable_sort(transfers.begin(), transfers.end(), compare_transfers);
    return transfers;
}

} // namespace

std::vector<Transfer> collect_transfers(const std::vector<records::Run>& stored, const std::vector<records::Run>& running,
                                        std::int32_t tz_offset)
{
    return collect_transfers_of(stored, running, tz_offset);
}

std::vector<Transfer> collect_transfers(const RunList& stored, const std::vector<records::Run>& running,
                                        std::int32_t tz_offset)
{
    // The loop below takes every run whole, so they are all read beforehand.
    stored.build_all();
    return collect_transfers_of(stored, running, tz_offset);
}

// Each word has to occur somewhere in the search text, in any order and also inside longer words.
// When a word is missing, a matching model of the target or source device, or the account
// fingerprint, is enough. Without search text everything matches, and the models and the
// fingerprint are not looked at.
bool matches_transfer_query(const records::TransferQuery& query, const Summary& summary)
{
    std::string text = query_words_text(query.q);
    if (text.empty()) return true;
    auto words = split_unicode_space(text);
    if (std::all_of(words.begin(), words.end(),
                    [&](const std::string& w) { return summary.search.find(w) != std::string::npos; }))
        return true;
    const auto& models = query.models;
    const auto& s = summary.summary;
    if (std::find(models.begin(), models.end(), s.target.model) != models.end()) return true;
    if (s.source && std::find(models.begin(), models.end(), s.source->model) != models.end()) return true;
    if (query.accountFp && std::find(summary.fingerprints.begin(), summary.fingerprints.end(), *query.accountFp) !=
                               summary.fingerprints.end())
        return true;
    return false;
}

std::expected<Calendar, CommandError> history_calendar(AppHandle& app, HistoryControl& control, std::string_view month,
                                                       std::int32_t tz_offset)
{
    // Copied before the cache is locked, so the two locks are never held together here. An attempt
    // that finishes in between may be in both places, and TransferList then shows the running one.
    auto snapshot = snapshot_live(control);
    return with_runs(app, control, [&](RunsCache& cache) {
        Calendar days;
        const Numbers no_numbers;
        TransferList transfers(transfer_index(cache, tz_offset), cache, snapshot.running);
        for (const auto& entry : transfers.entries()) {
            // Compared as the beginning of the day's text: "2024-05" takes "2024-05-31", and an
            // empty month takes every day.
            if (!entry.day().starts_with(month)) continue;
            auto summary = transfer_state(transfers.transfer(entry), no_numbers);
            auto& day = days[std::string(entry.day())];
            // first counts the day's transfers, second those whose summary reports a problem. Days
            // without transfers have no entry.
            ++day.first;
            if (summary.summary.problem) ++day.second;
        }
        return days;
    });
}

std::expected<records::TransfersPage, CommandError> history_transfers(AppHandle& app, HistoryControl& control,
                                                                      const records::TransferQuery& query)
{
    auto snapshot = snapshot_live(control);
    auto numbers = load_numbers(app, control);
    return with_runs(app, control, [&](RunsCache& cache) {
        records::TransfersPage page;
        TransferList transfers(transfer_index(cache, query.tzOffset), cache, snapshot.running);
        // Without search words every transfer in the day range matches, so only the page's
        // transfers need their summaries.
        // A search keeps the summaries it made, one per match.
        bool searching = !query_words_text(query.q).empty();
        // A search reads every transfer's runs: they are read whole on all cores at once, and kept.
        if (searching) cache.runs.build_all();
        std::vector<const TransferList::Entry*> filtered;
        std::vector<records::TransferSummary> summaries;
        for (const auto& entry : transfers.entries()) {
            // Both ends are included. Comparing as text works because month and day are padded
            // with zeros: "2024-02-09" comes before "2024-02-10".
            if (query.from && entry.day() < *query.from) continue;
            if (query.to && entry.day() > *query.to) continue;
            if (!searching) {
                filtered.push_back(&entry);
                continue;
            }
            auto summary = transfer_state(transfers.transfer(entry), numbers);
            if (matches_transfer_query(query, summary)) {
                filtered.push_back(&entry);
                // Added together with the entry, so while searching summaries[i] belongs to
                // filtered[i]; the page loop below relies on it.
                summaries.push_back(std::move(summary.summary));
            }
        }
        std::size_t total = filtered.size();
        // A page holds 1 to 100 transfers: a limit of 0 becomes 1 and 500 becomes 100.
        std::size_t limit = query.limit == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(query.limit, 100));
        std::size_t start = 0;
        if (query.before) {
            // The page begins right after the transfer with this key. When the key is not in the
            // filtered list, start stays at the end and the page is empty rather than starting
            // over from the newest.
            start = total;
            for (std::size_t i = 0; i < total; ++i) {
                if (filtered[i]->key() == *query.before) {
                    start = i + 1;
                    break;
                }
            }
        }
        std::size_t end = std::min(total, start + limit);
        for (std::size_t i = start; i < end; ++i) page.days[std::string(filtered[i]->day())] = 0;
        // The transfers are in day order, so each day of the page is counted next to its own.
        if (start < end) {
            // The counts cover whole days, also the part outside the page. With days A, A, B, B, B
            // and a page of positions 1 and 2, from goes back to 0 and to goes on to 5, giving A 2
            // and B 3.
            std::size_t from = start;
            while (from > 0 && filtered[from - 1]->day() == filtered[start]->day()) --from;
            std::size_t to = end;
            while (to < total && filtered[to]->day() == filtered[end - 1]->day()) ++to;
            for (std::size_t i = from; i < to; ++i) ++page.days[std::string(filtered[i]->day())];
        }
        for (std::size_t i = start; i < end; ++i) {
            if (searching)
                page.transfers.push_back(std::move(summaries[i]));
            else
                page.transfers.push_back(transfer_state(transfers.transfer(*filtered[i]), numbers).summary);
        }
        // Set only when more follows. A later query passes it as before; the first condition keeps
        // back() off an empty page.
        if (start < end && end < total) page.next = page.transfers.back().key;
        page.total = total;
        page.unreadable = cache.unreadable;
        // Taken before the filters, so an empty journal can be told from a search or a range
        // without matches.
        page.any = !transfers.entries().empty();
        return page;
    });
}

// The offset has to be the one the key was made with, since the day inside the key depends on it;
// with another the transfer may not be found.
std::expected<records::TransferDetail, CommandError> history_transfer(AppHandle& app, HistoryControl& control,
                                                                      std::string_view key, std::int32_t tz_offset)
{
    auto snapshot = snapshot_live(control);
    auto numbers = load_numbers(app, control);
    auto found = with_runs(app, control, [&](RunsCache& cache) -> std::optional<records::TransferDetail> {
        TransferList transfers(transfer_index(cache, tz_offset), cache, snapshot.running);
        const auto& entries = transfers.entries();
        auto entry = std::find_if(entries.begin(), entries.end(), [&](const TransferList::Entry& e) { return e.key() == key; });
        // An unknown key is a successful query with no result, kept apart from a failed load so
        // that each gets its own error below.
        if (entry == entries.end()) return std::nullopt;
        auto transfer = transfers.transfer(*entry);
        records::TransferDetail detail;
        for (const auto& app_entry : transfer_apps(transfer))
            detail.apps.push_back({app_entry.bundleId, app_entry.status, app_entry.attempt});
        detail.summary = transfer_state(transfer, numbers).summary;
        // Filled in while the cache is locked, because the attempts point into the cached runs and
        // into the snapshot.
        for (const auto& attempt : transfer.attempts) detail.attempts.push_back({*attempt.run, attempt.running});
        return detail;
    });
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(CommandError::make("history", "Перенос не найден."));
    return std::move(**found);
}

std::optional<std::string> history_account_fp(service::ServiceClient& service, std::string_view hash)
{
    return service.account_fingerprint(hash);
}

} // namespace quindal::history
