/*
 * Turns JSON values into XML or binary property lists for tests, without a property-list library.
 * XML is appended to one string by recursion. The binary form takes two steps: BinaryWriter
 * encodes each value as its own string, whose index serves as its reference number, and the layout
 * step joins those strings behind the header and adds the offset table and trailer. The deep_
 * functions skip JSON and loop instead, so depth costs them no call stack. The reference width
 * used while encoding must be the one given to the layout.
 */
#include "support/plist_builder.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quindal::test {
namespace {

constexpr std::string_view xml_head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                      "<plist version=\"1.0\">\n";
constexpr std::string_view xml_tail = "\n</plist>\n";

// Going byte by byte is enough for UTF-8, since the escaped characters are ASCII and cannot occur
// inside a multi-byte sequence. Quotes stay as they are because the result is only used as element
// content, not as an attribute value.
std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Uses one level of call stack per level of nesting. A null or a fractional number reaches the
// last branch and throws.
void append_xml(std::string& out, const json::Json& value)
{
    if (value.is_object()) {
        if (value.empty()) {
            out += "<dict/>";
            return;
        }
        out += "<dict>";
        for (const auto& [key, member] : value.items()) {
            out += "<key>" + escaped(key) + "</key>";
            append_xml(out, member);
        }
        out += "</dict>";
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "<array/>";
            return;
        }
        out += "<array>";
        for (const auto& member : value) append_xml(out, member);
        out += "</array>";
    } else if (value.is_string()) {
        out += "<string>" + escaped(value.get<std::string>()) + "</string>";
    } else if (value.is_boolean()) {
        out += value.get<bool>() ? "<true/>" : "<false/>";
    } else if (value.is_number_integer()) {
        out += "<integer>" + value.dump() + "</integer>";
    } else {
        throw std::runtime_error("no property-list form for " + value.dump());
    }
}

void put_big_endian(std::string& out, std::uint64_t value, std::size_t width)
{
    // Writes the highest kept byte first: 0x1234 at width 4 gives 00 00 12 34. Bits above the
    // width are dropped silently, so the width must fit the value.
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A marker with its element count: in the low four bits, or after it as a 4-byte integer.
void put_marker(std::string& out, unsigned type, std::uint64_t count)
{
    // A low half of 15 means that the count follows, so 14 is the largest count held inline: an
    // array of 14 starts with AE, one of 15 with AF 12 00 00 00 0F.
    if (count < 15) {
        out.push_back(static_cast<char>((type << 4) | count));
        return;
    }
    out.push_back(static_cast<char>((type << 4) | 0x0F));
    out.push_back(static_cast<char>(0x12));
    put_big_endian(out, count, 4);
}

// Text without a NUL or a byte past ASCII is written as ASCII, any other as UTF-16, as the
// platform's own writer does; libplist reads an ASCII one only up to a NUL, a UTF-16 one whole.
// Asked to, a text holding a NUL but nothing past ASCII is written as ASCII all the same.
bool plain_ascii(const std::string& text, NulTexts nul_texts)
{
    // Where char is signed, a byte such as 0xC3 is negative, and without the cast the comparison
    // with 0x80 would not catch it.
    for (char c : text)
        if ((c == '\0' && nul_texts == NulTexts::Utf16) || static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Expects well-formed UTF-8: the lead byte alone decides the length, and the one thing checked is
// that the sequence fits in the text.
std::vector<std::uint16_t> utf16(const std::string& text)
{
    std::vector<std::uint16_t> units;
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (at + length > text.size()) throw std::runtime_error("text is not UTF-8");
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        at += length;
        // Code points past 16 bits become a surrogate pair: U+1F600 leaves 0xF600 after the
        // subtraction, giving D83D and DE00.
        if (c >= 0x10000) {
            units.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<std::uint16_t>(c));
        }
    }
    return units;
}

// A reader splits references by the width named in the trailer, so objects passed to lay_out must
// be encoded with this one.
constexpr std::size_t ref_size = 4;
constexpr std::size_t offset_size = 4;

// Objects in the order they are numbered; references are 4 bytes.
struct BinaryWriter {
    NulTexts nul_texts;
    std::vector<std::string> objects;

    // Returns the number under which other objects refer to this value. Members are added
    // recursively before the container's bytes are stored, because those bytes need the members'
    // numbers.
    std::uint64_t add(const json::Json& value)
    {
        const std::uint64_t index = objects.size();
        // Taking the slot first gives the outermost value number 0, the default top. The bytes
        // grow in a local string, since adding members can reallocate the vector.
        objects.emplace_back();
        std::string bytes;
        if (value.is_object() && value.size() == 1 && value.contains("$doubling")) {
            // Gives the slot back so that the chain's first array takes this same number, which
            // keeps a top-level shorthand at 0.
            objects.pop_back();
            return add_doubling(value["$doubling"].get<std::size_t>());
        }
        if (value.is_object()) {
            // A dictionary stores all key references before all value references: {"a": 1} as the
            // top becomes D1, then 1, then 2, in 4-byte references.
            std::vector<std::uint64_t> keys;
            std::vector<std::uint64_t> values;
            for (const auto& [key, member] : value.items()) {
                keys.push_back(add(json::Json(key)));
                values.push_back(add(member));
            }
            put_marker(bytes, 0xD, keys.size());
            for (auto ref : keys) put_big_endian(bytes, ref, ref_size);
            for (auto ref : values) put_big_endian(bytes, ref, ref_size);
        } else if (value.is_array()) {
            std::vector<std::uint64_t> refs;
            for (const auto& member : value) refs.push_back(add(member));
            put_marker(bytes, 0xA, refs.size());
            for (auto ref : refs) put_big_endian(bytes, ref, ref_size);
        } else if (value.is_string()) {
            const auto text = value.get<std::string>();
            if (plain_ascii(text, nul_texts)) {
                put_marker(bytes, 0x5, text.size());
                bytes += text;
            } else {
                const auto units = utf16(text);
                // The count is in 16-bit units, so a character written as a surrogate pair counts
                // twice.
                put_marker(bytes, 0x6, units.size());
                for (auto unit : units) put_big_endian(bytes, unit, 2);
            }
        } else if (value.is_boolean()) {
            bytes.push_back(static_cast<char>(value.get<bool>() ? 0x09 : 0x08));
        } else if (value.is_number_integer()) {
            bytes.push_back(static_cast<char>(0x13));
            // The unsigned read keeps values above the signed maximum; negative ones are written
            // in two's complement, -1 as eight FF bytes.
            put_big_endian(bytes, value.is_number_unsigned() ? value.get<std::uint64_t>()
                                                            : static_cast<std::uint64_t>(value.get<std::int64_t>()),
                           8);
        } else {
            throw std::runtime_error("no property-list form for " + value.dump());
        }
        objects[index] = std::move(bytes);
        return index;
    }

    std::uint64_t add_doubling(std::size_t levels)
    {
        const std::uint64_t first = objects.size();
        objects.resize(first + levels);
        // Added before the loop takes references into the vector, which this call may reallocate.
        // With zero levels, the text itself gets the returned number.
        const std::uint64_t text = add(json::Json("end"));
        for (std::size_t level = 0; level < levels; ++level) {
            const std::uint64_t next = level + 1 < levels ? first + level + 1 : text;
            std::string& bytes = objects[first + level];
            put_marker(bytes, 0xA, 2);
            put_big_endian(bytes, next, ref_size);
            put_big_endian(bytes, next, ref_size);
        }
        return first;
    }
};

std::string lay_out(const std::vector<std::string>& objects, std::uint64_t top = 0)
{
    return binary_plist_with_aliases(objects, {}, offset_size, ref_size, top);
}

} // namespace

std::string binary_plist_with_aliases(const std::vector<std::string>& objects, const std::vector<std::uint64_t>& aliases,
                                      unsigned offset_width, unsigned ref_width, std::uint64_t top)
{
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    // Aliases are numbered after the real objects: with 5 objects and aliases {3, 3}, numbers 5
    // and 6 both lead to object 3.
    for (auto alias : aliases) offsets.push_back(offsets[alias]);
    const std::uint64_t table = out.size();
    for (auto offset : offsets) put_big_endian(out, offset, offset_width);
    // The trailer is 32 bytes: six zeros, the two widths, then the object count, top number and
    // table offset. Readers locate it from the end, so nothing may follow it.
    out.append(6, '\0');
    out.push_back(static_cast<char>(offset_width));
    out.push_back(static_cast<char>(ref_width));
    put_big_endian(out, offsets.size(), 8);
    put_big_endian(out, top, 8);
    put_big_endian(out, table, 8);
    return out;
}

std::string xml_plist_of(const json::Json& value)
{
    std::string out(xml_head);
    append_xml(out, value);
    out += xml_tail;
    return out;
}

std::string binary_plist_of(const json::Json& value, NulTexts nul_texts)
{
    BinaryWriter writer{nul_texts, {}};
    writer.add(value);
    return lay_out(writer.objects);
}

std::string binary_plist_of_objects(const std::vector<std::string>& objects, std::uint64_t top)
{
    return lay_out(objects, top);
}

json::Json nested_arrays(std::size_t depth, json::Json inside)
{
    json::Json value = std::move(inside);
    // Starts at 1 because the inner array counts as a level: depth 3 wraps it twice, and depths 0
    // and 1 both return it unwrapped.
    for (std::size_t i = 1; i < depth; ++i) value = json::Json::array({std::move(value)});
    return value;
}

std::string deep_xml_arrays(std::size_t depth)
{
    std::string out(xml_head);
    // Each level takes 15 characters, 7 to open and 8 to close.
    out.reserve(out.size() + depth * 15 + xml_tail.size());
    for (std::size_t i = 0; i < depth; ++i) out += "<array>";
    for (std::size_t i = 0; i < depth; ++i) out += "</array>";
    out += xml_tail;
    return out;
}

std::string deep_binary_arrays(std::size_t depth)
{
    // The depth must be at least 1, since the last object is written separately as the empty
    // innermost array. Depth 3 gives object 0 holding 1, 1 holding 2, and 2 empty.
    std::vector<std::string> objects(depth);
    for (std::size_t i = 0; i + 1 < depth; ++i) {
        put_marker(objects[i], 0xA, 1);
        put_big_endian(objects[i], i + 1, ref_size);
    }
    put_marker(objects[depth - 1], 0xA, 0);
    return lay_out(objects);
}

} // namespace quindal::test
