#include "common/json.hpp"

#include <set>

namespace quindal::json {
namespace {

struct DuplicateKey {
    std::string key;
};

} // namespace

std::string ReadError::text() const
{
    return where.empty() ? fault : where + ": " + fault;
}

ReadError ReadError::inside(std::string_view step) const
{
    std::string path(step);
    if (!where.empty()) {
        if (where.front() != '[') path += '.';
        path += where;
    }
    return ReadError{std::move(path), fault};
}

Read<Value> parse(std::string_view text, Duplicates duplicates, Bom bom)
{
    if (text.starts_with("\xEF\xBB\xBF")) {
        // nlohmann skips a byte-order mark without a word; only some files may carry one.
        if (bom == Bom::Refuse) return std::unexpected(ReadError{"", "a byte-order mark is not allowed"});
        text.remove_prefix(3);
    }
    try {
        if (duplicates == Duplicates::KeepLast) return Value::parse(text);
        std::vector<std::set<std::string>> seen;
        Value::parser_callback_t check = [&seen](int, Value::parse_event_t event, Value& parsed) {
            switch (event) {
            case Value::parse_event_t::object_start:
                seen.emplace_back();
                break;
            case Value::parse_event_t::object_end:
                seen.pop_back();
                break;
            case Value::parse_event_t::key:
                if (!seen.back().insert(parsed.get<std::string>()).second)
                    throw DuplicateKey{parsed.get<std::string>()};
                break;
            default:
                break;
            }
            return true;
        };
        return Value::parse(text, check);
    } catch (const DuplicateKey& duplicate) {
        return std::unexpected(ReadError{"", "the key \"" + duplicate.key + "\" is given twice"});
    } catch (const Value::exception& error) {
        return std::unexpected(ReadError{"", std::string("not valid JSON: ") + error.what()});
    }
}

std::string dump(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump(const Value& value)
{
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string dump_pretty(const Json& value)
{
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
    if (!value.is_number()) return std::unexpected(ReadError{"", "expected a number"});
    return value.get<double>();
}

Read<std::int64_t> read_integer(const Value& value, std::int64_t min, std::int64_t max)
{
    // A fraction or an exponent makes nlohmann keep a float, even for 1.0 or 1e3.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(max)) return std::unexpected(ReadError{"", "integer out of range"});
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < min || v > max) return std::unexpected(ReadError{"", "integer out of range"});
        return v;
    }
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
        if (value.get<std::int64_t>() < 0) return std::unexpected(ReadError{"", "integer out of range"});
        auto v = static_cast<std::uint64_t>(value.get<std::int64_t>());
        if (v > max) return std::unexpected(ReadError{"", "integer out of range"});
        return v;
    }
    return std::unexpected(ReadError{"", "expected a whole number"});
}

ObjectReader::ObjectReader(const Value& value) : m_value(value)
{
    if (!value.is_object()) m_error = ReadError{"", "expected an object"};
}

const Value* ObjectReader::field(std::string_view key) const
{
    if (m_error) return nullptr;
    auto found = m_value.find(key);
    return found == m_value.end() ? nullptr : &*found;
}

bool ObjectReader::has(std::string_view key) const
{
    return m_value.is_object() && m_value.contains(key);
}

void ObjectReader::fail(std::string_view key, std::string fault)
{
    if (!m_error) m_error = ReadError{std::string(key), std::move(fault)};
}

Read<void> ObjectReader::finish() const
{
    if (m_error) return std::unexpected(*m_error);
    return {};
}

} // namespace quindal::json
