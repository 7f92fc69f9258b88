/*
 * Parses JSON text more strictly than nlohmann does by itself, reads typed values out of the
 * result, and writes values back as text. parse passes the text through event_text and then lets
 * nlohmann's event parser drive a Builder, whose result() gives the finished tree or the fault.
 * The single-value readers report faults with an empty path, and each enclosing level adds its own
 * step through ReadError::inside. ObjectReader remembers the first fault until finish(). raw_text
 * wraps finished text so that dump can hand it out unchanged.
 */
#include "common/json.hpp"
#include "common/json_raw.hpp"
#include "common/json_events.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace quindal::json {

std::string ReadError::text() const
{
    return where.empty() ? fault : where + ": " + fault;
}

ReadError ReadError::inside(std::string_view step) const
{
    // The path grows from the inside out: "appName" inside "[2]" becomes "[2].appName", and that
    // inside "items" becomes "items[2].appName". An index gets no dot before it.
    std::string path(step);
    if (!where.empty()) {
        if (where.front() != '[') path += '.';
        path += where;
    }
    return ReadError{std::move(path), fault};
}

namespace {

// Builds the value from nlohmann's event parser, which lexes iteratively, checking on the way
// what the plain parser lets through: a key given twice and nesting past max_depth. The key
// check rides on the object being built, a map: one lookup per key, whatever the object's size.
class Builder {
public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    explicit Builder(Duplicates duplicates) : m_duplicates(duplicates) {}

    // These are the callbacks nlohmann calls; answering true lets the parse go on, false ends it.
    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(number_integer_t value) { return put(value); }
    bool number_unsigned(number_unsigned_t value) { return put(value); }
    bool number_float(number_float_t value, const string_t&) { return put(value); }
    bool string(string_t& value) { return put(std::move(value)); }
    bool binary(binary_t& value) { return put(Value::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& key)
    {
        // The parser reports a key only within an object, so the innermost open container is one.
        auto& members = m_open.back()->get_ref<Value::object_t&>();
        // Adds the key with a null value, or finds the existing member and leaves it alone. The
        // key text is read back from the member, since `key` may have been moved from.
        auto [member, added] = members.try_emplace(std::move(key));
        if (!added) {
            // For {"a":1,"a":2}, Refuse stops at the second "a", while KeepLast clears the 1 and
            // the next value event stores the 2.
            if (m_duplicates == Duplicates::Refuse) {
                m_error = duplicate_key(member->first);
                return false;
            }
            // The later value takes the place of the earlier one.
            member->second = nullptr;
        }
        // The next value event fills this slot. Nested objects overwrite the pointer, but after
        // one closes a new key arrives before the next member value.
        m_member = &member->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        m_error = not_json(error);
        return false;
    }

    Read<Value> result(bool parsed)
    {
        // Tested before `parsed`, which is also false when a callback stopped the parse; the
        // specific fault would otherwise be lost.
        if (m_error) return std::unexpected(std::move(*m_error));
        if (!parsed) return std::unexpected(ReadError{"", "not valid JSON"});
        return std::move(m_root);
    }

private:
    template <class T>
    bool put(T&& value)
    {
        place(Value(std::forward<T>(value)));
        return true;
    }

    bool open(Value&& container)
    {
        // The size is the number of containers open now, so the 512th level opens and the 513th is
        // refused.
        if (m_open.size() == max_depth) {
            m_error = nested_too_deep();
            return false;
        }
        // The pointer stays valid while the container is open: its parent array receives no
        // further element, and so cannot reallocate, until this one is closed.
        m_open.push_back(place(std::move(container)));
        return true;
    }

    bool close()
    {
        // The container already sits in its place in the tree; only the path to it gets shorter.
        m_open.pop_back();
        return true;
    }

    Value* place(Value&& value)
    {
        // With nothing open, the value is the whole document, which may also be a bare number or
        // string.
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Value& parent = *m_open.back();
        if (parent.is_array()) {
            auto& items = parent.get_ref<Value::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *m_member = std::move(value);
        return m_member;
    }

    Duplicates m_duplicates;
    Value m_root;
    // The open containers from the root to the innermost, as pointers into m_root; a Builder must
    // therefore not be copied or moved during a parse.
    std::vector<Value*> m_open;
    // Where the value of the last key goes; used only while the innermost container is an object.
    Value* m_member = nullptr;
    std::optional<ReadError> m_error;
};

} // namespace

ReadError nested_too_deep()
{
    return ReadError{"", "nested deeper than " + std::to_string(max_depth) + " levels"};
}

ReadError duplicate_key(std::string_view key)
{
    return ReadError{"", "the key \"" + std::string(key) + "\" is given twice"};
}

ReadError not_json(const nlohmann::detail::exception& error)
{
    return ReadError{"", std::string("not valid JSON: ") + error.what()};
}

Read<std::string_view> event_text(std::string_view text, Bom bom)
{
    if (text.starts_with("\xEF\xBB\xBF")) {
        // nlohmann skips a byte-order mark without a word; only some files may carry one.
        if (bom == Bom::Refuse) return std::unexpected(ReadError{"", "a byte-order mark is not allowed"});
        // The NUL offset below counts from after the mark, so a NUL directly behind it is reported
        // at offset 0.
        text.remove_prefix(3);
    }
    // nlohmann takes a raw NUL for the end of the text and would read what comes before it alone.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected(ReadError{"", "a NUL byte at offset " + std::to_string(nul) + " is not allowed"});
    return text;
}

Read<Value> parse(std::string_view text, Duplicates duplicates, Bom bom)
{
    auto checked = event_text(text, bom);
    if (!checked) return std::unexpected(checked.error());
    Builder builder(duplicates);
    // A false answer covers both broken syntax and a stop by the builder; result() tells them
    // apart.
    bool parsed = Value::sax_parse(*checked, &builder);
    return builder.result(parsed);
}

namespace {
// The one key of the object raw_text makes. A NUL byte starts it: no answer of a command holds one.
constexpr std::string_view raw_text_key{"\0raw text", 9};

// The text a raw_text value carries, or nothing for any other value.
const std::string* raw_text_in(const Json& value)
{
    // Only the exact shape raw_text makes counts: one member, with that key, holding a string.
    if (!value.is_object() || value.size() != 1) return nullptr;
    const auto member = value.begin();
    if (member.key() != raw_text_key || !member.value().is_string()) return nullptr;
    return &member.value().get_ref<const std::string&>();
}
} // namespace

Json raw_text(std::string_view text)
{
    Json value = Json::object();
    value[std::string(raw_text_key)] = std::string(text);
    return value;
}

std::string dump(const Json& value)
{
    // Looks at the outermost value only; a raw_text value nested in another one is written as an
    // ordinary object.
    if (const std::string* text = raw_text_in(value)) return *text;
    // An indent of -1 puts everything on one line, false leaves non-ASCII unescaped, and the
    // replace handler keeps invalid UTF-8 from throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump(Json&& value)
{
    // The text itself is handed on: a library's answer is tens of megabytes.
    if (raw_text_in(value)) return std::move(value.begin().value().get_ref<std::string&>());
    return dump(static_cast<const Json&>(value));
}

std::string dump(const Value& value)
{
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string dump_pretty(const Json& value)
{
    // Does not unwrap a raw_text value, unlike the compact form.
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Read<bool> read_bool(const Value& value)
{
    if (!value.is_boolean()) return std::unexpected(ReadError{"", "expected true or false"});
    return value.get<bool>();
}

Read<std::string> read_string(const Value& value)
{
    if (!value.is_string()) return std::unexpected(ReadError{"", "expected a string"});
    return value.get<std::string>();
}

Read<double> read_f64(const Value& value)
{
    // Whole numbers count too: 3 reads as 3.0. Beyond 2^53 an integer may be rounded.
    if (!value.is_number()) return std::unexpected(ReadError{"", "expected a number"});
    return value.get<double>();
}

Read<std::int64_t> read_integer(const Value& value, std::int64_t min, std::int64_t max)
{
    // A fraction or an exponent makes nlohmann keep a float, even for 1.0 or 1e3.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        // Compared as unsigned before the cast: 9223372036854775808 would turn negative as int64_t
        // and slip under the limit.
        if (v > static_cast<std::uint64_t>(max)) return std::unexpected(ReadError{"", "integer out of range"});
        return static_cast<std::int64_t>(v);
    }
    // This test is also true for unsigned values, so it must come second. Parsed numbers with a
    // minus sign arrive here.
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < min || v > max) return std::unexpected(ReadError{"", "integer out of range"});
        return v;
    }
    // Integers too large for 64 bits end here as well, since nlohmann keeps them as floats.
    return std::unexpected(ReadError{"", "expected a whole number"});
}

Read<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max)
{
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > max) return std::unexpected(ReadError{"", "integer out of range"});
        return v;
    }
    if (value.is_number_integer()) {
        // The sign is tested before the cast, which would turn -1 into 18446744073709551615. A
        // parsed -0 passes as 0.
        if (value.get<std::int64_t>() < 0) return std::unexpected(ReadError{"", "integer out of range"});
        auto v = static_cast<std::uint64_t>(value.get<std::int64_t>());
        if (v > max) return std::unexpected(ReadError{"", "integer out of range"});
        return v;
    }
    return std::unexpected(ReadError{"", "expected a whole number"});
}

ObjectReader::ObjectReader(const Value& value) : m_value(value)
{
    // A constructor cannot return a fault, so it is stored here and comes out of finish().
    if (!value.is_object()) m_error = ReadError{"", "expected an object"};
}

const Value* ObjectReader::field(std::string_view key) const
{
    // After a fault each lookup answers nullptr, just as for an absent key; required() checks
    // m_error to tell the two apart. A member holding null still gives a pointer.
    if (m_error) return nullptr;
    auto found = m_value.find(key);
    return found == m_value.end() ? nullptr : &*found;
}

bool ObjectReader::has(std::string_view key) const
{
    // Independent of any earlier fault, and true for a member that is null.
    return m_value.is_object() && m_value.contains(key);
}

void ObjectReader::fail(std::string_view key, std::string fault)
{
    // The first fault wins, so calling this after another failure changes nothing.
    if (!m_error) m_error = ReadError{std::string(key), std::move(fault)};
}

Read<void> ObjectReader::finish() const
{
    // Copies the fault, so finish() can be called again with the same answer.
    if (m_error) return std::unexpected(*m_error);
    return {};
}

} // namespace quindal::json
