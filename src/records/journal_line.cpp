/*
 * Fills a Run from one line of text by walking the elements simdjson parsed. read_run_line_fast
 * checks the text, parses it with the parser line_parser() gives and passes the root to the `read`
 * overloads, which are chosen by the type of the target field. Objects go through read_object,
 * which turns each known key into an index for a switch; lists go through read_list. A false at
 * any depth travels straight up and refuses the whole line. Overloads must stand above the
 * functions that call them, and every text is copied out because the elements live in the parser's
 * memory, which its next parse reuses.
 */
#include "records/journal_line.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/json_events.hpp"
#include "records/journal_rules.hpp"

namespace quindal::records {
namespace {

using namespace line_rules;

// Each function answers whether the value reads as its target, under the rules of
// journal_rules.hpp.

bool read(element value, std::string& out)
{
    // value_unsafe() below skips simdjson's error check, so the type has to be tested before it;
    // the other readers keep the same order.
    if (value.type() != element_type::STRING) return false;
    out = std::string(value.get_string().value_unsafe());
    return true;
}

bool read(element value, std::optional<std::string>& out)
{
    // Null succeeds without touching `out`, which reads as absent only because the record being
    // filled is fresh.
    if (value.is_null()) return true;
    if (value.type() != element_type::STRING) return false;
    out.emplace(value.get_string().value_unsafe());
    return true;
}

bool read(element value, Uuid& out)
{
    if (value.type() != element_type::STRING) return false;
    // Being a JSON string is not enough: a text that Uuid::parse does not take refuses the line,
    // and `out` is set only after it succeeds.
    auto id = Uuid::parse(value.get_string().value_unsafe());
    if (!id) return false;
    out = *id;
    return true;
}

bool read(element value, std::uint64_t& out)
{
    return whole(value, out);
}

bool read(element value, std::uint32_t& out)
{
    // Kept apart from the 64-bit reader for its narrower range: 4294967295 still fits, 4294967296
    // refuses the line instead of wrapping to 0.
    return whole32(value, out);
}

bool read(element value, std::optional<std::uint64_t>& out)
{
    if (value.is_null()) return true;
    // emplace() makes the optional hold 0 before the number is read. After a failure it still
    // holds that 0, which does no harm as the false refuses the whole run.
    return read(value, out.emplace());
}

bool read(element value, bool& out)
{
    // Only the JSON literals true and false pass; 0, 1 or "true" refuse the line.
    if (value.type() != element_type::BOOL) return false;
    out = value.get_bool().value_unsafe();
    return true;
}

bool read(element value, std::optional<bool>& out)
{
    if (value.is_null()) return true;
    return read(value, out.emplace());
}

bool read(element value, std::vector<std::string>& out)
{
    if (value.type() != element_type::ARRAY) return false;
    array items = value.get_array().value_unsafe();
    // Saves regrowing the vector. It is only a hint, since emplace_back below grows the vector if
    // the count falls short.
    out.reserve(items.size());
    for (element item : items)
        if (!read(item, out.emplace_back())) return false;
    return true;
}

bool read(element value, std::optional<std::vector<std::string>>& out)
{
    // Keeps two cases apart: null stays absent, while [] becomes a present, empty list, as
    // emplace() runs before any element is read.
    if (value.is_null()) return true;
    return read(value, out.emplace());
}

// Reads an object into `out`: `member(out, i, value)` reads the value of the key fields[i].
template <class Record, class Member>
bool read_object(element value, std::span<const Field> fields, Record& out, Member member)
{
    // The index `i` is a position in `fields`, so each table and the switch that serves it must
    // agree. The `default` branch takes the one key without a case; a key added to a table but not
    // to its switch would land there and be read into the wrong field.
    return each_member(value, fields, [&](std::size_t i, element v) { return member(out, i, v); });
}

// Reads an array in order, letting `read_one` fill each new element in place. The first element
// that fails ends the reading, and those already added stay in `out`, so the list is usable only
// after true.
template <class Record, class Read>
bool read_list(element value, std::vector<Record>& out, Read read_one)
{
    if (value.type() != element_type::ARRAY) return false;
    array items = value.get_array().value_unsafe();
    out.reserve(items.size());
    for (element item : items)
        if (!read_one(item, out.emplace_back())) return false;
    return true;
}

bool read(element value, Account& out)
{
    return read_object(value, account_fields, out, [](Account& a, std::size_t i, element v) {
        switch (i) {
        case account_key::mask: return read(v, a.mask);
        default: return read(v, a.fp);
        }
    });
}

bool read(element value, std::optional<Account>& out)
{
    if (value.is_null()) return true;
    return read(value, out.emplace());
}

bool read(element value, Device& out)
{
    return read_object(value, device_fields, out, [](Device& d, std::size_t i, element v) {
        switch (i) {
        case device_key::model: return read(v, d.model);
        case device_key::name: return read(v, d.name);
        default: return read(v, d.ios);
        }
    });
}

bool read(element value, std::optional<DeviceRef>& out)
{
    if (value.is_null()) return true;
    // emplace() creates an empty reference and returns it, so the members are written directly
    // into the optional.
    return read_object(value, source_fields, out.emplace(), [](DeviceRef& d, std::size_t i, element v) {
        switch (i) {
        case source_key::model: return read(v, d.model);
        default: return read(v, d.label);
        }
    });
}

bool read(element value, std::optional<Stop>& out)
{
    if (value.is_null()) return true;
    // Absence works on two levels: null for the whole value leaves no stop, while
    // {"code":"x","at":null} gives a stop whose `at` is absent.
    return read_object(value, stop_fields, out.emplace(), [](Stop& s, std::size_t i, element v) {
        switch (i) {
        case stop_key::code: return read(v, s.code);
        case stop_key::detail: return read(v, s.detail);
        case stop_key::phase: return read(v, s.phase);
        default: return read(v, s.at);
        }
    });
}

bool read(element value, std::vector<Step>& out)
{
    // The outer lambda handles one array element, the inner one a single key of it. A step without
    // "stopped" keeps the false of its new Step, matching how it is written.
    return read_list(value, out, [](element item, Step& step) {
        return read_object(item, step_fields, step, [](Step& s, std::size_t i, element v) {
            switch (i) {
            case step_key::step: return read(v, s.step);
            case step_key::at: return read(v, s.at);
            case step_key::ok: return read(v, s.ok);
            default: return read(v, s.stopped);
            }
        });
    });
}

bool read(element value, std::vector<LoginEvent>& out)
{
    // Any text is taken as `e` here too, so an unfamiliar event name does not cost the whole run.
    return read_list(value, out, [](element item, LoginEvent& event) {
        return read_object(item, login_fields, event, [](LoginEvent& e, std::size_t i, element v) {
            switch (i) {
            case login_key::e: return read(v, e.e);
            default: return read(v, e.at);
            }
        });
    });
}

bool read(element value, std::vector<Item>& out)
{
    return read_list(value, out, [](element item, Item& into) {
        // Each Item starts with its defaults, so a "size" or "steps" left out in writing comes
        // back as 0 or an empty list. One bad value in a nested step or account refuses the item
        // and with it the run.
        return read_object(item, item_fields, into, [](Item& t, std::size_t i, element v) {
            switch (i) {
            case item_key::bundleId: return read(v, t.bundleId);
            case item_key::name: return read(v, t.name);
            case item_key::appStoreId: return read(v, t.appStoreId);
            case item_key::version: return read(v, t.version);
            case item_key::status: return read(v, t.status);
            case item_key::reason: return read(v, t.reason);
            case item_key::account: return read(v, t.account);
            case item_key::fromFile: return read(v, t.fromFile);
            case item_key::icon: return read(v, t.icon);
            case item_key::from: return read(v, t.from);
            case item_key::size: return read(v, t.size);
            case item_key::sha256: return read(v, t.sha256);
            case item_key::buy: return read(v, t.buy);
            case item_key::use: return read(v, t.use);
            case item_key::errorCode: return read(v, t.errorCode);
            case item_key::steps: return read(v, t.steps);
            case item_key::store: return read(v, t.store);
            case item_key::storeIn: return read(v, t.storeIn);
            case item_key::storefront: return read(v, t.storefront);
            case item_key::versionFrom: return read(v, t.versionFrom);
            case item_key::latestCode: return read(v, t.latestCode);
            default: return read(v, t.detail);
            }
        });
    });
}

bool read(element value, Run& out)
{
    // Keys the file form leaves out keep the values of a new Run: `restored` false, `rev` 0,
    // `loginTrail` empty.
    return read_object(value, run_fields, out, [](Run& r, std::size_t i, element v) {
        switch (i) {
        case run_key::id: return read(v, r.id);
        case run_key::startedAt: return read(v, r.startedAt);
        case run_key::finishedAt: return read(v, r.finishedAt);
        case run_key::outcome: return read(v, r.outcome);
        case run_key::device: return read(v, r.device);
        case run_key::placeholders: return read(v, r.placeholders);
        case run_key::accounts: return read(v, r.accounts);
        case run_key::items: return read(v, r.items);
        case run_key::restored: return read(v, r.restored);
        case run_key::kind: return read(v, r.kind);
        case run_key::stage: return read(v, r.stage);
        case run_key::reasonCode: return read(v, r.reasonCode);
        case run_key::reason: return read(v, r.reason);
        case run_key::deviceLabel: return read(v, r.deviceLabel);
        case run_key::source: return read(v, r.source);
        case run_key::appVersion: return read(v, r.appVersion);
        case run_key::rev: return read(v, r.rev);
        case run_key::loginTrail: return read(v, r.loginTrail);
        case run_key::phoneKey: return read(v, r.phoneKey);
        default: return read(v, r.stop);
        }
    });
}

} // namespace

// Only Taken makes `out` usable. Refused is final, while Unparsed passes no judgement and leaves
// the text to read_run_line_by_events.
LineRead read_run_line_fast(std::string_view text, Run& out)
{
    auto checked = json::event_text(text, json::Bom::Refuse);
    if (!checked) return LineRead::Refused;
    auto* parser = line_parser();
    // Having no parser says nothing about the text, so this must not answer Refused, which would
    // drop a good line.
    if (!parser) return LineRead::Unparsed;
    element root;
    // Every parse error ends here, plainly malformed text included. An unknown key holding
    // 18446744073709551616, one past the 64-bit range, fails in simdjson though the rules only
    // skip it, so the two cannot be told apart at this point.
    if (parser->parse(checked->data(), checked->size()).get(root) != simdjson::SUCCESS) return LineRead::Unparsed;
    // Reset only once parsing has worked: the earlier returns leave `out` as it was, while a
    // refusal on the next line leaves it partly filled.
    out = Run{};
    return read(root, out) ? LineRead::Taken : LineRead::Refused;
}

} // namespace quindal::records
