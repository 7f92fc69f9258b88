// The load's line check: every rule Run::read_line and validate_run apply, on simdjson's tree,
// without building the run; only its head is kept. A run built for each line and dropped again
// costs more than the parse itself, in allocations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_events.hpp"
#include "journal/history_check.hpp"
#include "journal/run_list.hpp"
#include "records/journal_rules.hpp"

namespace quindal::history {
namespace {

// A padded line is parsed where it lies, and simdjson may read that many bytes past its end.
static_assert(run_head_padding >= simdjson::SIMDJSON_PADDING);

using namespace records::line_rules;

// The type test comes first because value_unsafe does not check for an error. The view points into
// the parser's buffers and holds only until its next parse.
bool text(element value, std::string_view& out)
{
    if (value.type() != element_type::STRING) return false;
    out = value.get_string().value_unsafe();
    return true;
}

// Null is accepted and leaves `out` empty. After a false return `out` may hold an empty view, so
// it must not be used then.
bool text(element value, std::optional<std::string_view>& out)
{
    if (value.is_null()) return true;
    return text(value, out.emplace());
}

bool any_text(element value)
{
    std::string_view ignored;
    return text(value, ignored);
}

bool any_optional_text(element value)
{
    return value.is_null() || any_text(value);
}

// The qualified name is needed: this one-argument function hides the line_rules one inside this
// namespace.
bool whole32(element value)
{
    std::uint32_t ignored = 0;
    return records::line_rules::whole32(value, ignored);
}

bool flag(element value)
{
    return value.type() == element_type::BOOL;
}

bool optional_flag(element value)
{
    return value.is_null() || flag(value);
}

// An empty array passes; null does not.
bool texts(element value)
{
    if (value.type() != element_type::ARRAY) return false;
    array items = value.get_array().value_unsafe();
    for (element item : items)
        if (!any_text(item)) return false;
    return true;
}

// Stops at the first element `one` refuses. `count` is written only on success, so a caller's
// earlier value survives a refusal.
template <class One>
bool check_list(element value, One one, std::size_t* count = nullptr)
{
    if (value.type() != element_type::ARRAY) return false;
    array items = value.get_array().value_unsafe();
    std::size_t n = 0;
    for (element item : items) {
        if (!one(item)) return false;
        ++n;
    }
    if (count) *count = n;
    return true;
}

// Null stands for no account. In a present account the mask must be text, while the other fields
// may be null.
bool account(element value)
{
    if (value.is_null()) return true;
    return each_member(value, account_fields,
                       [](std::size_t i, element v) { return i == account_key::mask ? any_text(v) : any_optional_text(v); });
}

// Null is refused, unlike for an account. Within a step, a field that is neither `step` nor `at`
// must be a boolean.
bool steps(element value)
{
    return check_list(value, [](element item) {
        return each_member(item, step_fields, [](std::size_t i, element v) {
            std::uint64_t at = 0;
            switch (i) {
            case step_key::step: return any_text(v);
            case step_key::at: return whole(v, at);
            default: return flag(v);
            }
        });
    });
}

// Types are checked member by member, but the five captured values are judged together at the end,
// since valid_run_item needs them all at once.
bool item(element value)
{
    std::string_view bundle_id;
    std::string_view name;
    std::string_view status;
    std::optional<std::string_view> app_store_id;
    std::optional<std::string_view> icon;
    bool read = each_member(value, item_fields, [&](std::size_t i, element v) {
        std::uint64_t size = 0;
        switch (i) {
        case item_key::bundleId: return text(v, bundle_id);
        case item_key::name: return text(v, name);
        case item_key::appStoreId: return text(v, app_store_id);
        case item_key::version: return any_text(v);
        case item_key::status: return text(v, status);
        case item_key::fromFile: return flag(v);
        case item_key::icon: return text(v, icon);
        case item_key::size: return whole(v, size);
        // Both accounts follow the same rules, and either may be null.
        case item_key::buy:
        case item_key::use: return account(v);
        case item_key::steps: return steps(v);
        case item_key::store: return optional_flag(v);
        case item_key::storeIn: return v.is_null() || texts(v);
        // Fields without a case of their own may be text or null, and their value is not kept.
        default: return any_optional_text(v);
        }
    });
    // The values are judged only after a complete read; before that some views could still be
    // empty.
    return read && valid_run_item(bundle_id, name, status, app_store_id, icon);
}

// Checks types only. The model and name go back to run_head, which tests the model and may build
// the grouping key from both.
bool device(element value, std::string_view& model, std::string_view& name)
{
    return each_member(value, device_fields, [&](std::size_t i, element v) {
        switch (i) {
        case device_key::model: return text(v, model);
        case device_key::name: return text(v, name);
        default: return any_text(v);
        }
    });
}

bool source(element value)
{
    if (value.is_null()) return true;
    return each_member(value, source_fields, [](std::size_t, element v) { return any_text(v); });
}

// Null means the run has no stop. A field without a case here may be null or a whole number.
bool stop(element value)
{
    if (value.is_null()) return true;
    std::string_view code;
    std::optional<std::string_view> detail;
    std::optional<std::string_view> phase;
    bool read = each_member(value, stop_fields, [&](std::size_t i, element v) {
        std::uint64_t at = 0;
        switch (i) {
        case stop_key::code: return text(v, code);
        case stop_key::detail: return text(v, detail);
        case stop_key::phase: return text(v, phase);
        default: return v.is_null() || whole(v, at);
        }
    });
    return read && valid_run_stop(code, detail, phase);
}

// The list itself is required, though it may be empty. Apart from `e`, an event's fields are whole
// numbers.
bool login_trail(element value)
{
    return check_list(value, [](element event) {
        return each_member(event, login_fields, [](std::size_t i, element v) {
            std::uint64_t at = 0;
            return i == login_key::e ? any_text(v) : whole(v, at);
        });
    });
}

// Walks the run once, keeping the head's values and checking the rest. The phone is interned only
// after every rule has passed, so a refused line adds no key to `devices`. The line's offset and
// length stay zero for the caller to fill in.
std::optional<RunHead> run_head(element value, DeviceKeys& devices)
{
    RunHead head;
    std::string_view outcome;
    std::string_view model;
    std::string_view name;
    std::optional<std::string_view> phone_key;
    std::size_t items = 0;
    bool read = each_member(value, run_fields, [&](std::size_t i, element v) {
        switch (i) {
        // The id must parse as a Uuid, not merely be text, because the head stores the parsed
        // form.
        case run_key::id: {
            std::string_view id;
            if (!text(v, id)) return false;
            auto parsed = Uuid::parse(id);
            if (!parsed) return false;
            head.id = *parsed;
            return true;
        }
        case run_key::startedAt: return whole(v, head.startedAt);
        case run_key::finishedAt: return whole(v, head.finishedAt);
        case run_key::outcome: return text(v, outcome);
        case run_key::device: return device(v, model, name);
        case run_key::placeholders:
        case run_key::rev: return whole32(v);
        case run_key::accounts: return texts(v);
        // The number of items is kept for the limit below, as check_list itself accepts an empty
        // list.
        case run_key::items: return check_list(v, item, &items);
        case run_key::restored: return flag(v);
        case run_key::source: return source(v);
        case run_key::loginTrail: return login_trail(v);
        case run_key::phoneKey: return text(v, phone_key);
        case run_key::stop: return stop(v);
        default: return any_optional_text(v);
        }
    });
    // A run needs 1 to max_run_items items. Equal start and finish times are accepted.
    if (!read || !valid_run_outcome(outcome) || items == 0 || items > max_run_items ||
        head.startedAt > head.finishedAt || !valid_run_model(model))
        return std::nullopt;
    // The key must be spelled as in RunHead::of, or one phone would get two numbers and its runs
    // would be grouped apart. Model "A" and name "B" without a phone key give "m:A:B".
    if (phone_key) {
        head.device = devices.intern(*phone_key);
    } else {
        // Kept from line to line, so a key made of the model and name costs no allocation.
        thread_local std::string made;
        made.assign("m:").append(model).append(":").append(name);
        head.device = devices.intern(made);
    }
    return head;
}

} // namespace

// Lines refused by event_text, a byte order mark among the reasons, end here and do not reach the
// slower reader.
std::optional<RunHead> read_run_head(std::string_view line, bool padded, DeviceKeys& devices)
{
    auto checked = json::event_text(line, json::Bom::Refuse);
    if (!checked) return std::nullopt;
    // Without a parser the line also goes to the full reader, so the answer does not depend on
    // having one.
    auto* parser = line_parser();
    element root;
    // What simdjson cannot parse (an integer past 64 bits where the rules only skip it) is left to
    // the reader that decides.
    if (!parser || parser->parse(checked->data(), checked->size(), !padded).get(root) != simdjson::SUCCESS) {
        // Here the whole run is built and dropped again, which is affordable only because few
        // lines should come this way; the head comes from RunHead::of with the same key spelling.
        auto run = records::Run::read_line(line);
        if (!run || !validate_run(*run)) return std::nullopt;
        return RunHead::of(*run, devices);
    }
    // The tree belongs to the parser, but the head owns its values and the key is copied by
    // intern, so the result outlives the next parse.
    return run_head(root, devices);
}

} // namespace quindal::history
