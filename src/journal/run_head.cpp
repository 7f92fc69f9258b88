// The load's line check: every rule Run::read_line and validate_run apply, on simdjson's tree,
// without building the run; only its head is kept. A run built for each line and dropped again
// costs more than the parse itself, in allocations.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "common/json_events.hpp"
#include "journal/history_check.hpp"
#include "journal/run_list.hpp"

namespace quindal::history {
namespace {

static_assert(run_head_padding >= simdjson::SIMDJSON_PADDING);

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

bool skipped(element value);

// The keys of one object that no record defines, which must not repeat either.
class OtherKeys {
public:
    void add(std::string_view key) { m_keys.push_back(key); }
    bool distinct()
    {
        if (m_keys.size() < 2) return true;
        std::sort(m_keys.begin(), m_keys.end());
        return std::adjacent_find(m_keys.begin(), m_keys.end()) == m_keys.end();
    }

private:
    std::vector<std::string_view> m_keys;
};

// A value under a key no record defines: anything, without a key given twice in its objects.
bool skipped(element value)
{
    switch (value.type()) {
    case element_type::ARRAY: {
        array items = value.get_array().value_unsafe();
        for (element item : items)
            if (!skipped(item)) return false;
        return true;
    }
    case element_type::OBJECT: {
        OtherKeys keys;
        object members = value.get_object().value_unsafe();
        for (auto [key, member] : members) {
            keys.add(key);
            if (!skipped(member)) return false;
        }
        return keys.distinct();
    }
    default: return true;
    }
}

bool text(element value, std::string_view& out)
{
    if (value.type() != element_type::STRING) return false;
    out = value.get_string().value_unsafe();
    return true;
}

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

// A whole number: never one written with a fraction or an exponent, even 1.0.
bool whole(element value, std::uint64_t& out)
{
    switch (value.type()) {
    case element_type::INT64: {
        std::int64_t v = value.get_int64().value_unsafe();
        if (v < 0) return false;
        out = static_cast<std::uint64_t>(v);
        return true;
    }
    case element_type::UINT64: out = value.get_uint64().value_unsafe(); return true;
    default: return false;
    }
}

bool whole32(element value)
{
    std::uint64_t v = 0;
    return whole(value, v) && v <= std::numeric_limits<std::uint32_t>::max();
}

bool flag(element value)
{
    return value.type() == element_type::BOOL;
}

bool optional_flag(element value)
{
    return value.is_null() || flag(value);
}

bool texts(element value)
{
    if (value.type() != element_type::ARRAY) return false;
    array items = value.get_array().value_unsafe();
    for (element item : items)
        if (!any_text(item)) return false;
    return true;
}

struct Field {
    std::string_view name;
    bool required;
};

// Keys are short and nearly always the expected one: compared in place rather than through memcmp.
bool same_key(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Checks an object: `member(i, value)` checks the value of the key fields[i]. Writers put the keys
// in the table's order, so each key is looked for from the one after the last.
template <class Member>
bool check_object(element value, std::span<const Field> fields, Member member)
{
    if (value.type() != element_type::OBJECT) return false;
    std::uint32_t seen = 0;
    std::size_t next = 0;
    std::optional<OtherKeys> others;
    object members = value.get_object().value_unsafe();
    for (auto [key, field_value] : members) {
        std::size_t found = fields.size();
        for (std::size_t k = 0; k < fields.size(); ++k) {
            std::size_t i = (next + k) % fields.size();
            if (same_key(fields[i].name, key)) {
                found = i;
                break;
            }
        }
        if (found == fields.size()) {
            if (!others) others.emplace();
            others->add(key);
            if (!skipped(field_value)) return false;
            continue;
        }
        if (seen & (1u << found)) return false;
        seen |= 1u << found;
        next = found + 1;
        if (!member(found, field_value)) return false;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !(seen & (1u << i))) return false;
    return !others || others->distinct();
}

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

bool account(element value)
{
    if (value.is_null()) return true;
    static constexpr Field fields[] = {{"mask", true}, {"fp", false}};
    return check_object(value, fields, [](std::size_t i, element v) { return i == 0 ? any_text(v) : any_optional_text(v); });
}

bool steps(element value)
{
    static constexpr Field fields[] = {{"step", true}, {"at", true}, {"ok", true}, {"stopped", false}};
    return check_list(value, [](element item) {
        return check_object(item, fields, [](std::size_t i, element v) {
            std::uint64_t at = 0;
            switch (i) {
            case 0: return any_text(v);
            case 1: return whole(v, at);
            default: return flag(v);
            }
        });
    });
}

bool item(element value)
{
    static constexpr Field fields[] = {
        {"bundleId", true},    {"name", true},        {"appStoreId", false}, {"version", false},
        {"status", true},      {"reason", false},     {"account", false},    {"fromFile", false},
        {"icon", false},       {"from", false},       {"size", false},       {"sha256", false},
        {"buy", false},        {"use", false},        {"errorCode", false},  {"steps", false},
        {"store", false},      {"storeIn", false},    {"storefront", false}, {"versionFrom", false},
        {"latestCode", false}, {"detail", false},
    };
    std::string_view bundle_id;
    std::string_view name;
    std::string_view status;
    std::optional<std::string_view> app_store_id;
    std::optional<std::string_view> icon;
    bool read = check_object(value, fields, [&](std::size_t i, element v) {
        std::uint64_t size = 0;
        switch (i) {
        case 0: return text(v, bundle_id);
        case 1: return text(v, name);
        case 2: return text(v, app_store_id);
        case 3: return any_text(v);
        case 4: return text(v, status);
        case 7: return flag(v);
        case 8: return text(v, icon);
        case 10: return whole(v, size);
        case 12:
        case 13: return account(v);
        case 15: return steps(v);
        case 16: return optional_flag(v);
        case 17: return v.is_null() || texts(v);
        default: return any_optional_text(v);
        }
    });
    return read && valid_run_item(bundle_id, name, status, app_store_id, icon);
}

bool device(element value, std::string_view& model, std::string_view& name)
{
    static constexpr Field fields[] = {{"model", true}, {"name", false}, {"ios", false}};
    return check_object(value, fields, [&](std::size_t i, element v) {
        switch (i) {
        case 0: return text(v, model);
        case 1: return text(v, name);
        default: return any_text(v);
        }
    });
}

bool source(element value)
{
    if (value.is_null()) return true;
    static constexpr Field fields[] = {{"model", true}, {"label", false}};
    return check_object(value, fields, [](std::size_t, element v) { return any_text(v); });
}

bool stop(element value)
{
    if (value.is_null()) return true;
    static constexpr Field fields[] = {{"code", true}, {"detail", false}, {"phase", false}, {"at", false}};
    std::string_view code;
    std::optional<std::string_view> detail;
    std::optional<std::string_view> phase;
    bool read = check_object(value, fields, [&](std::size_t i, element v) {
        std::uint64_t at = 0;
        switch (i) {
        case 0: return text(v, code);
        case 1: return text(v, detail);
        case 2: return text(v, phase);
        default: return v.is_null() || whole(v, at);
        }
    });
    return read && valid_run_stop(code, detail, phase);
}

bool login_trail(element value)
{
    static constexpr Field fields[] = {{"e", true}, {"at", true}};
    return check_list(value, [](element event) {
        return check_object(event, fields, [](std::size_t i, element v) {
            std::uint64_t at = 0;
            return i == 0 ? any_text(v) : whole(v, at);
        });
    });
}

std::optional<RunHead> run_head(element value, DeviceKeys& devices)
{
    static constexpr Field fields[] = {
        {"id", true},        {"startedAt", true},   {"finishedAt", true}, {"outcome", true},
        {"device", true},    {"placeholders", true}, {"accounts", false},  {"items", true},
        {"restored", false}, {"kind", false},       {"stage", false},     {"reasonCode", false},
        {"reason", false},   {"deviceLabel", false}, {"source", false},   {"appVersion", false},
        {"rev", false},      {"loginTrail", false}, {"phoneKey", false},  {"stop", false},
    };
    RunHead head;
    std::string_view outcome;
    std::string_view model;
    std::string_view name;
    std::optional<std::string_view> phone_key;
    std::size_t items = 0;
    bool read = check_object(value, fields, [&](std::size_t i, element v) {
        switch (i) {
        case 0: {
            std::string_view id;
            if (!text(v, id)) return false;
            auto parsed = Uuid::parse(id);
            if (!parsed) return false;
            head.id = *parsed;
            return true;
        }
        case 1: return whole(v, head.startedAt);
        case 2: return whole(v, head.finishedAt);
        case 3: return text(v, outcome);
        case 4: return device(v, model, name);
        case 5:
        case 16: return whole32(v);
        case 6: return texts(v);
        case 7: return check_list(v, item, &items);
        case 8: return flag(v);
        case 14: return source(v);
        case 17: return login_trail(v);
        case 18: return text(v, phone_key);
        case 19: return stop(v);
        default: return any_optional_text(v);
        }
    });
    if (!read || !valid_run_outcome(outcome) || items == 0 || items > max_run_items ||
        head.startedAt > head.finishedAt || !valid_run_model(model))
        return std::nullopt;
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

std::optional<RunHead> read_run_head(std::string_view line, bool padded, DeviceKeys& devices)
{
    auto checked = json::event_text(line, json::Bom::Refuse);
    if (!checked) return std::nullopt;
    // One parser per thread, its room kept from line to line; nesting as deep as json::parse allows.
    thread_local simdjson::dom::parser parser;
    thread_local bool ready = parser.allocate(1 << 16, json::max_depth) == simdjson::SUCCESS;
    element root;
    // What simdjson cannot parse (an integer past 64 bits where the rules only skip it) is left to
    // the reader that decides.
    if (!ready || parser.parse(checked->data(), checked->size(), !padded).get(root) != simdjson::SUCCESS) {
        auto run = records::Run::read_line(line);
        if (!run || !validate_run(*run)) return std::nullopt;
        return RunHead::of(*run, devices);
    }
    return run_head(root, devices);
}

} // namespace quindal::history
