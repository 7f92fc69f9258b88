/*
 * Keeps the record of transfer attempts while they run: an attempt is checked and put into
 * control.live_map, then changed by progress reports and by item status changes.
 * history_attempt_begin has to come first, because progress for an id missing from the map is
 * dropped. Values are checked against fixed lists, clipped or cleaned on the way in. An attempt
 * that has an app is handed to write_live while the map is still locked, so its files follow the
 * order of the changes. Progress and status changes notify control.wake once the lock is released.
 */
#include <algorithm>
#include <array>

#include "common/apple_id.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "devices/accounts.hpp"
#include "journal/history.hpp"
#include "journal/history_check.hpp"

namespace quindal::history {
namespace {

// An event whose name is missing here is dropped by login_trail_filter, so a new login event has
// to be added to this list before the journal keeps it.
constexpr std::array<std::string_view, 23> login_events = {
    "retry",         "code_sent",     "code_help",      "cancelled",      "signed_in",      "email_sent",
    "email_edit",    "code_asked",    "code_wrong",     "apple_limit",    "apple_check",    "window_open",
    "prepare_wait",  "login_failed",  "wrong_account",  "prepare_ready",  "password_sent",  "password_again",
    "account_locked", "password_wrong", "prepare_failed", "keychain_failed", "apple_no_answer"};

// The statuses a progress report may set; with a status outside this list the item keeps the one
// it had.
constexpr std::array<std::string_view, 9> accepted_statuses = {
    "failed",    "pending",    "skipped",     "installed",      "cancelled",
    "installing", "downloading", "unavailable", "account_skipped"};

// Compares whole values byte for byte, so a different case or a stray space is a miss.
template <std::size_t N>
bool is_exactly_one_of(const std::array<std::string_view, N>& set, std::string_view value)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}

// Holds error codes to the form of a stop detail, so a sentence or a path passed as a code is not
// stored.
bool is_code_word(std::string_view text)
{
    return is_stop_detail(text);
}

} // namespace

// The text is lower-cased before hashing, so an identifier written "00AB" or "00ab" gives one
// hash. For a text with capitals the result therefore differs from crypto::sha256_hex of the same
// text.
std::string sha256_hex(std::string_view text)
{
    return crypto::sha256_hex(unicode_lower(text));
}

// Names the phase a stop fell in, the furthest one first: one installing item decides it, whatever
// the others do. A downloading item counts only until it has a successful file step. With one item
// downloading after an ok "file" step and another pending, the answer is "before_download".
std::string attempt_stage(const std::vector<records::Item>& items)
{
    auto installing = [](const records::Item& item) { return item.status == "installing"; };
    if (std::any_of(items.begin(), items.end(), installing)) return "installing";
    for (const auto& item : items) {
        if (item.status != "downloading") continue;
        bool has_file = std::any_of(item.steps.begin(), item.steps.end(), [](const records::Step& s) {
            return s.ok && (s.step == "file" || s.step == "download" || s.step == "download_pinned");
        });
        if (!has_file) return "downloading";
    }
    return "before_download";
}

std::vector<records::LoginEvent> login_trail_filter(const std::vector<records::LoginEvent>& trail)
{
    std::vector<records::LoginEvent> out;
    for (const auto& event : trail)
        if (is_exactly_one_of(login_events, event.e)) out.push_back(event);
    return out;
}

// Unknown events are filtered out first so that they take no places. A longer trail keeps its
// beginning and its end: of 75 known events, 0 to 9 and 25 to 74 stay and the 15 between them go.
std::vector<records::LoginEvent> trim_login_trail(const std::vector<records::LoginEvent>& trail)
{
    auto kept = login_trail_filter(trail);
    if (kept.size() <= 60) return kept;
    std::vector<records::LoginEvent> out(kept.begin(), kept.begin() + 10);
    out.insert(out.end(), kept.end() - 50, kept.end());
    return out;
}

// Keeps at most one step per name, with the latest report moved to the end.
void apply_step(records::Item& item, std::string_view name, bool ok, std::uint64_t at)
{
    // A repeated successful permission step changes nothing, so the first one keeps its time and
    // its place in the order.
    if (name == "permission" && ok &&
        std::any_of(item.steps.begin(), item.steps.end(),
                    [](const records::Step& s) { return s.step == "permission" && s.ok; }))
        return;
    std::erase_if(item.steps, [&](const records::Step& s) { return s.step == name; });
    // Checked after the old step of this name is removed: with eight steps stored, a repeat of one
    // of them still fits, while a ninth name is dropped.
    if (item.steps.size() >= 8) return;
    item.steps.push_back(records::Step{std::string(name), at, ok, false});
}

// Builds the account from a typed or already masked e-mail. Without a mask there is no account at
// all; without a usable source there is one that has a mask and no fingerprint.
std::optional<records::Account> make_accounts(service::ServiceClient& service,
                                              const std::optional<records::AccountInput>& input)
{
    if (!input || !input->email) return std::nullopt;
    std::string_view email = trim_unicode_space(*input->email);
    if (email.empty()) return std::nullopt;
    std::optional<std::string> mask;
    std::optional<std::string> email_hash;
    // A "*" means the text may be masked already, so it goes to mask_text and is not tried as a
    // full address.
    if (email.find('*') != std::string_view::npos) {
        mask = mask_text(email);
    } else if ((email_hash = normalize_apple_id(email))) {
        mask = mask_email(email);
    } else {
        mask = mask_text(email);
    }
    if (!mask) return std::nullopt;
    std::optional<std::string_view> source;
    // What was derived from the address itself wins over the hash the caller sent, which is used
    // only when it is 64 bytes long.
    if (email_hash)
        source = *email_hash;
    else if (input->hash && input->hash->size() == 64)
        source = *input->hash;
    records::Account account;
    account.mask = std::move(*mask);
    if (source) account.fp = service.account_fingerprint(*source);
    return account;
}

// One character outside ASCII letters, digits and the comma rejects the whole device: "iPhone14,2"
// passes, "iPhone 14" does not. An empty model passes too. The check runs on the clipped model,
// the one that is stored.
std::optional<records::DeviceRef> device_ref_from_input(const records::BeginDevice& device)
{
    std::string model = clip_trimmed(device.model, 40);
    if (!std::all_of(model.begin(), model.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ',';
        }))
        return std::nullopt;
    return records::DeviceRef{std::move(model), clip_trimmed(device.label, 60)};
}

// The result follows the order ru, us and holds each once, whatever the input order: {"us", "ru",
// } and {"ru", "us"} give the same list. A list of other countries gives an empty list, which is
// distinct from none.
std::optional<std::vector<std::string>> filter_store_countries(const std::optional<std::vector<std::string>>& list)
{
    if (!list || list->size() > 2) return std::nullopt;
    std::vector<std::string> out;
    for (const char* country : {"ru", "us"})
        if (std::find(list->begin(), list->end(), country) != list->end()) out.emplace_back(country);
    return out;
}

// The phone's name goes first, while it is still whole, because clean_journal_text works word by
// word and a name may have several. A space takes its place so the words around it do not join.
// Names under two characters are left alone, as replacing a single letter would break up ordinary
// words.
std::optional<std::string> clean_item_detail(std::string_view text, std::optional<std::string_view> udid,
                                             std::optional<std::string_view> device_name)
{
    std::string cleaned(text);
    if (device_name) {
        std::string_view name = trim_unicode_space(*device_name);
        if (utf8_length(name) >= 2) cleaned = replace_all(cleaned, name, " ");
    }
    return clean_journal_text(cleaned, udid);
}

// Refuses the attempt when the target device is unacceptable or no item is left after the checks.
// A bad source device only leaves the source empty.
Outcome history_attempt_begin(AppHandle& app, HistoryControl& control, service::ServiceClient& service,
                              const records::BeginInput& input)
{
    const auto refused = CommandError::make("history", "Некорректная запись истории.");
    auto target = device_ref_from_input(input.target);
    if (!target) return std::unexpected(refused);

    std::vector<records::Item> items;
    std::vector<std::string_view> seen;
    std::size_t looked = 0;
    for (const auto& entry : input.items) {
        // Counts the entries looked at, refused and repeated ones included, so a long list of bad
        // entries cannot prolong the loop.
        if (looked++ == 500) break;
        if (!is_bundle_id(entry.bundleId)) continue;
        // The first entry of a bundle id wins. Later lookups by bundle id rely on there being one
        // item per id in an attempt.
        if (std::find(seen.begin(), seen.end(), entry.bundleId) != seen.end()) continue;
        seen.push_back(entry.bundleId);
        records::Item item;
        item.bundleId = entry.bundleId;
        item.name = clip_trimmed(entry.name, 120);
        // Blank only once its control characters are gone: "\u0001 \u0001" leaves one space.
        if (trim_unicode_space(item.name).empty()) item.name = clip_trimmed(entry.bundleId, 120);
        item.version = clip_trimmed(entry.version, 100);
        item.status = "pending";
        if (entry.appStoreId && is_app_store_id(*entry.appStoreId)) item.appStoreId = entry.appStoreId;
        item.buy = make_accounts(service, entry.buy);
        if (item.buy) item.account = item.buy->mask;
        if (entry.from == "src" || entry.from == "stub" || entry.from == "lib") item.from = entry.from;
        item.store = entry.store;
        item.storeIn = filter_store_countries(entry.storeIn);
        items.push_back(std::move(item));
    }
    if (items.empty()) return std::unexpected(refused);

    LiveAttempt attempt;
    attempt.live.id = input.id;
    attempt.live.startedAt = input.startedAt;
    attempt.live.rev = 1;
    attempt.live.sentRev = 0;
    attempt.live.sentAt = 0;
    attempt.live.target = std::move(*target);
    if (input.source) attempt.live.source = device_ref_from_input(*input.source);
    attempt.live.placeholders = input.placeholders;
    // Only the hash goes into the live record given to write_live; the plain udid and the device
    // name stay beside it in the attempt, where clean_item_detail needs them.
    attempt.live.udidHash = sha256_hex(input.udid);
    attempt.live.stage = "device";
    attempt.live.items = std::move(items);
    attempt.udid = input.udid;
    if (input.deviceName) {
        std::string name = clip_trimmed(*input.deviceName, 80);
        if (utf8_length(name) >= 2) attempt.deviceName = std::move(name);
    }
    attempt.app = &app;

    // Written under the lock, so a progress change of the same id arriving meanwhile is never
    // overwritten by this first version of the file.
    auto attempts = control.live_map.lock();
    auto& kept = (*attempts)[input.id] = std::move(attempt);
    write_live(app, kept.live);
    return {};
}

void history_attempt_progress(HistoryControl& control, service::ServiceClient& service, const Uuid& id,
                              const std::optional<std::string>& bundle_id, const records::Progress& change)
{
    // Before the lock: a fingerprint may take a while.
    auto use = make_accounts(service, change.use);
    {
        auto attempts = control.live_map.lock();
        auto found = attempts->find(id);
        // An id that is not in the map ends here, with nothing written and no wake.
        if (found == attempts->end()) return;
        auto& attempt = found->second;
        auto& live = attempt.live;

        if (change.stage && (*change.stage == "login" || *change.stage == "device")) live.stage = *change.stage;
        if (change.loginTrail) live.loginTrail = trim_login_trail(*change.loginTrail);
        // The first stop that normalize_stop accepts is kept. One it turns into none leaves the
        // field empty, so a later report can still fill it.
        if (change.stop && !live.stop) {
            std::uint64_t now = now_ms();
            const auto& at = change.stop->at;
            // The reported time is believed from the attempt's start up to one minute ahead of
            // this clock; outside that range the current time is used.
            std::uint64_t when = (at && *at >= live.startedAt && *at <= now + 60'000) ? *at : now;
            records::StopInput input = *change.stop;
            input.at = when;
            // The phase is read before this report's own item status is applied below. A report
            // that stops the attempt and marks its installing item "failed" therefore still gets
            // "installing"; applied the other way round, that phase would be lost.
            live.stop = normalize_stop(input, attempt_stage(live.items));
        }

        records::Item* item = nullptr;
        if (bundle_id) {
            auto match = std::find_if(live.items.begin(), live.items.end(),
                                      [&](const records::Item& i) { return i.bundleId == *bundle_id; });
            if (match != live.items.end()) item = &*match;
        }
        if (item != nullptr) {
            if (change.status && is_exactly_one_of(accepted_statuses, *change.status)) item->status = *change.status;
            if (change.step && is_stage_name(*change.step))
                apply_step(*item, *change.step, !(change.ok && !*change.ok), now_ms());
            if (change.code && is_code_word(*change.code)) item->errorCode = change.code;
            if (change.storefront) {
                std::string country = *change.storefront;
                // Lower-cased by hand for ASCII only: "US" becomes "us", and anything but two
                // letters is ignored.
                for (char& c : country)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                if (country.size() == 2 && country[0] >= 'a' && country[0] <= 'z' && country[1] >= 'a' &&
                    country[1] <= 'z')
                    item->storefront = country;
            }
            if (change.versionFrom && (*change.versionFrom == "phone" || *change.versionFrom == "latest"))
                item->versionFrom = change.versionFrom;
            if (change.latestCode && is_code_word(*change.latestCode)) item->latestCode = change.latestCode;
            if (change.detail) {
                auto udid = std::optional<std::string_view>(attempt.udid);
                auto name = attempt.deviceName ? std::optional<std::string_view>(*attempt.deviceName) : std::nullopt;
                // When cleaning leaves nothing, the earlier detail stays.
                if (auto detail = clean_item_detail(*change.detail, udid, name)) item->detail = std::move(detail);
            }
            if (change.version) {
                std::string version = clip_trimmed(*change.version, 100);
                if (!version.empty()) item->version = std::move(version);
            }
            if (change.size && *change.size != 0) item->size = *change.size;
            if (change.file) item->fromFile = *change.file;
            if (use) item->use = use;
        }
        ++live.rev;
        if (attempt.app != nullptr) write_live(*attempt.app, live);
    }
    // Outside the block, so a woken thread does not find the map still locked by this one.
    control.wake.notify();
}

// Sets the status in each running attempt that holds the app, but only over pending, downloading
// or installing, so an item that has already ended keeps its result. The status is stored as
// given.
void record_item_status(HistoryControl& control, std::string_view bundle_id, std::string_view status)
{
    bool changed = false;
    {
        auto attempts = control.live_map.lock();
        for (auto& [id, attempt] : *attempts) {
            for (auto& item : attempt.live.items) {
                if (item.bundleId != bundle_id) continue;
                if (item.status != "downloading" && item.status != "installing" && item.status != "pending") continue;
                item.status = std::string(status);
                ++attempt.live.rev;
                if (attempt.app != nullptr) write_live(*attempt.app, attempt.live);
                changed = true;
                // Bundle ids are unique within an attempt, so the search moves on to the next
                // attempt.
                break;
            }
        }
    }
    if (changed) control.wake.notify();
}

} // namespace quindal::history
