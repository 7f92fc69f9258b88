#pragma once
// Strict reading and exact writing of the program's JSON forms.
//
// Reading: keys matched exactly; keys a record does not define are skipped; a missing required
// key, a wrong JSON kind, null where a field is not optional, or an integer outside its width or
// written with a fraction or exponent refuses the whole record, with a text that says where.
// Files refuse a key given twice; command arguments, parsed into one value first, keep the last.
// Both refuse a raw NUL byte anywhere and nesting deeper than 512 arrays and objects.
// Writing: compact, keys in the order the writer puts them, non-ASCII as it is.
// Everything here is pure and safe from any thread.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace quindal::json {

// What parsing gives, for reading: a map-based value, so finding or adding a key costs the same
// whatever the number of keys. Key order only matters in what the program writes.
using Value = nlohmann::json;
// What the writers build: keys are written in the order they were put.
using Json = nlohmann::ordered_json;

struct ReadError {
    std::string where; // a path such as "items[2].appName", empty for the top level
    std::string fault;

    std::string text() const;
    ReadError inside(std::string_view step) const;
};

template <class T>
using Read = std::expected<T, ReadError>;

enum class Duplicates { Refuse, KeepLast };
enum class Bom { Refuse, Skip };

// Parses one JSON text. Duplicates::Refuse is for files, KeepLast for command arguments.
Read<Value> parse(std::string_view text, Duplicates duplicates, Bom bom = Bom::Refuse);

// Compact text; a string that is not UTF-8 is written with U+FFFD in place of the bad bytes.
std::string dump(const Json& value);
// The same, taking the text of a raw_text value (common/json_raw.hpp) rather than copying it.
std::string dump(Json&& value);
std::string dump(const Value& value);
// Two-space indented text, as the library files are laid out.
std::string dump_pretty(const Json& value);

// ---- reading single values -------------------------------------------------------------------

Read<bool> read_bool(const Value& value);
Read<std::string> read_string(const Value& value);
Read<double> read_f64(const Value& value);
Read<std::int64_t> read_integer(const Value& value, std::int64_t min, std::int64_t max);
Read<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max);

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <class T>
concept HasReader = requires(const Value& j, T& t) {
    { read_json(j, t) } -> std::same_as<Read<void>>;
};

template <class T>
Read<void> read_value(const Value& value, T& out);
template <class T>
Read<void> read_value(const Value& value, std::map<std::string, T>& out);

template <class T>
Read<void> read_value(const Value& value, std::vector<T>& out)
{
    if (!value.is_array()) return std::unexpected(ReadError{"", "expected an array"});
    std::vector<T> items;
    items.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        T item{};
        if (auto ok = read_value(value[i], item); !ok)
            return std::unexpected(ok.error().inside("[" + std::to_string(i) + "]"));
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

// An object whose member values all read as T (a map of texts in command arguments).
template <class T>
Read<void> read_value(const Value& value, std::map<std::string, T>& out)
{
    if (!value.is_object()) return std::unexpected(ReadError{"", "expected an object"});
    std::map<std::string, T> items;
    for (const auto& [key, member] : value.items()) {
        T item{};
        if (auto ok = read_value(member, item); !ok) return std::unexpected(ok.error().inside(key));
        items[key] = std::move(item);
    }
    out = std::move(items);
    return {};
}

template <class T>
Read<void> read_value(const Value& value, T& out)
{
    if constexpr (std::same_as<T, bool>) {
        auto v = read_bool(value);
        if (!v) return std::unexpected(v.error());
        out = *v;
    } else if constexpr (std::same_as<T, std::string>) {
        auto v = read_string(value);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
    } else if constexpr (std::same_as<T, double>) {
        auto v = read_f64(value);
        if (!v) return std::unexpected(v.error());
        out = *v;
    } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
        auto v = read_unsigned(value, std::numeric_limits<T>::max());
        if (!v) return std::unexpected(v.error());
        out = static_cast<T>(*v);
    } else if constexpr (Integer<T>) {
        auto v = read_integer(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        if (!v) return std::unexpected(v.error());
        out = static_cast<T>(*v);
    } else if constexpr (std::same_as<T, Value>) {
        out = value;
    } else if constexpr (std::same_as<T, Json>) {
        out = Json(value);
    } else {
        static_assert(HasReader<T>, "no JSON reader for this type");
        return read_json(value, out);
    }
    return {};
}

// ---- reading the fields of one object --------------------------------------------------------

// Reads fields one after another; the first fault stops the rest and is what finish() answers.
//     ObjectReader in(value);
//     in.required("id", out.id).optional("name", out.name).defaulted("count", out.count);
//     return in.finish();
class ObjectReader {
public:
    explicit ObjectReader(const Value& value);
    // The reader keeps a reference: a written value would be converted into a temporary that is
    // gone before the first field is read.
    explicit ObjectReader(const Json&) = delete;
    explicit ObjectReader(Value&&) = delete;

    // The key must be there and not null.
    template <class T>
    ObjectReader& required(std::string_view key, T& out)
    {
        if (const Value* found = field(key)) {
            if (found->is_null())
                fail(key, "must not be null");
            else
                take(key, *found, out);
        } else if (!m_error) {
            fail(key, "is missing");
        }
        return *this;
    }

    // Absent or null reads as nothing.
    template <class T>
    ObjectReader& optional(std::string_view key, std::optional<T>& out)
    {
        out.reset();
        if (const Value* found = field(key); found && !found->is_null()) {
            T value{};
            if (take(key, *found, value)) out = std::move(value);
        }
        return *this;
    }

    // Absent keeps the value `out` already holds (its default); null is refused.
    template <class T>
    ObjectReader& defaulted(std::string_view key, T& out)
    {
        if (const Value* found = field(key)) {
            if (found->is_null())
                fail(key, "must not be null");
            else
                take(key, *found, out);
        }
        return *this;
    }

    // Absent or null keeps the value `out` already holds.
    template <class T>
    ObjectReader& lenient(std::string_view key, T& out)
    {
        if (const Value* found = field(key); found && !found->is_null()) take(key, *found, out);
        return *this;
    }

    bool has(std::string_view key) const;
    bool ok() const { return !m_error.has_value(); }
    void fail(std::string_view key, std::string fault);
    Read<void> finish() const;

private:
    const Value* field(std::string_view key) const;

    template <class T>
    bool take(std::string_view key, const Value& value, T& out)
    {
        if (m_error) return false;
        if (auto ok = read_value(value, out); !ok) {
            m_error = ok.error().inside(std::string(key));
            return false;
        }
        return true;
    }

    const Value& m_value;
    std::optional<ReadError> m_error;
};

// Parses a file's text (duplicates refused) and reads it into T.
template <class T>
Read<T> read_file_text(std::string_view text, Bom bom = Bom::Refuse)
{
    auto parsed = parse(text, Duplicates::Refuse, bom);
    if (!parsed) return std::unexpected(parsed.error());
    T out{};
    if (auto ok = read_value(*parsed, out); !ok) return std::unexpected(ok.error());
    return out;
}

// ---- writing ---------------------------------------------------------------------------------

template <class T>
concept HasWriter = requires(const T& t) {
    { to_json(t) } -> std::same_as<Json>;
};

template <class T>
Json write_value(const T& value)
{
    if constexpr (std::same_as<T, std::string>) {
        return Json(value);
    } else if constexpr (std::same_as<T, bool> || Integer<T> || std::same_as<T, Json>) {
        return Json(value);
    } else if constexpr (std::same_as<T, double>) {
        // JSON has no form for these; the reader refuses the null again.
        if (!std::isfinite(value)) return Json(nullptr);
        return Json(value);
    } else if constexpr (requires { typename T::value_type; requires std::same_as<T, std::vector<typename T::value_type>>; }) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(write_value(item));
        return out;
    } else {
        static_assert(HasWriter<T>, "no JSON writer for this type");
        return to_json(value);
    }
}

// Builds an object field by field, in the order of the calls.
class ObjectWriter {
public:
    template <class T>
    ObjectWriter& put(std::string_view key, const T& value)
    {
        m_out[std::string(key)] = write_value(value);
        return *this;
    }
    ObjectWriter& put(std::string_view key, const char* value)
    {
        m_out[std::string(key)] = std::string(value);
        return *this;
    }
    // Absent is written as null.
    template <class T>
    ObjectWriter& put_or_null(std::string_view key, const std::optional<T>& value)
    {
        m_out[std::string(key)] = value ? write_value(*value) : Json(nullptr);
        return *this;
    }
    // Absent is left out.
    template <class T>
    ObjectWriter& put_if(std::string_view key, const std::optional<T>& value)
    {
        if (value) m_out[std::string(key)] = write_value(*value);
        return *this;
    }
    Json take() { return std::move(m_out); }

private:
    Json m_out = Json::object();
};

} // namespace quindal::json
