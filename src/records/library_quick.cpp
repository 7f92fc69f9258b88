// The quick reader of "library.json": simdjson's on-demand parser walked once, every rule of the
// event reader in library.cpp checked on the way, straight into the records. The event reader's
// lexer, a byte at a time, was most of the first change after a start. It never names a fault: a
// text it declines is read again by the event reader, whose fault texts the user sees.
//
// The two agree on what they take: simdjson's first pass refuses invalid UTF-8 and a raw control
// character in a text; the walk visits every value, so each escape, number and literal is checked,
// and the end of the document is checked too; the rest is checked here: a key given twice in any
// object, known or not, the nesting depth, a raw NUL, a byte-order mark, the kinds, null, the
// required keys, the two words of `source` and the range of `schemaVersion`. Where simdjson refuses
// more (an integer past 64 bits) the event reader decides.
//
// On-demand rather than simdjson's tree: the tree and its copies of the texts came to about 50 MiB
// of fresh pages for a 37 MiB file, and faulting them cost what the faster lexing saved.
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
#include "records/other_keys.hpp"

namespace quindal::records {
namespace {

static_assert(library_read_room >= simdjson::SIMDJSON_PADDING);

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

using simdjson::ondemand::json_type;
using simdjson::ondemand::value;

// Walks one document, forward only, never visiting a value twice.
class Walk {
public:
    // A text value's bytes: where it lies when it holds no escape, else unescaped by simdjson,
    // which checks each escape.
    bool text(value v, std::string_view& out)
    {
        // The token runs from the opening quote to the next structural character, white space
        // included.
        const std::string_view token = v.raw_json_token();
        if (token.empty() || token.front() != '"') return false;
        const std::size_t end = token.find_last_of('"');
        if (end == 0) return false;
        out = token.substr(1, end - 1);
        if (out.find('\\') != std::string_view::npos) return v.get_string().get(out) == simdjson::SUCCESS;
        // Taken all the same: a value left untaken is skipped over without checking what follows it.
        simdjson::ondemand::raw_json_string taken;
        return v.get_raw_json_string().get(taken) == simdjson::SUCCESS;
    }
    bool text(value v, std::string& out)
    {
        std::string_view bytes;
        if (!text(v, bytes)) return false;
        out.assign(bytes);
        return true;
    }
    bool text(value v, std::optional<std::string>& out)
    {
        if (literal(v, "null")) return true;
        return text(v, out.emplace());
    }

    // One of null, true and false, written whole (the token runs to the next structural
    // character, so "nulll" is one token that is no literal), and taken.
    static bool literal(value v, std::string_view word)
    {
        std::string_view token = v.raw_json_token();
        while (!token.empty() && (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' || token.back() == '\t'))
            token.remove_suffix(1);
        if (token != word) return false;
        if (word == "null") {
            bool null = false;
            return v.is_null().get(null) == simdjson::SUCCESS && null;
        }
        bool flag = false;
        return v.get_bool().get(flag) == simdjson::SUCCESS;
    }

    // A whole number within 32 bits: never one written with a fraction or an exponent, even 1.0.
    static bool whole32(value v, std::uint32_t& out)
    {
        simdjson::ondemand::number number;
        if (v.get_number().get(number) != simdjson::SUCCESS) return false;
        std::uint64_t whole = 0;
        switch (number.get_number_type()) {
        case simdjson::ondemand::number_type::signed_integer: {
            const std::int64_t signed_value = number.get_int64();
            if (signed_value < 0) return false;
            whole = static_cast<std::uint64_t>(signed_value);
            break;
        }
        case simdjson::ondemand::number_type::unsigned_integer: whole = number.get_uint64(); break;
        default: return false;
        }
        if (whole > std::numeric_limits<std::uint32_t>::max()) return false;
        out = static_cast<std::uint32_t>(whole);
        return true;
    }

    // A value under a key the records do not define: any JSON, checked in full, without a key
    // given twice in its objects.
    bool skipped(value v)
    {
        json_type type;
        if (v.type().get(type) != simdjson::SUCCESS) return false;
        switch (type) {
        case json_type::array: return list(v, [&](value item) { return skipped(item); });
        case json_type::object: {
            OtherKeys keys;
            return object(v, {}, [](std::size_t, value) { return false; }, keys);
        }
        case json_type::string: {
            std::string_view ignored;
            return text(v, ignored);
        }
        case json_type::number: {
            simdjson::ondemand::number ignored;
            return v.get_number().get(ignored) == simdjson::SUCCESS;
        }
        case json_type::boolean: return literal(v, "true") || literal(v, "false");
        case json_type::null: return literal(v, "null");
        }
        return false;
    }

    template <class One>
    bool list(value v, One one)
    {
        simdjson::ondemand::array items;
        if (!enter() || v.get_array().get(items) != simdjson::SUCCESS) return false;
        for (auto item : items) {
            value element;
            if (std::move(item).get(element) != simdjson::SUCCESS || !one(element)) return false;
        }
        --m_depth;
        return true;
    }

    template <class T, class One>
    bool read_list(value v, std::vector<T>& out, One one)
    {
        return list(v, [&](value item) { return one(item, out.emplace_back()); });
    }

    // Checks an object: `member(i, value)` reads the value of the key fields[i]; the keys no
    // record defines go to `others`. The writer puts the keys in the table's order, so each key is
    // looked for from the one after the last.
    template <class Member>
    bool object(value v, std::span<const Field> fields, Member member, OtherKeys& others)
    {
        simdjson::ondemand::object members;
        if (!enter() || v.get_object().get(members) != simdjson::SUCCESS) return false;
        std::uint32_t seen = 0;
        std::size_t next = 0;
        for (auto result : members) {
            simdjson::ondemand::field field;
            if (std::move(result).get(field) != simdjson::SUCCESS) return false;
            std::string_view key;
            if (!key_of(field, key)) return false;
            std::size_t found = fields.size();
            for (std::size_t k = 0; k < fields.size(); ++k) {
                const std::size_t i = (next + k) % fields.size();
                if (same_key(fields[i].name, key)) {
                    found = i;
                    break;
                }
            }
            if (found == fields.size()) {
                others.add(key);
                if (!skipped(field.value())) return false;
                continue;
            }
            if (seen & (1u << found)) return false;
            seen |= 1u << found;
            next = found + 1;
            if (!member(found, field.value())) return false;
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !(seen & (1u << i))) return false;
        --m_depth;
        return others.distinct();
    }
    template <class Member>
    bool object(value v, std::span<const Field> fields, Member member)
    {
        OtherKeys others;
        return object(v, fields, member, others);
    }

private:
    // Nesting as deep as the event reader allows, counted here rather than left to simdjson.
    bool enter() { return ++m_depth <= json::max_depth; }

    static bool key_of(simdjson::ondemand::field& field, std::string_view& out)
    {
        const char* start = field.key().raw();
        const char* at = start;
        while (*at != '"' && *at != '\\') ++at;
        if (*at == '"') {
            out = std::string_view(start, static_cast<std::size_t>(at - start));
            return true;
        }
        return field.unescaped_key().get(out) == simdjson::SUCCESS;
    }

    std::size_t m_depth = 0;
};

std::optional<LibraryData> read_library(simdjson::ondemand::value root)
{
    using simdjson::ondemand::value;
    Walk walk;
    static constexpr Field library_fields[] = {{"schemaVersion", true}, {"groups", true}, {"apps", true}, {"path", false}};
    static constexpr Field group_fields[] = {{"id", true}, {"name", true}};
    static constexpr Field app_fields[] = {
        {"bundleId", true},        {"name", true},    {"version", true},   {"appStoreId", false},
        {"icon", false},           {"accounts", false}, {"groupId", false}, {"savedAt", true},
        {"updatedAt", true},       {"source", true},  {"lastInstalledAt", false}, {"versions", false},
    };
    static constexpr Field version_fields[] = {{"externalVersionId", true}, {"version", true}, {"seenAt", true}};
    const auto read_version = [&](value v, LibraryVersion& out) {
        return walk.object(v, version_fields, [&](std::size_t i, value field) {
            switch (i) {
            case 0: return walk.text(field, out.externalVersionId);
            case 1: return walk.text(field, out.version);
            default: return walk.text(field, out.seenAt);
            }
        });
    };
    const auto read_app = [&](value v, LibraryApp& out) {
        return walk.object(v, app_fields, [&](std::size_t i, value field) {
            switch (i) {
            case 0: return walk.text(field, out.bundleId);
            case 1: return walk.text(field, out.name);
            case 2: return walk.text(field, out.version);
            case 3: return walk.text(field, out.appStoreId);
            case 4: return walk.text(field, out.icon);
            case 5: return walk.read_list(field, out.accounts, [&](value item, std::string& account) { return walk.text(item, account); });
            case 6: return walk.text(field, out.groupId);
            case 7: return walk.text(field, out.savedAt);
            case 8: return walk.text(field, out.updatedAt);
            case 9: {
                std::string_view word;
                if (!walk.text(field, word)) return false;
                if (word == "manual")
                    out.source = LibrarySource::Manual;
                else if (word == "installed")
                    out.source = LibrarySource::Installed;
                else
                    return false;
                return true;
            }
            case 10: return walk.text(field, out.lastInstalledAt);
            default: return walk.read_list(field, out.versions, read_version);
            }
        });
    };
    LibraryData out;
    const bool read = walk.object(root, library_fields, [&](std::size_t i, value field) {
        switch (i) {
        case 0: return Walk::whole32(field, out.schemaVersion);
        case 1: return walk.read_list(field, out.groups, [&](value v, LibraryGroup& group) {
            return walk.object(v, group_fields, [&](std::size_t k, value text) { return walk.text(text, k == 0 ? group.id : group.name); });
        });
        case 2: return walk.read_list(field, out.apps, read_app);
        default: return walk.text(field, out.path);
        }
    });
    if (!read) return std::nullopt;
    return out;
}

} // namespace

struct LibraryParser::Buffers {
    simdjson::ondemand::parser parser;
};

LibraryParser::LibraryParser() = default;
LibraryParser::~LibraryParser() = default;

LibraryParser::Buffers& LibraryParser::buffers()
{
    if (!m_buffers) m_buffers = std::make_unique<Buffers>();
    return *m_buffers;
}

std::optional<LibraryData> read_library_quick(std::string_view text, bool room, LibraryParser* kept)
{
    auto checked = json::event_text(text, json::Bom::Refuse);
    if (!checked) return std::nullopt;
    // Without an owner, a parser of its own, sized to the text and freed on return.
    std::optional<simdjson::ondemand::parser> own;
    simdjson::ondemand::parser& parser = kept != nullptr ? kept->buffers().parser : own.emplace();
    // Deeper than the walk goes: the walk declines past json::max_depth before simdjson counts
    // that far.
    constexpr std::size_t depth = json::max_depth + 2;
    if (parser.capacity() < checked->size() || parser.max_depth() != depth || own) {
        // Kept buffers grow with room, so that a library that grows a little keeps them.
        const std::size_t capacity = own ? checked->size() : checked->size() + checked->size() / 4;
        if (parser.allocate(capacity, depth) != simdjson::SUCCESS) return std::nullopt;
    }
    std::optional<simdjson::padded_string> copy;
    const char* bytes = checked->data();
    if (!room) bytes = copy.emplace(*checked).data();
    simdjson::ondemand::document document;
    if (parser.iterate(bytes, checked->size(), checked->size() + simdjson::SIMDJSON_PADDING).get(document) !=
        simdjson::SUCCESS)
        return std::nullopt;
    simdjson::ondemand::value root;
    if (document.get_value().get(root) != simdjson::SUCCESS) return std::nullopt;
    auto read = read_library(root);
    // Nothing but white space after the object.
    const char* after = nullptr;
    if (!read || document.current_location().get(after) != simdjson::OUT_OF_BOUNDS) return std::nullopt;
    return read;
}

} // namespace quindal::records
