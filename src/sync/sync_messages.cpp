// The bodies the synchronisation sends and the readers of the service's two lists. Bodies are
// nlohmann::json, whose objects keep their keys in byte order, the order the service checks.
#include <algorithm>
#include <array>
#include <set>

#include "journal/history_check.hpp"
#include "sync/sync.hpp"
#include "update/app_update_version.hpp"

namespace quindal::sync {
namespace {

using J = nlohmann::json;

// Keeps the key in the body with a null value, unlike the optional fields that are left out
// altogether.
J text_or_null(const std::optional<std::string>& text)
{
    return text ? J(*text) : J(nullptr);
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead)
{
    // Continuation bytes, 0xC0, 0xC1 and bytes above 0xF4 cannot start a valid sequence and count
    // as one byte, so a walk over damaged text still moves forward.
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

// The first `count` characters of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count)
{
    // Counts code points, not bytes: two characters of a Cyrillic text move `at` to 2 and then 4.
    // The bound stops a sequence cut off at the end from reaching past the text.
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n)
        at = std::min(text.size(), at + sequence_length(static_cast<unsigned char>(text[at])));
    return std::string(text.substr(0, at));
}

// The length must come from sequence_length and be limited to the bytes left, as the caller does.
// Continuation bytes are not checked, so damaged text gives some other character but no read past
// the end. For example, C2 A0 gives (2 << 6) | 0x20 = 0xA0, the no-break space.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t length)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    if (length == 1) return byte(0);
    if (length == 2) return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    if (length == 3) return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
}

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool has_unicode_space(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        // Limited to the remaining bytes, because a lead byte near the end may promise more than
        // the text holds.
        std::size_t length = std::min(text.size() - at, sequence_length(static_cast<unsigned char>(text[at])));
        if (is_unicode_space(decode_at(text, at, length))) return true;
        at += length;
    }
    return false;
}

// Decides whether an account may go into a body. The split is at the first "@"; a second one falls
// into the domain, where it is not an allowed character. The domain must be lower-case ASCII of 1
// to 253 bytes, the part before it may hold no Unicode space, and history::mask_text has the last
// word.
bool account_passes(const records::Account& account)
{
    const std::string& mask = account.mask;
    auto at = mask.find('@');
    if (at == std::string::npos) return false;
    std::string_view domain = std::string_view(mask).substr(at + 1);
    if (domain.empty() || domain.size() > 253) return false;
    for (char c : domain)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    if (has_unicode_space(std::string_view(mask).substr(0, at))) return false;
    return history::mask_text(mask).has_value();
}

J account_json(const records::Account& account)
{
    // A fingerprint that is not 32 bytes long becomes null, and the account is still sent with its
    // mask.
    return J{{"fp", account.fp && account.fp->size() == 32 ? J(*account.fp) : J(nullptr)},
                {"mask", account.mask}};
}

// Capital hexadecimal digits are refused, not converted, so such a hash is sent as null.
bool is_lower_hex64(const std::optional<std::string>& text)
{
    return text && text->size() == 64 &&
           std::all_of(text->begin(), text->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

J stop_json(const records::Stop& stop)
{
    // Only the code is always present. Missing optional parts are left out instead of being sent
    // as null.
    J out{{"code", stop.code}};
    if (stop.at) out["at"] = *stop.at;
    if (stop.detail) out["detail"] = *stop.detail;
    if (stop.phase) out["phase"] = *stop.phase;
    return out;
}

// Both kinds of attempt share one item form; for a live attempt the free-text detail is taken out
// again afterwards.
J items_json(const std::vector<records::Item>& items, bool with_detail)
{
    J out = J::array();
    for (const auto& item : items) {
        J entry = item_detail_payload(item);
        if (!with_detail) entry.erase("detail");
        out.push_back(std::move(entry));
    }
    return out;
}

// ---- reading ---------------------------------------------------------------------------------

const J::value_type* member(const J::value_type& object, const char* name)
{
    // On a value that is not an object, find answers end(), so the result is null rather than an
    // exception. The pointer leads into `object` and is valid only while that lives unchanged.
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// A missing key, a null and a value of another type all give none. The caller decides whether that
// refuses the entry or falls back to a default.
std::optional<std::string> text_member(const J& object, const char* name)
{
    const J* value = member(object, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::uint64_t> integer_member(const J& object, const char* name, std::uint64_t max)
{
    // The maximum is the range of the field to be filled, so a later narrowing cast loses nothing.
    const J* value = member(object, name);
    if (value == nullptr) return std::nullopt;
    auto read = json::read_unsigned(*value, max);
    if (!read) return std::nullopt;
    return *read;
}

std::optional<bool> bool_member(const J& object, const char* name)
{
    const J* value = member(object, name);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<Uuid> uuid_member(const J& object, const char* name)
{
    auto text = text_member(object, name);
    if (!text) return std::nullopt;
    return Uuid::parse(*text);
}

// All or nothing: one unreadable element refuses the whole list, and with it the run, so a run is
// not restored with items silently missing. An empty array is a valid list.
template <class Reader>
std::optional<std::vector<records::Item>> items_member(const J& entry, Reader read)
{
    const J* items = member(entry, "items");
    if (items == nullptr || !items->is_array()) return std::nullopt;
    std::vector<records::Item> out;
    out.reserve(items->size());
    for (const auto& element : *items) {
        auto item = read(element);
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
    }
    return out;
}

} // namespace

bool is_code_word(std::string_view text)
{
    // The length test comes first, so text[0] is not read from an empty text.
    if (text.size() < 2 || text.size() > 48 || !(text[0] >= 'a' && text[0] <= 'z')) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string mask_email_words(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        std::size_t space = text.find(' ', start);
        std::string_view piece = text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
        if (piece.find('@') != std::string_view::npos) out += "Apple ID";
        else out += piece;
        if (space == std::string_view::npos) break;
        out.push_back(' ');
        start = space + 1;
    }
    return out;
}

// Keeps the first eight steps with a known stage name, in order. Unknown ones are passed over
// without using up a place, and "stopped" is written only when true.
J keep_known_steps(const std::vector<records::Step>& steps)
{
    J out = J::array();
    for (const auto& step : steps) {
        if (!history::is_stage_name(step)) continue;
        J object{{"at", step.at}, {"ok", step.ok}, {"step", step.step}};
        if (step.stopped) object["stopped"] = true;
        out.push_back(std::move(object));
        if (out.size() == 8) break;
    }
    return out;
}

J device_ref_json(std::string_view model, std::string_view label)
{
    // The label is cut to 60 characters without splitting one; the model is sent whole.
    return J{{"label", first_characters(label, 60)}, {"model", std::string(model)}};
}

// The short item form for finished runs. The reason is free text, so addresses in it are masked
// before sending.
J run_item_payload(const records::Item& item)
{
    return J{{"app_store_id", text_or_null(item.appStoreId)},
                {"bundle_id", item.bundleId},
                {"from_file", item.fromFile},
                {"name", item.name},
                {"reason", item.reason ? J(mask_email_words(*item.reason)) : J(nullptr)},
                {"status", item.status},
                {"version", item.version}};
}

J run_payload(const records::Run& run)
{
    J items = J::array();
    for (const auto& item : run.items) items.push_back(run_item_payload(item));
    // Sends the device's model but not its label, which only the attempt bodies carry.
    return J{{"device_model", run.device.model}, {"finished_at", run.finishedAt}, {"id", run.id.text()},
                {"items", std::move(items)},           {"outcome", run.outcome},        {"placeholders", run.placeholders},
                {"started_at", run.startedAt}};
}

// Builds the full item form. The keys in the first block are always present, with null or a
// default for an unfit value: an unknown "from" becomes "src". The keys added afterwards appear
// only if the item has a fit value, so their absence means "not known".
J item_detail_payload(const records::Item& item)
{
    J out{{"app_store_id", text_or_null(item.appStoreId)},
             {"bundle_id", item.bundleId},
             {"error_code", item.errorCode && is_code_word(*item.errorCode) ? J(*item.errorCode) : J(nullptr)},
             {"file", item.fromFile},
             {"from", item.from && (*item.from == "src" || *item.from == "stub" || *item.from == "lib") ? *item.from : "src"},
             {"name", item.name},
             {"reason", item.reason ? J(mask_email_words(*item.reason)) : J(nullptr)},
             {"sha256", is_lower_hex64(item.sha256) ? J(*item.sha256) : J(nullptr)},
             {"size", item.size},
             {"status", item.status},
             {"steps", keep_known_steps(item.steps)},
             {"version", item.version}};
    // An account that fails the check is left out entirely, so an unmasked or malformed address
    // does not go out in this field.
    if (item.buy && account_passes(*item.buy)) out["buy"] = account_json(*item.buy);
    if (item.use && account_passes(*item.use)) out["use"] = account_json(*item.use);
    // Masking comes before the cut. The other way round, a cut just before the "@" would leave the
    // name part of an address without the sign that gets it masked.
    if (item.detail) out["detail"] = first_characters(mask_email_words(*item.detail), 500);
    if (item.latestCode && is_code_word(*item.latestCode)) out["latest_code"] = *item.latestCode;
    if (item.store) out["store"] = *item.store;
    // Countries other than the two accepted are filtered out. A list with none of them is sent as
    // an empty array, which differs from the missing key of an item that has no list.
    if (item.storeIn) {
        J countries = J::array();
        for (const auto& country : *item.storeIn)
            if (country == "ru" || country == "us") countries.push_back(country);
        out["store_in"] = std::move(countries);
    }
    if (item.storefront && item.storefront->size() == 2 &&
        std::all_of(item.storefront->begin(), item.storefront->end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        out["storefront"] = *item.storefront;
    if (item.versionFrom && (*item.versionFrom == "phone" || *item.versionFrom == "latest"))
        out["version_from"] = *item.versionFrom;
    return out;
}

J attempt_payload(const records::Run& run)
{
    // Any kind other than "blocked", including none, is sent as "run". Only a blocked attempt has
    // a stage, and there anything but "login" becomes "device".
    const bool blocked = run.kind == "blocked";
    // An empty trail is sent as null, not as an empty array. Otherwise the trail is trimmed first,
    // and the journal's own copy stays as it is.
    J trail = nullptr;
    if (!run.loginTrail.empty()) {
        trail = J::array();
        for (const auto& event : history::trim_login_trail(run.loginTrail)) trail.push_back(J{{"at", event.at}, {"e", event.e}});
    }
    // Normalising can leave no stop at all, and the body then carries null even though the run has
    // one.
    std::optional<records::Stop> stop = history::normalize_server_stop(run.stop);
    // A revision of 0 is sent as 1. The version is the one recorded with the run, which may be
    // older than the running program.
    return J{{"app_version", text_or_null(run.appVersion)},
                {"finished_at", run.finishedAt},
                {"id", run.id.text()},
                {"items", items_json(run.items, true)},
                {"kind", blocked ? "blocked" : "run"},
                {"login_trail", std::move(trail)},
                {"outcome", run.outcome},
                {"placeholders", run.placeholders},
                {"reason", run.reason ? J(mask_email_words(*run.reason)) : J(nullptr)},
                {"reason_code", run.reasonCode && is_code_word(*run.reasonCode) ? J(*run.reasonCode) : J(nullptr)},
                {"rev", run.rev == 0 ? 1u : run.rev},
                {"source", run.source ? device_ref_json(run.source->model, run.source->label) : J(nullptr)},
                {"stage", blocked ? J(run.stage == "login" ? "login" : "device") : J(nullptr)},
                {"started_at", run.startedAt},
                {"stop", stop ? stop_json(*stop) : J(nullptr)},
                {"target", device_ref_json(run.device.model, run.deviceLabel.value_or(""))}};
}

J live_attempt_payload(const records::Live& live)
{
    // An attempt still in progress has no finish time or outcome to send. The version is that of
    // the running program, and the revision goes out unchanged.
    return J{{"app_version", std::string(app_update::PACKAGE_VERSION)},
                {"id", live.id.text()},
                {"items", items_json(live.items, false)},
                {"kind", "run"},
                {"placeholders", live.placeholders},
                {"rev", live.rev},
                {"source", live.source ? device_ref_json(live.source->model, live.source->label) : J(nullptr)},
                {"started_at", live.startedAt},
                {"target", device_ref_json(live.target.model, live.target.label)}};
}

// ---- the list readers --------------------------------------------------------------------------

std::optional<records::Item> restore_run_item(const json::Value& value)
{
    // Bundle id, name and status are required, and without one of them the item is refused. The
    // other members may be missing or of the wrong type: the version becomes empty, the file flag
    // false, and the rest stay unset.
    if (!value.is_object()) return std::nullopt;
    records::Item item;
    auto bundle = text_member(value, "bundle_id");
    auto name = text_member(value, "name");
    if (!bundle || !name) return std::nullopt;
    item.bundleId = std::move(*bundle);
    item.name = std::move(*name);
    item.appStoreId = text_member(value, "app_store_id");
    item.version = text_member(value, "version").value_or("");
    auto status = text_member(value, "status");
    if (!status) return std::nullopt;
    item.status = std::move(*status);
    item.reason = text_member(value, "reason");
    item.fromFile = bool_member(value, "from_file").value_or(false);
    return item;
}

std::optional<records::Item> restore_item(const json::Value& value)
{
    // The same three members are required as for a run's item, but here the file flag is called
    // "file" instead of "from_file", matching the body that item_detail_payload sends.
    if (!value.is_object()) return std::nullopt;
    records::Item item;
    auto status = text_member(value, "status");
    auto bundle = text_member(value, "bundle_id");
    auto name = text_member(value, "name");
    if (!status || !bundle || !name) return std::nullopt;
    item.status = std::move(*status);
    item.bundleId = std::move(*bundle);
    item.name = std::move(*name);
    item.appStoreId = text_member(value, "app_store_id");
    item.version = text_member(value, "version").value_or("");
    item.reason = text_member(value, "reason");
    // Only the mask of the buying account comes back, as the item's plain account; `buy` itself
    // stays unset.
    if (const J* buy = member(value, "buy"); buy != nullptr && buy->is_object())
        item.account = text_member(*buy, "mask");
    item.fromFile = bool_member(value, "file").value_or(false);
    item.from = text_member(value, "from");
    item.errorCode = text_member(value, "error_code");
    item.store = bool_member(value, "store");
    if (const J* countries = member(value, "store_in"); countries != nullptr && countries->is_array()) {
        // Set before the loop, so an empty array is restored as an empty list and not as a missing
        // one. Elements that are not text are skipped.
        item.storeIn.emplace();
        for (const auto& country : *countries)
            if (country.is_string()) item.storeIn->push_back(country.get<std::string>());
    }
    item.storefront = text_member(value, "storefront");
    item.versionFrom = text_member(value, "version_from");
    item.latestCode = text_member(value, "latest_code");
    if (const J* steps = member(value, "steps"); steps != nullptr && steps->is_array()) {
        for (const auto& element : *steps) {
            auto step = records::Step::from_value(element);
            if (!step) {
                // One unreadable step discards all steps, because a partial sequence would
                // misstate how far the item got. The item itself is kept.
                item.steps.clear();
                break;
            }
            item.steps.push_back(std::move(*step));
        }
    }
    return item;
}

std::optional<records::Run> restore_run(const json::Value& entry)
{
    if (!entry.is_object()) return std::nullopt;
    auto items = items_member(entry, restore_run_item);
    if (!items) return std::nullopt;
    auto id = uuid_member(entry, "id");
    auto started = integer_member(entry, "started_at", UINT64_MAX);
    auto finished = integer_member(entry, "finished_at", UINT64_MAX);
    auto outcome = text_member(entry, "outcome");
    auto placeholders = integer_member(entry, "placeholders", UINT32_MAX);
    // The short list has no fallback for these members, so an entry without one of them is
    // refused. Only the device model may be missing and is then empty.
    if (!id || !started || !finished || !outcome || !placeholders) return std::nullopt;
    records::Run run;
    run.id = *id;
    run.startedAt = *started;
    run.finishedAt = *finished;
    run.outcome = std::move(*outcome);
    run.device.model = text_member(entry, "device_model").value_or("");
    run.placeholders = static_cast<std::uint32_t>(*placeholders);
    run.items = std::move(*items);
    // Marks the run as coming from the service, so that read_unsent_runs passes over it and it is
    // not uploaded again.
    run.restored = true;
    // Checked last, on the complete run, so restored entries meet the journal's own rules before
    // they reach it.
    if (!history::validate_run(run)) return std::nullopt;
    return run;
}

std::optional<records::Run> restore_attempt(const json::Value& entry)
{
    if (!entry.is_object()) return std::nullopt;
    auto items = items_member(entry, restore_item);
    if (!items) return std::nullopt;
    auto id = uuid_member(entry, "id");
    auto started = integer_member(entry, "started_at", UINT64_MAX);
    auto finished = integer_member(entry, "finished_at", UINT64_MAX);
    auto outcome = text_member(entry, "outcome");
    // Unlike in restore_run, the placeholder count is not required here and falls back to 0.
    if (!id || !started || !finished || !outcome) return std::nullopt;
    records::Run run;
    run.id = *id;
    run.startedAt = *started;
    run.finishedAt = *finished;
    run.outcome = std::move(*outcome);
    // The list gives the model as a flat "target_model", whereas the upload sends a "target"
    // object.
    run.device.model = text_member(entry, "target_model").value_or("");
    run.placeholders = static_cast<std::uint32_t>(integer_member(entry, "placeholders", UINT32_MAX).value_or(0));
    run.kind = text_member(entry, "kind");
    run.stage = text_member(entry, "stage");
    run.reasonCode = text_member(entry, "reason_code");
    run.reason = text_member(entry, "reason");
    if (const J* stop = member(entry, "stop"); stop != nullptr && !stop->is_null()) {
        // An unreadable stop is dropped and the attempt is kept without it, since the remaining
        // record is still of use.
        auto read = records::Stop::from_value(*stop);
        if (read) run.stop = history::normalize_server_stop(std::move(*read));
    }
    // The set removes repeats and sorts: items with the masks b, a, b give the accounts a, b. It
    // has to be filled before the items are moved into the run below.
    std::set<std::string> accounts;
    for (const auto& item : *items)
        if (item.account) accounts.insert(*item.account);
    run.accounts.assign(accounts.begin(), accounts.end());
    run.items = std::move(*items);
    run.restored = true;
    if (!history::validate_run(run)) return std::nullopt;
    return run;
}

} // namespace quindal::sync
