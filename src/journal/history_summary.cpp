/*
 * Folds the attempts of one transfer into a status per app, then into the summary and search text
 * of the whole transfer. transfer_apps walks the attempts in their stored order, collects what
 * each open (not blocked) attempt says of an app and lets one record decide. transfer_state calls
 * it once and takes counts, current app and preview from the result, while state, times, target
 * and login come from the attempts themselves. The position of an attempt matters, since the last
 * suitable one is the one consulted. Entries point into the runs, which must outlive them.
 */
#include "journal/history_summary.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/apple_id.hpp"

namespace quindal::history {
namespace {

// Narrows an item's status to the set the counts know. "account_skipped" becomes "cancelled", not
// "skipped", so it does not help a transfer to "ok"; a status not listed here reads as "failed".
std::string app_status(std::string_view item_status)
{
    if (item_status == "installed" || item_status == "skipped" || item_status == "pending")
        return std::string(item_status);
    if (item_status == "cancelled" || item_status == "account_skipped") return "cancelled";
    if (item_status == "installing" || item_status == "downloading") return "installing";
    return "failed";
}

// A run without a kind counts as open. The run pointer is followed unchecked, so it must be set.
bool is_blocked(const TransferAttempt& attempt)
{
    return attempt.run->kind && *attempt.run->kind == "blocked";
}

// Failures rank first, then installed, skipped and installing, and last the apps that are none,
// pending or cancelled.
int status_rank(std::string_view status)
{
    if (status == "failed") return 0;
    if (status == "none" || status == "pending" || status == "cancelled") return 2;
    return 1;
}

struct StatusRecord {
    std::string status;
    std::uint64_t attempt;
    bool running;
};

} // namespace

// Apps of equal rank compare as neither less, so a caller that wants them kept in order needs a
// stable sort.
bool item_status_less(const AppEntry& a, const AppEntry& b)
{
    return status_rank(a.status) < status_rank(b.status);
}

// Apps come out in the order they are first met, blocked attempts included, so an app that was
// only ever blocked still has an entry.
std::vector<AppEntry> transfer_apps(const Transfer& transfer)
{
    struct App {
        std::string bundleId;
        std::vector<StatusRecord> records;
        // The item of the last open attempt that has the app. With blocked attempts only, the
        // first of them stays.
        const records::Item* latest = nullptr;
        std::uint64_t latest_attempt = 0;
    };
    std::vector<App> apps;
    // The keys view the runs' own strings. Views of App::bundleId would dangle when the vector
    // grows and moves its short strings.
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::uint64_t k = 0; k < transfer.attempts.size(); ++k) {
        const auto& attempt = transfer.attempts[k];
        bool blocked = is_blocked(attempt);
        for (const auto& item : attempt.run->items) {
            // apps.size() is the position the new app takes if the push below happens; for a known
            // app it is ignored.
            auto [at, inserted] = index.try_emplace(item.bundleId, apps.size());
            if (inserted) apps.push_back(App{item.bundleId, {}, nullptr, 0});
            App& app = apps[at->second];
            if (!blocked) {
                app.records.push_back({app_status(item.status), k, attempt.running});
                app.latest = &item;
                app.latest_attempt = k;
            } else if (app.latest == nullptr) {
                app.latest = &item;
                app.latest_attempt = k;
            }
        }
    }
    std::vector<AppEntry> out;
    out.reserve(apps.size());
    for (auto& app : apps) {
        // "none" stays when no open attempt had the app. The item remains the latest one even if
        // an older attempt decides the status: installed in attempt 0 and failed in attempt 1
        // gives "installed", attempt 0, with the item of attempt 1.
        AppEntry entry{app.bundleId, "none", app.latest_attempt, app.latest};
        const auto& records = app.records;
        auto last_where = [&](auto predicate) -> const StatusRecord* {
            for (auto r = records.rbegin(); r != records.rend(); ++r)
                if (predicate(*r)) return &*r;
            return nullptr;
        };
        // One success settles the app, whatever later attempts say.
        const StatusRecord* chosen = last_where([](const StatusRecord& r) { return r.status == "installed"; });
        if (!chosen && !records.empty()) {
            // Work under way hides an older failure: failed in attempt 0 and pending in a running
            // attempt 1 gives "pending".
            const auto& last = records.back();
            if (last.running && (last.status == "installing" || last.status == "pending")) chosen = &last;
        }
        // A failure or skip outweighs a later cancel: failed, then cancelled, gives "failed" with
        // attempt 0.
        if (!chosen)
            chosen = last_where([](const StatusRecord& r) { return r.status == "failed" || r.status == "skipped"; });
        if (!chosen && !records.empty()) chosen = &records.back();
        if (chosen) {
            entry.status = chosen->status;
            entry.attempt = chosen->attempt;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

Summary transfer_state(const Transfer& transfer, const Numbers& numbers)
{
    Summary result;
    auto& s = result.summary;
    const auto& all = transfer.attempts;
    auto apps = transfer_apps(transfer);

    s.key = transfer.key;
    s.day = transfer.day;
    s.counts.all = apps.size();
    for (const auto& app : apps) {
        auto& c = s.counts;
        if (app.status == "installed") ++c.installed;
        else if (app.status == "skipped") ++c.skipped;
        else if (app.status == "failed") ++c.failed;
        else if (app.status == "cancelled") ++c.cancelled;
        else if (app.status == "pending") ++c.pending;
        else if (app.status == "installing") ++c.installing;
        else ++c.none;
        // The item is set for every app, because the pass that creates an app also stores its
        // item. A missing or unlisted origin counts as src.
        const auto& from = app.item->from;
        if (from && *from == "stub") ++s.from.stub;
        else if (from && *from == "lib") ++s.from.lib;
        else ++s.from.src;
    }

    const TransferAttempt* last_open = nullptr;
    const TransferAttempt* last_blocked = nullptr;
    bool any_running = false;
    std::size_t open_count = 0;
    for (const auto& attempt : all) {
        if (is_blocked(attempt)) {
            last_blocked = &attempt;
        } else {
            last_open = &attempt;
            ++open_count;
            any_running = any_running || attempt.running;
        }
    }

    const auto& c = s.counts;
    // The order of the tests matters. Apps that were only blocked count in c.all but not as done,
    // so they keep the state from "ok", and the open_count test must precede the use of last_open,
    // which is null when it is zero.
    if (any_running) s.state = "live";
    else if (c.all > 0 && c.installed + c.skipped == c.all) s.state = "ok";
    else if (open_count == 0) s.state = "none";
    else if (last_open->run->outcome == "stopped") s.state = "stopped";
    else if (c.installed > 0) s.state = "warn";
    else s.state = "bad";
    // Even a good or live transfer has a problem if an attempt was blocked: 3 attempts with 2 open
    // give 2 < 3, so true.
    s.problem = (s.state == "ok" || s.state == "live") ? open_count < all.size() : true;

    s.startedAt = UINT64_MAX;
    std::uint64_t finished = 0;
    for (const auto& attempt : all) {
        s.startedAt = std::min(s.startedAt, attempt.run->startedAt);
        finished = std::max(finished, attempt.run->finishedAt);
        // Of several numbered runs the highest number stands for the transfer: 7 and 9 give 9.
        if (auto n = numbers.find(attempt.run->id); n != numbers.end())
            s.number = s.number ? std::max(*s.number, n->second) : n->second;
    }
    if (all.empty()) s.startedAt = 0;
    if (s.state != "live") s.finishedAt = finished;
    s.attempts = all.size();

    if (!all.empty()) {
        const auto& last_run = *all.back().run;
        s.target.model = last_run.device.model;
        s.target.label = last_run.deviceLabel.value_or("");
    }
    // The newest attempt that names a source supplies it, even when later ones have none.
    for (auto a = all.rbegin(); a != all.rend(); ++a) {
        if (a->run->source) {
            s.source = a->run->source;
            break;
        }
    }
    if (last_blocked) {
        s.blockedStage = last_blocked->run->stage;
        s.blockedReason = last_blocked->run->reason;
    }
    if (last_open && last_open->run->stop) s.stopCode = last_open->run->stop->code;

    // Blocked attempts are used for the login only when there is no open one.
    const TransferAttempt* login_from = last_open ? last_open : (all.empty() ? nullptr : &all.back());
    if (login_from) {
        struct Count {
            const records::Account* account;
            std::size_t count;
            std::size_t first_seen;
        };
        // One entry per mask, in the order first met. For masks A, B, B, A both reach 2 and B is
        // taken.
        std::vector<Count> counts;
        for (const auto& item : login_from->run->items) {
            if (!item.use) continue;
            auto found = std::find_if(counts.begin(), counts.end(),
                                      [&](const Count& k) { return k.account->mask == item.use->mask; });
            if (found == counts.end())
                counts.push_back({&*item.use, 1, counts.size()});
            else
                ++found->count;
        }
        const Count* best = nullptr;
        for (const auto& k : counts)
            if (!best || k.count >= best->count) best = &k; // on a tie the mask met later wins
        if (best)
            s.login = *best->account;
        else if (!login_from->run->accounts.empty())
            s.login = records::Account{login_from->run->accounts.front(), std::nullopt};
    }

    for (const auto& app : apps) {
        if (app.status == "installing") {
            s.current = app.item->name;
            break;
        }
    }

    std::vector<const AppEntry*> ordered;
    for (const auto& app : apps) ordered.push_back(&app);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const AppEntry* a, const AppEntry* b) { return item_status_less(*a, *b); });
    // At most five apps, failures first. An app being installed shows as "pending" here although
    // it ranks with the done ones.
    for (std::size_t i = 0; i < ordered.size() && i < 5; ++i) {
        const auto& app = *ordered[i];
        std::string status = app.status == "failed"                                ? "failed"
                             : (app.status == "installed" || app.status == "skipped") ? "done"
                                                                                       : "pending";
        s.preview.push_back({app.bundleId, app.item->name, app.item->icon, std::move(status)});
    }

    std::string search = s.target.model + " " + s.target.label;
    if (s.number) search += " " + std::to_string(*s.number);
    if (s.source) search += " " + s.source->model + " " + s.source->label;
    for (const auto& attempt : all) {
        for (const auto& item : attempt.run->items) search += " " + item.name;
        for (const auto& item : attempt.run->items)
            if (item.account) search += " " + *item.account;
        for (const auto& item : attempt.run->items)
            if (item.use) search += " " + item.use->mask;
    }
    result.search = unicode_lower(search);

    // Fingerprints are gathered from every attempt and may repeat.
    for (const auto& attempt : all) {
        for (const auto& item : attempt.run->items) {
            if (item.buy && item.buy->fp) result.fingerprints.push_back(*item.buy->fp);
            if (item.use && item.use->fp) result.fingerprints.push_back(*item.use->fp);
        }
    }
    return result;
}

} // namespace quindal::history
