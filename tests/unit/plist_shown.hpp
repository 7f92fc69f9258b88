/*
 * Two overloads of shown() walk a property list depth first and return it as text. One asks
 * libplist about a node, the other asks a plist::Value, and both send texts, keys, data, reals and
 * dates through the same helpers, so equal content is spelled alike. Entries keep the order their
 * reader gives them, so dictionaries that differ only in order give different text.
 */
#pragma once
// One notation for a value of either reader, libplist's tree or a read document, so that a
// difference between them shows as text: texts in quotes with every byte past printable ASCII as
// \xNN, data(...), real(...), date(seconds since 2001), [arrays] and {dictionaries}.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <plist/plist.h>

#include "common/plist.hpp"

namespace quindal::test {

// Backslash and quote are escaped too, so a quote inside a text can't pass for its end: a"b gives
// a\x22b. The loop variable is unsigned because a signed char of 0xC3 would reach %02X as
// FFFFFFC3.
inline std::string shown_bytes(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

inline std::string shown_number(const char* format, double value)
{
    char out[64];
    std::snprintf(out, sizeof out, format, value);
    return out;
}

inline std::string shown(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* start = plist_get_string_ptr(node, &length);
        return "\"" + shown_bytes(std::string_view(start, length)) + "\"";
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* start = plist_get_data_ptr(node, &length);
        return "data(" + shown_bytes(std::string_view(start, length)) + ")";
    }
    case PLIST_UINT: {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // Read as signed, so 2^64 - 1 gives -1.
        return std::to_string(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        // Seventeen significant digits tell different finite doubles apart: 0.1 gives
        // 0.10000000000000001.
        return "real(" + shown_number("%.17g", value) + ")";
    }
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0 ? "true" : "false";
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t micro = 0;
        plist_get_date_val(node, &seconds, &micro);
        // Rounded to a whole second: 5 s and 600000 microseconds give date(6).
        return "date(" + shown_number("%.0f", seconds + micro / 1e6) + ")";
    }
    case PLIST_ARRAY: {
        std::string out = "[";
        for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i)
            out += (i > 0 ? "," : "") + shown(plist_array_get_item(node, i));
        return out + "]";
    }
    case PLIST_DICT: {
        std::string out = "{";
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        for (bool first = true;; first = false) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            // A null value marks the end, with no key handed out, so leaving before the free leaks
            // nothing. Each earlier key is the caller's to free, as is the iterator.
            if (value == nullptr) break;
            out += (first ? "\"" : ",\"") + shown_bytes(key) + "\":" + shown(value);
            std::free(key);
        }
        std::free(iter);
        return out + "}";
    }
    default:
        return "?";
    }
}

inline std::string shown(const plist::Value& value)
{
    // The value must have a kind, as the result is dereferenced unchecked.
    switch (*value.kind()) {
    case plist::Kind::Text:
        // The raw bytes are shown even when text() yields nothing; the mark then follows the
        // closing quote, outside the text itself.
        return "\"" + shown_bytes(*value.text_bytes()) + "\"" + (value.text() ? "" : "(unusable)");
    case plist::Kind::Data:
        return "data(" + shown_bytes(*value.data()) + ")";
    case plist::Kind::Integer:
        // An integer that integer() can't give shows as a word, which never equals the digits the
        // libplist overload prints.
        return value.integer() ? std::to_string(*value.integer()) : "wide";
    case plist::Kind::Real:
        return "real(" + shown_number("%.17g", *value.real()) + ")";
    case plist::Kind::Boolean:
        return *value.boolean() ? "true" : "false";
    case plist::Kind::Date:
        return "date(" + shown_number("%.0f", *value.date()) + ")";
    case plist::Kind::Array: {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) out += (i > 0 ? "," : "") + shown(value.element(i));
        return out + "]";
    }
    case plist::Kind::Dict: {
        std::string out = "{";
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto key = value.key_at(i);
            out += (i > 0 ? ",\"" : "\"") + (key ? shown_bytes(*key) : "(unusable)") + "\":" + shown(value.value_at(i));
        }
        return out + "}";
    }
    default:
        return "?";
    }
}

} // namespace quindal::test
