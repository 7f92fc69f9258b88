#pragma once
// The record rules of a journal line on simdjson's tree, for its two readers: the one that builds
// the run (journal_line.cpp) and the load's check that keeps only the run's head
// (journal/run_head.cpp). The parser has checked the syntax, UTF-8, unescaped control characters
// and the depth; what is left is here: the keys of each record, which of them are required, keys
// given twice, the values under unknown keys, and whole numbers.
//
// Included only by sources compiled with simdjson's definitions (see CMakeLists.txt). Pure and
// safe from any thread (each thread keeps its own parser).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "records/other_keys.hpp"

namespace quindal::records::line_rules {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// This thread's parser, its room kept from line to line, nesting as deep as json::parse allows;
// none when its room cannot be had.
simdjson::dom::parser* line_parser();

// A value under a key no record defines, or in an array of such: anything, without a key given
// twice in any of its objects.
bool skipped(element value);

// A whole number: never one written with a fraction or an exponent, even 1.0, nor a negative one.
// Inline, as the load meets several in every app of every line.
inline bool whole(element value, std::uint64_t& out)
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

// The same within 32 bits.
inline bool whole32(element value, std::uint32_t& out)
{
    std::uint64_t v = 0;
    if (!whole(value, v) || v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// One key of a record.
struct Field {
    std::string_view name;
    bool required;
};

using records::OtherKeys;

// Keys are short and nearly always the expected one: compared in place rather than through memcmp,
// in two overlapping words that between them cover the key, so without a loop over its bytes.
inline bool same_key(std::string_view a, std::string_view b)
{
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    const auto same = [&]<class Word>(Word, std::size_t at) {
        Word p;
        Word q;
        std::memcpy(&p, x + at, sizeof p);
        std::memcpy(&q, y + at, sizeof q);
        return p == q;
    };
    if (n > 16) return std::memcmp(x, y, n) == 0;
    if (n >= 8) return same(std::uint64_t{}, 0) && same(std::uint64_t{}, n - 8);
    if (n >= 4) return same(std::uint32_t{}, 0) && same(std::uint32_t{}, n - 4);
    // One to three bytes: the first, the middle and the last are all of them.
    return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
}

// Whether `value` is an object of the record `fields` describes: each key at most once, the
// required ones present, unknown ones skipped(), and `member(i, value)` true for the value of each
// key fields[i]. Writers put the keys in the table's order, so each key is looked for from the one
// after the last.
template <class Member>
bool each_member(element value, std::span<const Field> fields, Member member)
{
    if (value.type() != element_type::OBJECT) return false;
    std::uint32_t seen = 0;
    std::size_t next = 0;
    std::optional<OtherKeys> others;
    // value_unsafe() answers a reference into its temporary: the handle is copied out first.
    object members = value.get_object().value_unsafe();
    for (auto [key, field_value] : members) {
        std::size_t found = fields.size();
        // Wrapped by a subtraction: a division per key costs more than the key's comparison.
        for (std::size_t k = 0, i = next; k < fields.size(); ++k, ++i) {
            if (i == fields.size()) i = 0;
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

// The keys of each record, in the order the writers put them; the enums name their places.
namespace run_key {
enum : std::size_t {
    id, startedAt, finishedAt, outcome, device, placeholders, accounts, items, restored, kind, stage, reasonCode,
    reason, deviceLabel, source, appVersion, rev, loginTrail, phoneKey, stop, count
};
} // namespace run_key
inline constexpr Field run_fields[] = {
    {"id", true},        {"startedAt", true},   {"finishedAt", true}, {"outcome", true},
    {"device", true},    {"placeholders", true}, {"accounts", false},  {"items", true},
    {"restored", false}, {"kind", false},       {"stage", false},     {"reasonCode", false},
    {"reason", false},   {"deviceLabel", false}, {"source", false},   {"appVersion", false},
    {"rev", false},      {"loginTrail", false}, {"phoneKey", false},  {"stop", false},
};
static_assert(std::size(run_fields) == run_key::count);

namespace item_key {
enum : std::size_t {
    bundleId, name, appStoreId, version, status, reason, account, fromFile, icon, from, size, sha256, buy, use,
    errorCode, steps, store, storeIn, storefront, versionFrom, latestCode, detail, count
};
} // namespace item_key
inline constexpr Field item_fields[] = {
    {"bundleId", true},    {"name", true},        {"appStoreId", false}, {"version", false},
    {"status", true},      {"reason", false},     {"account", false},    {"fromFile", false},
    {"icon", false},       {"from", false},       {"size", false},       {"sha256", false},
    {"buy", false},        {"use", false},        {"errorCode", false},  {"steps", false},
    {"store", false},      {"storeIn", false},    {"storefront", false}, {"versionFrom", false},
    {"latestCode", false}, {"detail", false},
};
static_assert(std::size(item_fields) == item_key::count);

namespace account_key {
enum : std::size_t { mask, fp, count };
} // namespace account_key
inline constexpr Field account_fields[] = {{"mask", true}, {"fp", false}};
static_assert(std::size(account_fields) == account_key::count);

namespace device_key {
enum : std::size_t { model, name, ios, count };
} // namespace device_key
inline constexpr Field device_fields[] = {{"model", true}, {"name", false}, {"ios", false}};
static_assert(std::size(device_fields) == device_key::count);

namespace source_key {
enum : std::size_t { model, label, count };
} // namespace source_key
inline constexpr Field source_fields[] = {{"model", true}, {"label", false}};
static_assert(std::size(source_fields) == source_key::count);

namespace stop_key {
enum : std::size_t { code, detail, phase, at, count };
} // namespace stop_key
inline constexpr Field stop_fields[] = {{"code", true}, {"detail", false}, {"phase", false}, {"at", false}};
static_assert(std::size(stop_fields) == stop_key::count);

namespace step_key {
enum : std::size_t { step, at, ok, stopped, count };
} // namespace step_key
inline constexpr Field step_fields[] = {{"step", true}, {"at", true}, {"ok", true}, {"stopped", false}};
static_assert(std::size(step_fields) == step_key::count);

namespace login_key {
enum : std::size_t { e, at, count };
} // namespace login_key
inline constexpr Field login_fields[] = {{"e", true}, {"at", true}};
static_assert(std::size(login_fields) == login_key::count);

} // namespace quindal::records::line_rules
