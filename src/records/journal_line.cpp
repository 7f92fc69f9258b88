#include "records/journal_line.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <simdjson.h>

#include "common/json_events.hpp"

namespace quindal::records {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// The parser has checked the syntax, UTF-8, unescaped control characters and the depth; what is
// left are the record rules, as the event reader applies them: each function answers whether the
// value reads as its target.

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

// A value under a key no record defines, or in an array of such: anything, without a key given
// twice in any of its objects.
bool skipped(element value)
{
    switch (value.type()) {
    case element_type::ARRAY: {
        // value_unsafe() answers a reference into its temporary: the handle is copied out first.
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

bool read(element value, std::string& out)
{
    if (value.type() != element_type::STRING) return false;
    out = std::string(value.get_string().value_unsafe());
    return true;
}

bool read(element value, std::optional<std::string>& out)
{
    if (value.is_null()) return true;
    if (value.type() != element_type::STRING) return false;
    out.emplace(value.get_string().value_unsafe());
    return true;
}

bool read(element value, Uuid& out)
{
    if (value.type() != element_type::STRING) return false;
    auto id = Uuid::parse(value.get_string().value_unsafe());
    if (!id) return false;
    out = *id;
    return true;
}

// A whole number: never one written with a fraction or an exponent, even 1.0.
bool read(element value, std::uint64_t& out)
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

bool read(element value, std::uint32_t& out)
{
    std::uint64_t v = 0;
    if (!read(value, v) || v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool read(element value, std::optional<std::uint64_t>& out)
{
    if (value.is_null()) return true;
    return read(value, out.emplace());
}

bool read(element value, bool& out)
{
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
    out.reserve(items.size());
    for (element item : items)
        if (!read(item, out.emplace_back())) return false;
    return true;
}

bool read(element value, std::optional<std::vector<std::string>>& out)
{
    if (value.is_null()) return true;
    return read(value, out.emplace());
}

// A record's keys: which are required, and where each one's value goes.
struct Field {
    std::string_view name;
    bool required;
};

// Reads an object into `out`: `member(out, i, value)` reads the value of the key fields[i].
// Writers put the keys in the table's order, so each key is looked for from the one after the last.
template <class Record, class Member>
bool read_object(element value, std::span<const Field> fields, Record& out, Member member)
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
            if (fields[i].name == key) {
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
        if (!member(out, found, field_value)) return false;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !(seen & (1u << i))) return false;
    return !others || others->distinct();
}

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
    static constexpr Field fields[] = {{"mask", true}, {"fp", false}};
    return read_object(value, fields, out, [](Account& a, std::size_t i, element v) {
        switch (i) {
        case 0: return read(v, a.mask);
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
    static constexpr Field fields[] = {{"model", true}, {"name", false}, {"ios", false}};
    return read_object(value, fields, out, [](Device& d, std::size_t i, element v) {
        switch (i) {
        case 0: return read(v, d.model);
        case 1: return read(v, d.name);
        default: return read(v, d.ios);
        }
    });
}

bool read(element value, std::optional<DeviceRef>& out)
{
    if (value.is_null()) return true;
    static constexpr Field fields[] = {{"model", true}, {"label", false}};
    return read_object(value, fields, out.emplace(), [](DeviceRef& d, std::size_t i, element v) {
        switch (i) {
        case 0: return read(v, d.model);
        default: return read(v, d.label);
        }
    });
}

bool read(element value, std::optional<Stop>& out)
{
    if (value.is_null()) return true;
    static constexpr Field fields[] = {{"code", true}, {"detail", false}, {"phase", false}, {"at", false}};
    return read_object(value, fields, out.emplace(), [](Stop& s, std::size_t i, element v) {
        switch (i) {
        case 0: return read(v, s.code);
        case 1: return read(v, s.detail);
        case 2: return read(v, s.phase);
        default: return read(v, s.at);
        }
    });
}

bool read(element value, std::vector<Step>& out)
{
    static constexpr Field fields[] = {{"step", true}, {"at", true}, {"ok", true}, {"stopped", false}};
    return read_list(value, out, [](element item, Step& step) {
        return read_object(item, fields, step, [](Step& s, std::size_t i, element v) {
            switch (i) {
            case 0: return read(v, s.step);
            case 1: return read(v, s.at);
            case 2: return read(v, s.ok);
            default: return read(v, s.stopped);
            }
        });
    });
}

bool read(element value, std::vector<LoginEvent>& out)
{
    static constexpr Field fields[] = {{"e", true}, {"at", true}};
    return read_list(value, out, [](element item, LoginEvent& event) {
        return read_object(item, fields, event, [](LoginEvent& e, std::size_t i, element v) {
            switch (i) {
            case 0: return read(v, e.e);
            default: return read(v, e.at);
            }
        });
    });
}

bool read(element value, std::vector<Item>& out)
{
    static constexpr Field fields[] = {
        {"bundleId", true},    {"name", true},        {"appStoreId", false}, {"version", false},
        {"status", true},      {"reason", false},     {"account", false},    {"fromFile", false},
        {"icon", false},       {"from", false},       {"size", false},       {"sha256", false},
        {"buy", false},        {"use", false},        {"errorCode", false},  {"steps", false},
        {"store", false},      {"storeIn", false},    {"storefront", false}, {"versionFrom", false},
        {"latestCode", false}, {"detail", false},
    };
    return read_list(value, out, [](element item, Item& into) {
        return read_object(item, fields, into, [](Item& t, std::size_t i, element v) {
            switch (i) {
            case 0: return read(v, t.bundleId);
            case 1: return read(v, t.name);
            case 2: return read(v, t.appStoreId);
            case 3: return read(v, t.version);
            case 4: return read(v, t.status);
            case 5: return read(v, t.reason);
            case 6: return read(v, t.account);
            case 7: return read(v, t.fromFile);
            case 8: return read(v, t.icon);
            case 9: return read(v, t.from);
            case 10: return read(v, t.size);
            case 11: return read(v, t.sha256);
            case 12: return read(v, t.buy);
            case 13: return read(v, t.use);
            case 14: return read(v, t.errorCode);
            case 15: return read(v, t.steps);
            case 16: return read(v, t.store);
            case 17: return read(v, t.storeIn);
            case 18: return read(v, t.storefront);
            case 19: return read(v, t.versionFrom);
            case 20: return read(v, t.latestCode);
            default: return read(v, t.detail);
            }
        });
    });
}

bool read(element value, Run& out)
{
    static constexpr Field fields[] = {
        {"id", true},        {"startedAt", true},   {"finishedAt", true}, {"outcome", true},
        {"device", true},    {"placeholders", true}, {"accounts", false},  {"items", true},
        {"restored", false}, {"kind", false},       {"stage", false},     {"reasonCode", false},
        {"reason", false},   {"deviceLabel", false}, {"source", false},   {"appVersion", false},
        {"rev", false},      {"loginTrail", false}, {"phoneKey", false},  {"stop", false},
    };
    return read_object(value, fields, out, [](Run& r, std::size_t i, element v) {
        switch (i) {
        case 0: return read(v, r.id);
        case 1: return read(v, r.startedAt);
        case 2: return read(v, r.finishedAt);
        case 3: return read(v, r.outcome);
        case 4: return read(v, r.device);
        case 5: return read(v, r.placeholders);
        case 6: return read(v, r.accounts);
        case 7: return read(v, r.items);
        case 8: return read(v, r.restored);
        case 9: return read(v, r.kind);
        case 10: return read(v, r.stage);
        case 11: return read(v, r.reasonCode);
        case 12: return read(v, r.reason);
        case 13: return read(v, r.deviceLabel);
        case 14: return read(v, r.source);
        case 15: return read(v, r.appVersion);
        case 16: return read(v, r.rev);
        case 17: return read(v, r.loginTrail);
        case 18: return read(v, r.phoneKey);
        default: return read(v, r.stop);
        }
    });
}

} // namespace

LineRead read_run_line_fast(std::string_view text, Run& out)
{
    auto checked = json::event_text(text, json::Bom::Refuse);
    if (!checked) return LineRead::Refused;
    // One parser per thread, its room kept from line to line; nesting as deep as json::parse allows.
    thread_local simdjson::dom::parser parser;
    thread_local bool ready = parser.allocate(1 << 16, json::max_depth) == simdjson::SUCCESS;
    if (!ready) return LineRead::Unparsed;
    element root;
    if (parser.parse(checked->data(), checked->size()).get(root) != simdjson::SUCCESS) return LineRead::Unparsed;
    out = Run{};
    return read(root, out) ? LineRead::Taken : LineRead::Refused;
}

} // namespace quindal::records
