#include "records/journal_rules.hpp"

#include <limits>

#include "common/json_events.hpp"

namespace quindal::records::line_rules {

simdjson::dom::parser* line_parser()
{
    thread_local simdjson::dom::parser parser;
    thread_local bool ready = parser.allocate(1 << 16, json::max_depth) == simdjson::SUCCESS;
    return ready ? &parser : nullptr;
}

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

bool whole32(element value, std::uint32_t& out)
{
    std::uint64_t v = 0;
    if (!whole(value, v) || v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace quindal::records::line_rules
