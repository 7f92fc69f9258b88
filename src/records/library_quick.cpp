// The quick reader of "library.json": simdjson's tree checked against every rule of the event
// reader in library.cpp, then copied into the records. The event reader's lexer, a byte at a time,
// was most of the first change after a start; simdjson lexes the 37 MiB of a large library several
// times faster. It never names a fault: a text it declines is read again by the event reader,
// whose fault texts the user sees.
//
// The two agree on what they take because simdjson refuses everything nlohmann refuses (invalid
// UTF-8, a lone surrogate escape, a raw control character in a text, anything after the value,
// nesting past max_depth), and the rules nlohmann leaves to the reader are checked here: a key
// given twice in any object, known or not, a raw NUL, a byte-order mark, the kinds, null, the
// required keys, the two words of `source` and the range of `schemaVersion`. Where simdjson refuses
// more (an integer past 64 bits, a number past a double's range) the event reader decides.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "common/json_events.hpp"
#include "records/library_readers.hpp"

namespace quindal::records {
namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// The keys of one object that the records do not define, which must not repeat either.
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

// A value under a key the records do not define: anything, without a key given twice in its
// objects.
bool skipped(element value)
{
    switch (value.type()) {
    case element_type::ARRAY: {
        // Held in a local: the result's value dies with the result.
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

bool text(element value, std::string& out)
{
    if (value.type() != element_type::STRING) return false;
    out.assign(value.get_string().value_unsafe());
    return true;
}

bool text(element value, std::optional<std::string>& out)
{
    if (value.is_null()) return true;
    return text(value, out.emplace());
}

// A whole number within 32 bits: never one written with a fraction or an exponent, even 1.0.
bool whole32(element value, std::uint32_t& out)
{
    std::uint64_t v = 0;
    switch (value.type()) {
    case element_type::INT64: {
        const std::int64_t signed_value = value.get_int64().value_unsafe();
        if (signed_value < 0) return false;
        v = static_cast<std::uint64_t>(signed_value);
        break;
    }
    case element_type::UINT64: v = value.get_uint64().value_unsafe(); break;
    default: return false;
    }
    if (v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(v);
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

// Checks an object: `member(i, value)` reads the value of the key fields[i]. The writer puts the
// keys in the table's order, so each key is looked for from the one after the last.
template <class Member>
bool read_object(element value, std::span<const Field> fields, Member member)
{
    if (value.type() != element_type::OBJECT) return false;
    std::uint32_t seen = 0;
    std::size_t next = 0;
    std::optional<OtherKeys> others;
    object members = value.get_object().value_unsafe();
    for (auto [key, field_value] : members) {
        std::size_t found = fields.size();
        for (std::size_t k = 0; k < fields.size(); ++k) {
            const std::size_t i = (next + k) % fields.size();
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

template <class T, class One>
bool read_list(element value, std::vector<T>& out, One one)
{
    if (value.type() != element_type::ARRAY) return false;
    array items = value.get_array().value_unsafe();
    out.reserve(items.size());
    for (element item : items)
        if (!one(item, out.emplace_back())) return false;
    return true;
}

bool read_version(element value, LibraryVersion& out)
{
    static constexpr Field fields[] = {{"externalVersionId", true}, {"version", true}, {"seenAt", true}};
    return read_object(value, fields, [&](std::size_t i, element v) {
        switch (i) {
        case 0: return text(v, out.externalVersionId);
        case 1: return text(v, out.version);
        default: return text(v, out.seenAt);
        }
    });
}

bool read_app(element value, LibraryApp& out)
{
    static constexpr Field fields[] = {
        {"bundleId", true},        {"name", true},    {"version", true},   {"appStoreId", false},
        {"icon", false},           {"accounts", false}, {"groupId", false}, {"savedAt", true},
        {"updatedAt", true},       {"source", true},  {"lastInstalledAt", false}, {"versions", false},
    };
    return read_object(value, fields, [&](std::size_t i, element v) {
        switch (i) {
        case 0: return text(v, out.bundleId);
        case 1: return text(v, out.name);
        case 2: return text(v, out.version);
        case 3: return text(v, out.appStoreId);
        case 4: return text(v, out.icon);
        case 5: return read_list(v, out.accounts, [](element item, std::string& account) { return text(item, account); });
        case 6: return text(v, out.groupId);
        case 7: return text(v, out.savedAt);
        case 8: return text(v, out.updatedAt);
        case 9: {
            if (v.type() != element_type::STRING) return false;
            const std::string_view word = v.get_string().value_unsafe();
            if (word == "manual")
                out.source = LibrarySource::Manual;
            else if (word == "installed")
                out.source = LibrarySource::Installed;
            else
                return false;
            return true;
        }
        case 10: return text(v, out.lastInstalledAt);
        default: return read_list(v, out.versions, read_version);
        }
    });
}

bool read_group(element value, LibraryGroup& out)
{
    static constexpr Field fields[] = {{"id", true}, {"name", true}};
    return read_object(value, fields, [&](std::size_t i, element v) { return text(v, i == 0 ? out.id : out.name); });
}

std::optional<LibraryData> read_library(element value)
{
    static constexpr Field fields[] = {{"schemaVersion", true}, {"groups", true}, {"apps", true}, {"path", false}};
    LibraryData out;
    const bool read = read_object(value, fields, [&](std::size_t i, element v) {
        switch (i) {
        case 0: return whole32(v, out.schemaVersion);
        case 1: return read_list(v, out.groups, read_group);
        case 2: return read_list(v, out.apps, read_app);
        default: return text(v, out.path);
        }
    });
    if (!read) return std::nullopt;
    return out;
}

} // namespace

static_assert(library_read_room >= simdjson::SIMDJSON_PADDING);

std::optional<LibraryData> read_library_quick(std::string_view text, bool room)
{
    auto checked = json::event_text(text, json::Bom::Refuse);
    if (!checked) return std::nullopt;
    // A parser of its own, sized to the text and freed on return: its tree and texts come to about
    // twice the file, too much to keep between the rare loads.
    simdjson::dom::parser parser;
    if (parser.allocate(checked->size(), json::max_depth) != simdjson::SUCCESS) return std::nullopt;
    element root;
    if (parser.parse(checked->data(), checked->size(), !room).get(root) != simdjson::SUCCESS) return std::nullopt;
    return read_library(root);
}

} // namespace quindal::records
