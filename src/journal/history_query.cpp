#include "journal/history_query.hpp"

#include <algorithm>
#include <cstdio>

#include "common/apple_id.hpp"
#include "common/text.hpp"

namespace quindal::history {
namespace {

// The proleptic Gregorian date of a day count from 1970-01-01 (Howard Hinnant's civil_from_days),
// in 64 bits: every day count a u64 start time and an i32 offset can give stays far inside.
std::string civil_date(std::int64_t days)
{
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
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

std::string device_key(const records::Run& run)
{
    if (run.phoneKey) return *run.phoneKey;
    return "m:" + run.device.model + ":" + run.device.name;
}

// The parts every query starts with: the running attempts copied out, then the cached runs.
struct Snapshot {
    std::vector<records::Run> running;
};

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
    -> std::expected<decltype(body(std::declval<const RunsCache&>())), CommandError>
{
    auto path = runs_path(app);
    if (!path) return std::unexpected(path.error());
    auto cache = control.run_cache.lock();
    if (!*cache) {
        auto loaded = read_runs(*path);
        if (!loaded) return std::unexpected(loaded.error());
        *cache = std::move(*loaded);
    }
    return body(**cache);
}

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

} // namespace

std::string day_key(std::uint64_t started_at, std::int32_t tz_offset)
{
    // 128 bits: a u64 start time less an offset of up to ±2^31 minutes overflows 64 bits.
    __int128 local = static_cast<__int128>(started_at) - static_cast<__int128>(tz_offset) * 60'000;
    __int128 day = local / 86'400'000;
    if (local % 86'400'000 < 0) --day;
    return civil_date(static_cast<std::int64_t>(day));
}

records::Run run_of_live(const records::Live& live, std::uint64_t now)
{
    records::Run run;
    run.id = live.id;
    run.startedAt = live.startedAt;
    run.finishedAt = std::max(now, live.startedAt);
    run.outcome = "ok";
    run.device.model = live.target.model;
    run.placeholders = live.placeholders;
    run.items = live.items;
    run.source = live.source;
    if (!live.target.label.empty()) run.deviceLabel = live.target.label;
    run.kind = "run";
    run.phoneKey = live.udidHash;
    return run;
}

bool compare_transfers(const Transfer& a, const Transfer& b)
{
    auto a_start = a.attempts.front().run->startedAt;
    auto b_start = b.attempts.front().run->startedAt;
    if (a_start != b_start) return a_start > b_start;
    return a.key > b.key;
}

std::vector<Transfer> collect_transfers(const std::vector<records::Run>& stored, const std::vector<records::Run>& running,
                                        std::int32_t tz_offset)
{
    std::set<Uuid> live_ids;
    for (const auto& run : running) live_ids.insert(run.id);
    std::vector<Transfer> transfers;
    std::map<std::string, std::size_t> index;
    auto add = [&](const records::Run& run, bool is_running) {
        std::string day = day_key(run.startedAt, tz_offset);
        std::string key = day + "|" + device_key(run);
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
    auto snapshot = snapshot_live(control);
    return with_runs(app, control, [&](const RunsCache& cache) {
        Calendar days;
        const Numbers no_numbers;
        for (const auto& transfer : collect_transfers(cache.runs, snapshot.running, tz_offset)) {
            if (!transfer.day.starts_with(month)) continue;
            auto summary = transfer_state(transfer, no_numbers);
            auto& day = days[transfer.day];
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
    return with_runs(app, control, [&](const RunsCache& cache) {
        records::TransfersPage page;
        auto transfers = collect_transfers(cache.runs, snapshot.running, query.tzOffset);
        // Without search words every transfer in the day range matches, so only the page's
        // transfers need their summaries.
        bool searching = !query_words_text(query.q).empty();
        std::vector<const Transfer*> filtered;
        std::vector<std::optional<records::TransferSummary>> summaries;
        for (const auto& transfer : transfers) {
            if (query.from && transfer.day < *query.from) continue;
            if (query.to && transfer.day > *query.to) continue;
            if (!searching) {
                filtered.push_back(&transfer);
                summaries.emplace_back();
                continue;
            }
            auto summary = transfer_state(transfer, numbers);
            if (matches_transfer_query(query, summary)) {
                filtered.push_back(&transfer);
                summaries.emplace_back(std::move(summary.summary));
            }
        }
        std::size_t total = filtered.size();
        std::size_t limit = query.limit == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(query.limit, 100));
        std::size_t start = 0;
        if (query.before) {
            start = total;
            for (std::size_t i = 0; i < total; ++i) {
                if (filtered[i]->key == *query.before) {
                    start = i + 1;
                    break;
                }
            }
        }
        std::size_t end = std::min(total, start + limit);
        for (std::size_t i = start; i < end; ++i) page.days[filtered[i]->day] = 0;
        for (const auto* transfer : filtered)
            if (auto day = page.days.find(transfer->day); day != page.days.end()) ++day->second;
        for (std::size_t i = start; i < end; ++i) {
            if (!summaries[i]) summaries[i] = transfer_state(*filtered[i], numbers).summary;
            page.transfers.push_back(std::move(*summaries[i]));
        }
        if (start < end && end < total) page.next = page.transfers.back().key;
        page.total = total;
        page.unreadable = cache.unreadable;
        page.any = !transfers.empty();
        return page;
    });
}

std::expected<records::TransferDetail, CommandError> history_transfer(AppHandle& app, HistoryControl& control,
                                                                      std::string_view key, std::int32_t tz_offset)
{
    auto snapshot = snapshot_live(control);
    auto numbers = load_numbers(app, control);
    auto found = with_runs(app, control, [&](const RunsCache& cache) -> std::optional<records::TransferDetail> {
        auto transfers = collect_transfers(cache.runs, snapshot.running, tz_offset);
        auto transfer = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) { return t.key == key; });
        if (transfer == transfers.end()) return std::nullopt;
        records::TransferDetail detail;
        for (const auto& app_entry : transfer_apps(*transfer))
            detail.apps.push_back({app_entry.bundleId, app_entry.status, app_entry.attempt});
        detail.summary = transfer_state(*transfer, numbers).summary;
        for (const auto& attempt : transfer->attempts) detail.attempts.push_back({*attempt.run, attempt.running});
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
