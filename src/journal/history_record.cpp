/*
 * Turns attempts into journal runs by two routes. A reported run is cleaned and validated by
 * rebuild_run, merged by build_run with the live record of the same id if there is one, and
 * appended. An attempt nobody reported, either left over on disk or still in the live map, is
 * first closed into a stopped run by close_attempt and then takes the same build_run merge. On
 * both routes a failed append returns before that attempt's live file is removed, so the file can
 * still be turned into a run later. The live map in the control object is shared state, locked
 * just long enough to copy, look up or erase.
 */
#include <algorithm>
#include <system_error>

#include "catalog/icons.hpp"
#include "common/apple_id.hpp"
#include "common/text.hpp"
#include "journal/history.hpp"
#include "journal/history_check.hpp"
#include "platform/files.hpp"
#include "update/app_update_version.hpp"

namespace quindal::history {
namespace {

// Keeps the order in which accounts first appear and skips items without one.
std::vector<std::string> distinct_accounts(const std::vector<records::Item>& items)
{
    std::vector<std::string> out;
    for (const auto& item : items)
        if (item.account && std::find(out.begin(), out.end(), *item.account) == out.end()) out.push_back(*item.account);
    return out;
}

bool has_step(const records::Item& item, std::string_view name, bool ok)
{
    return std::any_of(item.steps.begin(), item.steps.end(),
                       [&](const records::Step& s) { return s.step == name && s.ok == ok; });
}

void add_stopped_step(records::Item& item, std::string_view name, std::uint64_t at)
{
    // An item holds at most eight steps as far as this helper is concerned; at the limit the stop
    // leaves no step of its own.
    if (item.steps.size() >= 8) return;
    std::uint64_t latest = at;
    // The added step never predates one already there: with `at` 1000 and existing steps at 900
    // and 1200, it is stamped 1200.
    for (const auto& step : item.steps) latest = std::max(latest, step.at);
    item.steps.push_back(records::Step{std::string(name), latest, false, true});
}

void fill_error_code(records::Item& item, const records::Stop& stop)
{
    // A cancelled item takes the stop's code even over its own, while any other item keeps a code
    // it already has. So an item closed as "not_confirmed" stays that way.
    if (!item.errorCode || item.status == "cancelled") item.errorCode = stop.code;
}

// Besides returning the item, adds its masked account to `accounts` if it is not there yet, so the
// caller's list grows across items without duplicates.
records::Item journal_item_from_input(AppHandle& app, const records::ItemInput& input,
                                      std::vector<std::string>& accounts,
                                      const std::map<std::string, std::string>& icons,
                                      std::string_view device_name)
{
    records::Item item;
    item.bundleId = input.bundleId;
    item.status = input.status;
    item.fromFile = input.fromFile;
    item.name = clip_trimmed(input.name, 120);
    // Blank only once its control characters are gone: "\u0001 \u0001" leaves one space.
    if (trim_unicode_space(item.name).empty()) item.name = clip_trimmed(input.bundleId, 120);
    // An id that fails the check is dropped silently and the item is kept without it.
    if (input.appStoreId && is_app_store_id(*input.appStoreId)) item.appStoreId = input.appStoreId;
    item.version = clip_trimmed(input.version, 100);
    if (input.reason) {
        // Scrubbing can leave nothing; the reason then stays unset instead of becoming an empty
        // string.
        std::string reason = scrub_text(*input.reason, device_name);
        if (!reason.empty()) item.reason = std::move(reason);
    }
    if (input.account) {
        item.account = mask_text(*input.account);
        if (item.account && std::find(accounts.begin(), accounts.end(), *item.account) == accounts.end())
            accounts.push_back(*item.account);
    }
    if (auto icon = icons.find(input.bundleId); icon != icons.end()) item.icon = catalog::store_icon_data_url(app, icon->second);
    // Only codes known to is_stop_detail get through; an unknown one leaves the item without an
    // error code.
    if (input.code && is_stop_detail(*input.code)) item.errorCode = input.code;
    return item;
}

} // namespace

// Builds a run from the reported input field by field, clipping and filtering on the way, and
// validates the result as a whole at the end. Nothing is stored here.
std::expected<records::Run, CommandError> rebuild_run(AppHandle& app, const records::RunInput& input,
                                                      const std::map<std::string, std::string>& icons)
{
    records::Run run;
    run.id = input.id;
    run.startedAt = input.startedAt;
    run.finishedAt = input.finishedAt;
    run.outcome = input.outcome;
    run.placeholders = input.placeholders;
    // The device fields are set before the items because each item's reason is scrubbed with
    // run.device.name.
    run.device.model = clip_trimmed(input.device.model, 40);
    run.device.name = clip_trimmed(input.device.name, 80);
    run.device.ios = clip_trimmed(input.device.ios, 20);
    for (const auto* item : accept_item_inputs(input.items)) {
        // Items past the 500th accepted one are left out; the run itself is still recorded.
        if (run.items.size() == 500) break;
        run.items.push_back(journal_item_from_input(app, *item, run.accounts, icons, run.device.name));
    }
    if (input.reasonCode && is_stop_detail(*input.reasonCode)) run.reasonCode = input.reasonCode;
    if (input.reason) {
        std::string reason = scrub_text(*input.reason, input.device.name);
        if (!reason.empty()) run.reason = std::move(reason);
    }
    if (input.stop) run.stop = normalize_stop(*input.stop, std::nullopt);
    if (auto valid = validate_run(run); !valid) return std::unexpected(valid.error());
    return run;
}

// Merges what the live record knows into a run with the same items. The run decides which items
// exist and their status, name and reason; the live record supplies steps, store data and sizes.
// Items are matched by bundleId, and one without a live counterpart stays as it was.
records::Run build_run(records::Run run, const records::Live& live)
{
    auto live_item_of = [&](const records::Item& item) -> const records::Item* {
        auto found = std::find_if(live.items.begin(), live.items.end(),
                                  [&](const records::Item& l) { return l.bundleId == item.bundleId; });
        return found == live.items.end() ? nullptr : &*found;
    };
    std::string_view device_name = trim_unicode_space(run.device.name);
    for (auto& item : run.items) {
        const records::Item* from = live_item_of(item);
        if (from == nullptr) continue;
        item.from = from->from;
        item.size = from->size;
        item.sha256 = from->sha256;
        item.buy = from->buy;
        item.use = from->use;
        item.steps = from->steps;
        item.store = from->store;
        item.storeIn = from->storeIn;
        item.storefront = from->storefront;
        item.versionFrom = from->versionFrom;
        item.latestCode = from->latestCode;
        item.detail = from->detail;
        // Names shorter than two characters are not replaced: a phone called "a" would otherwise
        // turn every "a" in the detail into "iPhone". An empty name, as in runs from
        // close_attempt, also skips this.
        if (item.detail && utf8_length(device_name) >= 2) item.detail = replace_all(*item.detail, device_name, "iPhone");
        // The run's own error code wins; the live one only fills a gap. The version below works
        // the same way, whereas an account from `buy` replaces the run's.
        if (!item.errorCode) item.errorCode = from->errorCode;
        if (from->buy) item.account = from->buy->mask;
        if (item.version.empty()) item.version = from->version;
    }

    // The live record's stop takes precedence over the reported one. A reported stop gets its
    // missing phase from the live items and its missing time from the end of the run. `reference`
    // is the time given to steps added below; with no stop at all, none are added.
    std::optional<records::Stop> stop;
    std::uint64_t reference = 0;
    if (live.stop) {
        stop = live.stop;
        reference = stop->at ? *stop->at : now_ms();
    } else if (run.stop) {
        stop = run.stop;
        if (!stop->phase) stop->phase = attempt_stage(live.items);
        if (!stop->at) stop->at = run.finishedAt;
        reference = *stop->at;
    }

    if (stop) {
        for (auto& item : run.items) {
            const records::Item* from = live_item_of(item);
            if (from == nullptr) continue;
            // The live status is tested, not the run's, because the run's items may already be
            // closed: a download under way is "cancelled" in the run by now, and only the live
            // record still shows where it stood.
            if (from->status == "downloading") {
                // The file had already been obtained, so the stop did not interrupt a download and
                // no failed one is added.
                if (has_step(item, "file", true) || has_step(item, "download", true) ||
                    has_step(item, "download_pinned", true))
                    continue;
                // A "download" that already failed means the stop hit the "download_pinned"
                // attempt after it. With no failed "download" the stop is put on "download"
                // itself; if the chosen step has already failed, nothing is added.
                std::string_view name = has_step(item, "download", false) ? "download_pinned" : "download";
                if (has_step(item, name, false)) continue;
                add_stopped_step(item, name, reference);
                fill_error_code(item, *stop);
            } else if (from->status == "installing") {
                if (has_step(item, "install", true) || has_step(item, "install", false)) continue;
                add_stopped_step(item, "install", reference);
                fill_error_code(item, *stop);
            } else if (from->status == "pending") {
                // A pending item with no steps had not been started, so it gets no error code from
                // the stop.
                if (!item.steps.empty()) fill_error_code(item, *stop);
            }
        }
    }
    run.stop = std::move(stop);
    // Collected again because the merge above may have replaced item accounts with the mask from
    // `buy`.
    run.accounts = distinct_accounts(run.items);

    run.kind = "run";
    run.stage.reset();
    run.reasonCode.reset();
    run.reason.reset();
    if (!live.target.label.empty())
        run.deviceLabel = live.target.label;
    else
        run.deviceLabel.reset();
    run.phoneKey = live.udidHash;
    run.source = live.source;
    run.appVersion = std::string(app_update::PACKAGE_VERSION);
    // One above the live record's revision: a live record at 4 gives a run at 5.
    run.rev = live.rev + 1;
    run.loginTrail = live.loginTrail;
    return run;
}

// Records a reported run. Without a live attempt of that id the rebuilt run is appended as it is;
// with one, the attempt is merged in and then retired.
Outcome history_record(AppHandle& app, HistoryControl& control, const records::RunInput& input,
                       const std::map<std::string, std::string>& icons)
{
    auto run = rebuild_run(app, input, icons);
    if (!run) return std::unexpected(run.error());
    // A copy is taken so that the map is unlocked again before the merge and the append.
    std::optional<records::Live> live;
    {
        auto attempts = control.live_map.lock();
        if (auto found = attempts->find(run->id); found != attempts->end()) live = found->second.live;
    }
    if (live) *run = build_run(std::move(*run), *live);
    // Saved now, since the run is moved into append_run.
    Uuid id = run->id;
    if (auto appended = append_run(app, control, std::move(*run)); !appended) return appended;
    if (live) {
        // Reached only after a successful append. The entry leaves the map before its file is
        // removed, so status changes no longer find an attempt whose file they would write.
        control.live_map.lock()->erase(id);
        remove_live(app, id);
        control.wake.notify();
    }
    return {};
}

// ---- recovery ------------------------------------------------------------------------------------

records::Item close_live_item(records::Item item, std::string_view unconfirmed_reason)
{
    // Unfinished work that had not reached the phone is cancelled. An interrupted install may or
    // may not have completed, so it is failed as "not_confirmed" with the given reason. Other
    // statuses pass through unchanged.
    if (item.status == "downloading" || item.status == "pending") {
        item.status = "cancelled";
    } else if (item.status == "installing") {
        item.status = "failed";
        item.errorCode = "not_confirmed";
        item.reason = std::string(unconfirmed_reason);
    }
    return item;
}

Outcome append_closed_attempt(AppHandle& app, HistoryControl& control, records::Run run)
{
    return append_run(app, control, std::move(run));
}

// Returns true once this process holds the journal's file lock. The lock is kept in the control
// object, so later calls succeed without acquiring it again; a failed try stores nothing and can
// be repeated.
bool hold_journal_lock(AppHandle& app, HistoryControl& control)
{
    auto held = control.journal_lock.lock();
    if (*held) return true;
    auto dir = history_dir(app);
    if (!dir) return false;
    auto lock = platform::FileLock::try_acquire(*dir / "journal.lock");
    if (!lock) return false;
    *held = std::move(*lock);
    return true;
}

namespace {

// The attempt as a stopped run ending at `closed_at`; an attempt without a stop of its own gets
// one with `code`.
records::Run close_attempt(const records::Live& live, std::uint64_t closed_at, std::string_view code,
                           std::string_view unconfirmed_reason)
{
    records::Run run;
    run.id = live.id;
    run.startedAt = live.startedAt;
    run.finishedAt = closed_at;
    run.outcome = "stopped";
    run.device.model = live.target.model;
    run.placeholders = live.placeholders;
    for (const auto& item : live.items) run.items.push_back(close_live_item(item, unconfirmed_reason));

    records::Live copy = live;
    // Only the copy gets the stop. Its time is `closed_at`, so steps added by build_run are
    // stamped with the closing time, not the current one. The phase comes from the live items,
    // whose statuses are still the unclosed ones.
    if (!copy.stop) copy.stop = records::Stop{std::string(code), std::nullopt, attempt_stage(live.items), closed_at};
    return build_run(std::move(run), copy);
}

// A leftover attempt ends with its last recorded activity.
records::Run close_stale_attempt(const records::Live& live)
{
    // Takes the latest of the start, all step times and the stop. Started at 100, steps at 140 and
    // 220, stop at 200: the run ends at 220.
    std::uint64_t closed_at = live.startedAt;
    for (const auto& item : live.items)
        for (const auto& step : item.steps) closed_at = std::max(closed_at, step.at);
    if (live.stop && live.stop->at) closed_at = std::max(closed_at, *live.stop->at);
    return close_attempt(live, closed_at, "app_closed", closed_during_install);
}

} // namespace

Outcome close_stale_attempts(AppHandle& app, HistoryControl& control,
                             const std::function<void(const Uuid&)>& before_closing)
{
    // Without the journal's lock another copy of the program owns these files: skip, and let a
    // later pass try again.
    if (!hold_journal_lock(app, control)) return {};
    // Set after the file lock is held, so a pass that could not get the lock does not use up the
    // single recovery.
    if (control.recovery_done.exchange(true)) return {};
    auto dir = live_dir(app);
    if (!dir) return std::unexpected(dir.error());

    std::error_code error;
    std::filesystem::directory_iterator entries(*dir, error);
    if (error) return std::unexpected(CommandError::make("history", "Не удалось прочитать историю."));
    // The paths are gathered first because the loop below removes files, and changing a directory
    // while iterating over it gives unspecified results.
    std::vector<std::filesystem::path> paths;
    for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
        if (error) break;
        paths.push_back(entries->path());
    }
    for (const auto& path : paths) {
        std::error_code ignored;
        if (path.extension() != ".json") {
            std::filesystem::remove(path, ignored);
            continue;
        }
        auto text = platform::read_file(path);
        // A file that cannot be read stays in place, unlike one that reads but does not parse,
        // which is removed.
        if (!text) continue;
        auto live = records::Live::deserialize(*text);
        if (!live) {
            std::filesystem::remove(path, ignored);
            continue;
        }
        // Runs before the live map is checked, so the callback also sees ids that are then skipped
        // as running.
        if (before_closing) before_closing(live->id);
        // Looked up now, not from a list taken before the walk: an attempt begun meanwhile is
        // running here and its file is not a leftover.
        if (control.live_map.lock()->contains(live->id)) continue;
        auto run = close_stale_attempt(*live);
        // A run that fails validation is not appended, yet its file still goes. A failed append
        // returns at once, leaving this file and those not yet visited.
        if (validate_run(run)) {
            if (auto appended = append_closed_attempt(app, control, std::move(run)); !appended) return appended;
        }
        std::filesystem::remove(path, ignored);
    }
    return {};
}

// Closes every attempt in the live map as a stopped run with one shared end time. An attempt
// without a stop of its own gets the code "crashed".
Outcome close_running_attempts(AppHandle& app, HistoryControl& control)
{
    std::vector<records::Live> closing;
    {
        auto attempts = control.live_map.lock();
        for (const auto& [id, attempt] : *attempts) closing.push_back(attempt.live);
        // Out of the map, nothing writes their files any more: the flows' status changes find none.
        attempts->clear();
    }
    if (closing.empty()) return {};
    const std::uint64_t at = now_ms();
    for (const auto& live : closing) {
        auto run = close_attempt(live, at, "crashed", window_reloaded_during_install);
        if (validate_run(run)) {
            // A failed append keeps the file, so the next start still turns it into a run.
            if (auto appended = append_closed_attempt(app, control, std::move(run)); !appended) return appended;
        }
        remove_live(app, live.id);
    }
    control.wake.notify();
    return {};
}

} // namespace quindal::history
