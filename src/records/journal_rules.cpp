/*
 * Keeps one reusable parser per thread and walks values under unknown keys recursively, refusing
 * objects with repeated keys.
 */
#include "records/journal_rules.hpp"

#include "common/json_events.hpp"

namespace quindal::records::line_rules {

simdjson::dom::parser* line_parser()
{
    thread_local simdjson::dom::parser parser;
    // Runs once per thread, so a failed allocation is remembered and later calls there answer null
    // too.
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
        // Keys are compared within one object only: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
        return keys.distinct();
    }
    default: return true;
    }
}

} // namespace quindal::records::line_rules
