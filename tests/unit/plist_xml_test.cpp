// The XML form of the program's property-list reader: lists as real producers write them read to
// the values libplist 2.2 reads (libplist is linked here as the oracle), bytes that are no XML
// characters kept inside texts, entities never declared or expanded, the list handed to the XML
// parser in slices, and memory that follows the list's size.
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "common/plist.hpp"
#include "common/plist_xml.hpp"
#include "support/peak_memory.hpp"

namespace quindal {
namespace {

using plist::Fault;
using plist::Kind;
using namespace std::string_literals;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

Plist libplist_xml(std::string_view bytes)
{
    plist_t node = nullptr;
    plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
    return Plist(node);
}

// One notation for a value of either reader, so that a difference shows as text.
std::string shown_bytes(std::string_view bytes)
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

std::string shown_number(const char* format, double value)
{
    char out[64];
    std::snprintf(out, sizeof out, format, value);
    return out;
}

std::string shown(plist_t node)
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
        return std::to_string(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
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

std::string shown(const plist::Value& value)
{
    switch (*value.kind()) {
    case Kind::Text:
        return "\"" + shown_bytes(*value.text_bytes()) + "\"" + (value.text() ? "" : "(unusable)");
    case Kind::Data:
        return "data(" + shown_bytes(*value.data()) + ")";
    case Kind::Integer:
        return value.integer() ? std::to_string(*value.integer()) : "wide";
    case Kind::Real:
        return "real(" + shown_number("%.17g", *value.real()) + ")";
    case Kind::Boolean:
        return *value.boolean() ? "true" : "false";
    case Kind::Date:
        return "date(" + shown_number("%.0f", *value.date()) + ")";
    case Kind::Array: {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) out += (i > 0 ? "," : "") + shown(value.element(i));
        return out + "]";
    }
    case Kind::Dict: {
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

// What the reader makes of the bytes, in the notation above, or its fault.
std::string ours(std::string_view bytes)
{
    auto read = plist::read_xml(bytes);
    if (!read) return "fault " + std::to_string(static_cast<int>(read.error()));
    return shown(read->root());
}

// The same through the tree, or "not through the tree" where it gives the list up.
std::string through_tree(std::string_view bytes)
{
    auto read = plist::detail::read_xml_tree(bytes, std::size_t{1} << 30);
    if (!read) return "not through the tree";
    if (!*read) return "fault " + std::to_string(static_cast<int>(read->error()));
    return shown((*read)->root());
}

std::string theirs(std::string_view bytes)
{
    Plist read = libplist_xml(bytes);
    return read ? shown(read.get()) : "refused";
}

const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string plist_of(std::string_view body)
{
    return "<plist version=\"1.0\">" + std::string(body) + "</plist>";
}

std::string in_plist(std::string_view body)
{
    return declaration + plist_of(body);
}

// An XML list written at random in the ways producers write one: with or without the declaration,
// the DOCTYPE and the <plist> around the value; indented by tabs, spaces or not at all, with "\n"
// or "\r\n" line ends; comments and processing instructions between elements; texts and keys with
// the named entities, numeric references, CDATA, comments, line breaks, characters past ASCII, and
// bytes no XML allows (invalid UTF-8, control characters) as lists from phones carry; integers in
// decimal and hexadecimal, reals in several notations, dates, data wrapped at any width; empty
// elements in their short and long forms.
class ProducerList {
public:
    explicit ProducerList(std::uint64_t seed) : m_random(seed) {}

    std::string make()
    {
        m_indent = std::array<const char*, 3>{"", "\t", "  "}[below(3)];
        m_line_end = chance(20) ? "\r\n" : chance(80) ? "\n" : "";
        std::string out;
        if (chance(80)) out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + m_line_end;
        if (chance(60))
            out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">" + m_line_end;
        if (chance(20)) out += "<!-- written by a test -->" + m_line_end;
        const bool wrapped = chance(90);
        if (wrapped) out += (chance(80) ? "<plist version=\"1.0\">" : "<plist>") + m_line_end;
        out += container(chance(50), 0);
        if (wrapped) out += m_line_end + "</plist>" + m_line_end;
        return out;
    }

    std::size_t bad_bytes = 0;   // bytes that are no XML character, written inside texts
    std::size_t carriage_returns = 0;

private:
    std::uint64_t below(std::uint64_t bound) { return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(m_random); }
    bool chance(unsigned percent) { return below(100) < percent; }

    std::string indent(int depth)
    {
        std::string out = m_line_end;
        for (int i = 0; i < depth; ++i) out += m_indent;
        if (chance(3)) out += "<!-- between -->" + m_line_end;
        if (chance(2)) out += "<?producer note?>";
        return out;
    }

    std::string text()
    {
        static constexpr const char* pieces[] = {
            "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#1080;", "&#x1F600;", "&#65;", "<![CDATA[a<b&c]]>",
            "<![CDATA[]]>", "<!-- inside -->", "&#x1;", "&#31;", "Ж", "中", "\xF0\x9F\x98\x80", "\t", " ", "\n", "'", "\"",
        };
        std::string out;
        for (auto n = below(12); n > 0; --n) {
            const auto pick = below(100);
            if (pick < 50) {
                out.push_back(static_cast<char>('a' + below(26)));
            } else if (pick < 80) {
                out += pieces[below(std::size(pieces))];
            } else if (pick < 88) {
                // Bytes past ASCII that make no UTF-8, or a lone lead byte.
                out.push_back(static_cast<char>(0x80 + below(0x80)));
                ++bad_bytes;
            } else if (pick < 94) {
                static constexpr char controls[] = {1, 2, 7, 8, 0x0B, 0x0C, 0x0E, 0x1B, 0x1F};
                out.push_back(controls[below(std::size(controls))]);
                ++bad_bytes;
            } else {
                out += chance(50) ? "\r\n" : "\r";
                ++carriage_returns;
            }
        }
        return out;
    }

    std::string scalar()
    {
        switch (below(11)) {
        case 0:
        case 1:
            return "<string>" + text() + "</string>";
        case 2:
            return chance(50) ? "<string/>" : "<string></string>";
        case 3: {
            const std::int64_t value = chance(50) ? static_cast<std::int64_t>(m_random()) >> below(63)
                                                  : static_cast<std::int64_t>(below(1000)) - 500;
            if (value >= 0 && chance(15)) {
                char hex[32];
                std::snprintf(hex, sizeof hex, "0x%" PRIx64, static_cast<std::uint64_t>(value));
                return "<integer>" + std::string(hex) + "</integer>";
            }
            return "<integer>" + std::to_string(value) + "</integer>";
        }
        case 4: {
            static constexpr const char* formats[] = {"%.17g", "%f", "%e", "%.3f", "%g"};
            const double value = (static_cast<double>(below(2000001)) - 1000000.0) / static_cast<double>(1 + below(5000));
            return "<real>" + shown_number(formats[below(std::size(formats))], value) + "</real>";
        }
        case 5:
            return chance(50) ? "<true/>" : "<false/>";
        case 6: {
            // Within the 32-bit seconds around 2001 that libplist 2.2 keeps.
            char date[40];
            std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(1935 + below(130)),
                          static_cast<int>(1 + below(12)), static_cast<int>(1 + below(28)), static_cast<int>(below(24)),
                          static_cast<int>(below(60)), static_cast<int>(below(60)));
            return "<date>" + std::string(date) + "</date>";
        }
        case 7: {
            std::string bytes;
            for (auto n = below(chance(20) ? 300 : 40); n > 0; --n) bytes.push_back(static_cast<char>(below(256)));
            return "<data>" + data(bytes) + "</data>";
        }
        case 8:
            return chance(50) ? "<data/>" : "<data></data>";
        default:
            return chance(50) ? "<dict/>" : chance(50) ? "<array></array>" : "<dict>" + indent(0) + "</dict>";
        }
    }

    // Base64 wrapped the ways writers wrap it, each line indented.
    std::string data(const std::string& bytes)
    {
        static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string encoded;
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
            if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
            if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
            encoded += alphabet[group >> 18 & 63];
            encoded += alphabet[group >> 12 & 63];
            encoded += i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=';
            encoded += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
        }
        static constexpr std::size_t widths[] = {0, 76, 68, 64, 4};
        const std::size_t width = widths[below(std::size(widths))];
        if (width == 0) return encoded;
        std::string out;
        for (std::size_t at = 0; at < encoded.size(); at += width) out += m_line_end + "\t" + encoded.substr(at, width);
        return out + m_line_end;
    }

    std::string container(bool dict, int depth)
    {
        std::string out = dict ? "<dict>" : "<array>";
        std::set<std::string> keys;
        for (auto n = below(depth == 0 ? 12 : 6); n > 0; --n) {
            if (dict) {
                std::string key = keys.empty() && chance(10) ? "" : text() + std::to_string(keys.size());
                // Keys must differ once read: libplist keeps the last of a repeated key.
                if (!keys.insert(key).second) continue;
                out += indent(depth + 1) + "<key>" + key + "</key>";
            }
            out += indent(depth + 1);
            out += depth < 4 && chance(25) ? container(chance(50), depth + 1) : scalar();
        }
        return out + indent(depth) + (dict ? "</dict>" : "</array>");
    }

    std::mt19937_64 m_random;
    std::string m_indent;
    std::string m_line_end;
};

TEST(PlistXml, reads_lists_written_as_producers_write_them_with_the_values_libplist_reads)
{
    // Guards against the XML layer taking an indentation, a reference, a CDATA section, a comment,
    // a line end, a byte that is no XML character, or a number, date or data in a form producers
    // write otherwise than libplist 2.2, the reader the program used before.
    std::size_t bad_bytes = 0;
    std::size_t carriage_returns = 0;
    std::size_t tree_readings = 0;
    for (std::uint64_t seed = 1; seed <= 800; ++seed) {
        ProducerList list(seed);
        const std::string bytes = list.make();
        bad_bytes += list.bad_bytes;
        carriage_returns += list.carriage_returns;
        const std::string expected = theirs(bytes);
        ASSERT_NE(expected, "refused") << "seed " << seed << ": libplist refuses\n" << bytes;
        EXPECT_EQ(ours(bytes), expected) << "seed " << seed << "\n" << bytes;
        const std::string tree = through_tree(bytes);
        if (tree != "not through the tree") {
            ++tree_readings;
            EXPECT_EQ(tree, expected) << "seed " << seed << " through the tree\n" << bytes;
        }
    }
    // The run covered what it is meant to.
    EXPECT_GT(bad_bytes, 500u);
    EXPECT_GT(carriage_returns, 200u);
    EXPECT_GT(tree_readings, 100u);
}

// A list of `size` bytes or more whose one text holds `piece` at `at`, so that it crosses where the
// reader cuts its input into slices for the XML parser.
std::string text_with_piece_at(std::string_view piece, std::size_t at)
{
    std::string out = declaration + "<plist version=\"1.0\"><array><string>";
    out.append(at - out.size(), 'x');
    out += piece;
    out.append(100, 'y');
    return out + "</string></array></plist>";
}

TEST(PlistXml, keeps_inside_texts_and_keys_the_bytes_xml_does_not_allow)
{
    // Guards against a list that carries invalid UTF-8, a control character or a carriage return
    // inside a text (as phones' lists do) being refused or read with other bytes than libplist's;
    // the program cleans what it shows.
    const struct {
        std::string bytes;
        std::string read; // in the notation of `shown`
        const char* why;
    } cases[] = {
        {in_plist("<string>a\xFF" "b\xC3</string>"), R"("a\xFFb\xC3")", "invalid UTF-8, a lone lead byte last"},
        {in_plist("<string>\x01\x08\x0B\x0C\x0E\x1F</string>"), R"("\x01\x08\x0B\x0C\x0E\x1F")", "control characters"},
        {in_plist("<string>\xED\xA0\x80\xEF\xBF\xBE\xC0\x80</string>"), R"("\xED\xA0\x80\xEF\xBF\xBE\xC0\x80")",
         "a surrogate, U+FFFE and an overlong NUL"},
        {in_plist("<string>a\r\nb\rc\n</string>"), R"("a\x0D\x0Ab\x0Dc\x0A")", "carriage returns, alone and before a line feed"},
        {in_plist("<string><![CDATA[a\r\nb]]></string>"), R"("a\x0D\x0Ab")", "a carriage return in CDATA"},
        {in_plist("<string>&#10;&#13;&#x0D;</string>"), R"("\x0A\x0D\x0D")", "line breaks as references stay as they are"},
        {in_plist("<dict><key>k\xFF\r</key><string>v\x01</string></dict>"), R"({"k\xFF\x0D":"v\x01"})", "a key holding them"},
        {in_plist("<string>\xF4\x8F\xBC\x80\xFF</string>"), R"("\xF4\x8F\xBC\x80\xFF")",
         "a character of the last private-use block beside an invalid byte"},
        {in_plist("<string>&#1;&#x1F;&#xD800;&#xFFFE;</string>"), R"("\x01\x1F\xED\xA0\x80\xEF\xBF\xBE")",
         "references to characters XML does not allow"},
        {in_plist("<string>&#x10FF41;&#1114111;\xFF</string>"), R"("\xF4\x8F\xBD\x81\xF4\x8F\xBF\xBF\xFF")",
         "references to characters of the last private-use block beside an invalid byte"},
        {in_plist("<string><![CDATA[&#1;]]><!-- &#2; -->\xFF</string>"), R"("&#1;\xFF")",
         "what only looks like such a reference, in CDATA and a comment"},
        {in_plist("<data>QUJD\r\n\tREVG</data>"), R"(data(ABCDEF))", "data lines ended by CR LF"},
        {in_plist("<integer>\r\n 12\r\n</integer>"), "12", "an integer between CR LF"},
        {"<plist>\r\n<dict>\r\n\t<key>a</key>\r\n\t<true/>\r\n</dict>\r\n</plist>\r\n", R"({"a":true})",
         "CR LF between the elements"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><string>\xE9</string></plist>", R"("\xE9")",
         "a declared encoding is not applied, as libplist does not"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ours(c.bytes), c.read) << c.why;
        EXPECT_EQ(theirs(c.bytes), c.read) << c.why << ": libplist";
        const std::string tree = through_tree(c.bytes);
        if (tree != "not through the tree") {
            EXPECT_EQ(tree, c.read) << c.why << ": through the tree";
        }
    }
    // A NUL kept whole, the text unusable; libplist pads what follows it with NULs.
    EXPECT_EQ(ours(in_plist("<array><string>a\0b</string><string>\0</string></array>"s)),
              R"x(["a\x00b"(unusable),"\x00"(unusable)])x");
    EXPECT_EQ(ours(in_plist("<dict><key>a\0</key><true/></dict>"s)), R"x({"(unusable)":true})x");
}

TEST(PlistXml, reads_what_crosses_the_slices_the_input_is_handed_over_in)
{
    // Guards against a character, a reference, a carriage return or a byte that is no XML
    // character being split or lost where the reader hands the XML parser its next slice.
    constexpr std::size_t slice = 64 * 1024;
    const struct {
        std::string_view piece;
        std::string_view read;
        const char* why;
    } pieces[] = {
        {"\r\n", "\r\n", "CR LF"},
        {"\r", "\r", "a lone CR"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "a character of four bytes"},
        {"&amp;&#x1F600;", "&\xF0\x9F\x98\x80", "references"},
        {"\xFF\xFE\x01", "\xFF\xFE\x01", "bytes that are no XML character"},
        {"\xF0\x9F\x98\xFF", "\xF0\x9F\x98\xFF", "a character of four bytes cut short"},
    };
    for (const auto& p : pieces) {
        for (std::size_t offset = slice - 5; offset <= slice + 1; ++offset) {
            const std::string bytes = text_with_piece_at(p.piece, offset);
            auto read = plist::read_xml(bytes);
            ASSERT_TRUE(read) << p.why << " at " << offset;
            const auto text = read->root().element(0).text_bytes();
            ASSERT_TRUE(text) << p.why << " at " << offset;
            const std::size_t head = (declaration + "<plist version=\"1.0\"><array><string>").size();
            EXPECT_EQ(text->substr(offset - head, p.read.size()), p.read) << p.why << " at " << offset;
            EXPECT_EQ(text->size(), offset - head + p.read.size() + 100) << p.why << " at " << offset;
        }
    }
}

TEST(PlistXml, refuses_every_entity_declaration_and_any_entity_it_does_not_know)
{
    // Guards against entity expansion: a few hundred bytes of declarations that expand to
    // gigabytes, or a list that makes the reader load a file or URL.
    std::string laughs = "<!DOCTYPE plist [<!ENTITY a0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) laughs += "&a" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><plist><string>&a9;</string></plist>";
    const struct {
        std::string bytes;
        const char* why;
    } cases[] = {
        {laughs, "a billion laughs"},
        {"<!DOCTYPE plist [<!ENTITY x \"]\">]><plist><string>y</string></plist>", "a declared entity, unused"},
        {"<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><plist><string>&x;</string></plist>",
         "an external entity"},
        {"<!DOCTYPE plist [<!ENTITY % p SYSTEM \"http://example.com/x.dtd\"> %p;]><plist><true/></plist>",
         "a parameter entity"},
        {"<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">" +
             plist_of("<string>&bogus;</string>"),
         "an entity of the external DTD, which is not read"},
        {in_plist("<string>&ampx;</string>"), "a name that only starts as a known entity's"},
    };
    for (const auto& c : cases) {
        auto read = plist::read_xml(c.bytes);
        ASSERT_FALSE(read) << c.why;
        EXPECT_EQ(read.error(), Fault::Malformed) << c.why;
    }
    // A DOCTYPE that declares no entity is read.
    EXPECT_EQ(ours("<!DOCTYPE plist [<!ELEMENT plist ANY>]><plist><true/></plist>"), "true");
}

TEST(PlistXml, a_reading_leaves_nothing_behind_for_the_next_one_on_its_thread)
{
    // Guards against state carried from one reading to the next by the parser a thread keeps for
    // small lists: a reading stopped by a fault, refused by expat, cleaned, or holding a DTD, each
    // followed by others, must read as it reads alone on a fresh thread.
    std::string trues;
    for (int i = 0; i < 40000; ++i) trues += "<true/>";
    const std::string large = in_plist("<array>" + trues + "</array>"); // past what the kept parser reads
    const std::string sequence[] = {
        in_plist("<dict><key>a</key><string>b</string></dict>"),
        in_plist("<dict><key>a</key><string>unclosed</string>"),
        in_plist("<array><string>text \x01 with a control byte</string></array>"),
        "<!DOCTYPE plist [<!ELEMENT plist ANY><!ATTLIST plist version CDATA \"2\">]><plist><true/></plist>",
        in_plist("<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict>"),
        "<!DOCTYPE plist [<!ENTITY x \"y\">]><plist><string>&x;</string></plist>",
        in_plist("<array><string>after</string><integer>7</integer></array>"),
        "<plist><string>no end",
        large,
        in_plist("<string>&amp;&#65;</string>"),
        "not xml at all",
        in_plist("<dict><key>a</key><string>b</string></dict>"),
    };
    std::vector<std::string> in_turn;
    for (const std::string& list : sequence) in_turn.push_back(ours(list));
    for (std::size_t i = 0; i < std::size(sequence); ++i) {
        std::string alone;
        std::thread([&] { alone = ours(sequence[i]); }).join();
        EXPECT_EQ(in_turn[i], alone) << "list " << i;
    }
    EXPECT_EQ(in_turn.front(), in_turn.back());
    EXPECT_EQ(in_turn[2].find("fault"), std::string::npos) << in_turn[2];

    // Threads reading at once each keep their own parser.
    std::vector<std::string> at_once(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < at_once.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (const std::string& list : sequence) at_once[t] += ours(list) + "|";
        });
    for (auto& thread : threads) thread.join();
    std::string expected;
    for (int round = 0; round < 50; ++round)
        for (const std::string& shown_list : in_turn) expected += shown_list + "|";
    for (const std::string& result : at_once) EXPECT_EQ(result, expected);
}

TEST(PlistXml, reads_dates_over_the_whole_range_of_a_64_bit_time)
{
    // Guards against a date past 2038 or before 1901 taking the 32-bit limit libplist 2.2 clamps
    // it to: an activation date of 2100 read as 1932.
    const struct {
        const char* date;
        double seconds_since_2001;
        const char* why;
    } cases[] = {
        {"2100-01-01T00:00:00Z", 3124137600.0, "2100"},
        {"1900-01-01T00:00:00Z", -3187296000.0, "1900"},
        {"2000-12-31T23:59:59Z", -1.0, "the last second before 2001"},
        {"1970-01-01T00:00:00Z", -978307200.0, "the Unix epoch"},
        {"2024-02-29T12:00:00Z", 730900800.0, "a leap day"},
        {"2023-02-29T12:00:00Z", 699364800.0, "a day past its month carries into the next, as libplist reads it"},
        {"2024-01-02T03:04:05.75Z", 725857445.0, "a fraction, dropped as libplist drops it"},
        {"", -978307200.0, "empty: the Unix epoch, as libplist reads <date></date>"},
        {" \n\t ", -978307200.0, "white space only: the Unix epoch, as libplist reads it"},
        {"soon", -978307200.0, "no date: the Unix epoch, as libplist reads it"},
    };
    for (const auto& c : cases) {
        auto read = plist::read_xml(in_plist(std::string("<date>") + c.date + "</date>"));
        ASSERT_TRUE(read) << c.why;
        EXPECT_EQ(read->root().date(), c.seconds_since_2001) << c.why;
    }
}

// What the streamed reading makes of the bytes, in the notation of `shown`.
std::string streamed(std::string_view bytes)
{
    auto read = plist::detail::read_xml_streamed(bytes);
    if (!read) return "fault " + std::to_string(static_cast<int>(read.error()));
    return shown(read->root());
}

TEST(PlistXml, reads_through_the_tree_only_what_the_tree_reads_as_expat_does)
{
    // Guards against a list reading one way when it is sparse enough for the tree and another when
    // it is streamed: whatever pugixml reads otherwise than expat (skipped markup, references it
    // leaves as they stand or cuts a text at, malformed tags and declarations it takes) is left to
    // expat.
    const struct {
        std::string bytes;
        bool through_tree;
        const char* why;
    } cases[] = {
        {in_plist("<dict><key>a</key><string> x &amp; &lt;y&gt; &quot;&apos;</string></dict>"), true,
         "a plain list, the named references"},
        {"\xEF\xBB\xBF" + in_plist("<true/>"), true, "a byte order mark"},
        {declaration + "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n" + plist_of("<string>  </string>"),
         true, "the DOCTYPE producers write, a text of spaces alone"},
        {in_plist("<array>\n\t<string>a\rb\r\nc</string>\r\n\t<data> QUJD\n\tREVG </data>\n</array>"), true,
         "carriage returns, indentation, data over lines"},
        {in_plist("<string>\xFF\x01\xED\xA0\x80</string>"), true, "bytes no XML allows"},
        {in_plist("<array><string>a\0b</string></array>"s), false, "a NUL"},
        {in_plist("<string>&#65;&#x1;</string>"), false, "numeric references"},
        {in_plist("<string>&bogus;</string>"), false, "an unknown entity"},
        {in_plist("<string>a & b</string>"), false, "a lone ampersand"},
        {in_plist("<string>a <!-- c --> b</string>"), false, "a comment"},
        {in_plist("<string> <![CDATA[x]]> </string>"), false, "CDATA"},
        {in_plist("<string>a <?pi x?> b</string>"), false, "a processing instruction"},
        {" " + in_plist("<true/>"), false, "a declaration not first"},
        {"<!DOCTYPE plist [<!ENTITY e \"x\">]>" + plist_of("<true/>"), false, "a DTD of its own declarations"},
        {in_plist("<string>a]]>b</string>"), false, "\"]]>\" in a text"},
        {in_plist("<array><string a='1' a='2'>x</string></array>"), false, "an attribute named twice past the first tag"},
        {in_plist("<array><string a='<'>x</string></array>"), false, "a \"<\" in an attribute past the first tag"},
        {"<?xml version=\"1.0\" ecoding=\"UTF-8\"?>" + plist_of("<true/>"), false, "a malformed declaration"},
        {"<plist a='1' a='2'><true/></plist>", false, "an attribute named twice on the first tag"},
        {in_plist("<true/>") + "<junk", false, "what follows the top value, which pugixml refuses"},
    };
    for (const auto& c : cases) {
        // Sparse enough for read_xml to take the tree when it reads alike.
        const std::string sparse = c.bytes + std::string(128 * c.bytes.size(), ' ');
        const std::string expected = streamed(sparse);
        const std::string tree = through_tree(sparse);
        EXPECT_EQ(tree != "not through the tree", c.through_tree) << c.why;
        if (c.through_tree) {
            EXPECT_EQ(tree, expected) << c.why;
        }
        EXPECT_EQ(ours(sparse), expected) << c.why;
        EXPECT_EQ(ours(c.bytes), streamed(c.bytes)) << c.why << ", dense";
    }
}

TEST(PlistXml, the_tree_and_the_streamed_reading_read_damaged_lists_alike)
{
    // Guards against a piece of markup the tree takes otherwise than expat going unnoticed: lists
    // damaged at random (pieces of markup, references and bytes put in, bytes cut out) read the
    // same either way wherever the tree reads them.
    const std::string lists[] = {
        declaration + "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n" +
            plist_of("\n<dict>\n\t<key>a</key>\n\t<string>x y</string>\n\t<key>b</key>\n\t<array>\n\t\t<integer>12"
                     "</integer>\n\t\t<true/>\n\t\t<data>QUJD</data>\n\t</array>\n</dict>\n"),
        plist_of("<array><string>a&amp;b</string><real>1.5</real><date>2020-01-01T00:00:00Z</date><dict/><string/>"
                 "</array>"),
        plist_of("<dict><key>x</key><dict><key>y</key><array><string>1</string><integer>2</integer></array><key>z</key>"
                 "<false/></dict><key>w</key><string> </string></dict>"),
        "<dict><key>a</key><string>b</string></dict>",
    };
    const std::string_view pieces[] = {
        "<", ">", "/", "&", ";", "!", "?", "[", "]", "\"", "'", "=", " ", "\r", "\n", "\t", "\xFF", "\x01", "\x0B",
        "\xC3\xA9", "\xEF\xBF\xBE", "\xED\xA0\x80", "\xF4\x8F\xBC\x80", "\xEF\xBB\xBF", "]]>", "<!--", "-->",
        "--", "<![CDATA[x]]>", "<?p x?>", "<?xml version=\"1.0\"?>", "<!DOCTYPE plist>", "&amp;", "&lt;", "&amp",
        "&#x41;", "<a>", "</a>", "<a:b>", "< a>", "</ a>", "<>", "</>", "<a", "a>", "/>", "a=\"1\"", "a=\"1\" a=\"2\"",
        "a=1", "a=\"<\"", " a='1' a='2'", " a='<'", " b", "xmlns=\"u\"", "<plist>", "</plist>", "<plist/>", "<dict>", "</dict>", "<array/>", "<key>",
        "</key>", "<key/>", "<key>k</key>", "<string>", "</string>", "<string >", "<string\n>", "<integer>", "<true/>",
    };
    std::mt19937_64 random(58);
    std::size_t through_tree_count = 0;
    for (int i = 0; i < 30000; ++i) {
        std::string bytes = lists[random() % std::size(lists)];
        for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
            const std::size_t at = random() % (bytes.size() + 1);
            const std::string_view piece = pieces[random() % std::size(pieces)];
            switch (random() % 3) {
            case 0: bytes.insert(at, piece); break;
            case 1: bytes.erase(at, 1 + random() % 4); break;
            default: bytes.replace(at, at < bytes.size() ? 1 : 0, piece);
            }
        }
        const std::string tree = through_tree(bytes);
        if (tree == "not through the tree") continue;
        ++through_tree_count;
        EXPECT_EQ(tree, streamed(bytes)) << bytes;
    }
    // The run covered what it is meant to.
    EXPECT_GT(through_tree_count, 1000u);
}

// "<plist" with `count` attributes of distinct names and empty values: a few bytes of the list each.
std::string attributes_on_the_first_tag(int count)
{
    std::string out = "<plist";
    for (int i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=''";
    return out + ">";
}

TEST(PlistXml, a_tree_that_would_outgrow_its_budget_is_given_up_and_the_list_streamed)
{
    // Guards against the tree making a list cost more than its bound: pugixml takes tens of bytes
    // for each attribute, which takes five bytes of the list.
    const std::string bytes = attributes_on_the_first_tag(20000) + "<string>v</string></plist>";
    EXPECT_EQ(through_tree(bytes), "\"v\"");
    EXPECT_FALSE(plist::detail::read_xml_tree(bytes, bytes.size() / 2 + plist::tree_page_allowance));
    EXPECT_EQ(ours(bytes), "\"v\"");
    // What the given-up tree took is given back: the next reading has its whole budget.
    const std::string small = in_plist("<string>w</string>");
    ASSERT_TRUE(plist::detail::read_xml_tree(small, plist::tree_page_allowance));
    EXPECT_EQ(shown((*plist::detail::read_xml_tree(small, plist::tree_page_allowance))->root()), "\"w\"");
}

TEST(PlistXml, reads_malformed_lists_by_its_own_rules_where_libplist_reads_them_otherwise)
{
    // Each row is a list no producer writes, on which the reader departs from libplist 2.2 on
    // purpose; `libplist` is what libplist makes of it, so a change on either side shows.
    const struct {
        std::string bytes;
        const char* libplist;
        const char* read;
        const char* why;
    } cases[] = {
        {in_plist("<string>&ampx;&ltgt;</string>"), R"("&<")", "fault 0", "entities known by how their names start"},
        {"<!DOCTYPE plist [<!ENTITY x \"]\">]>" + plist_of("<true/>"), "true", "fault 0",
         "an entity declared, though unused"},
        {in_plist("<string>&#X42;</string>"), R"("B")", "fault 0", "a hexadecimal reference with a capital X"},
        {"<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">" +
             in_plist("<true/>"),
         "true", "fault 0", "the XML declaration after the DOCTYPE"},
        {"\xEF\xBB\xBF" + in_plist("<true/>"), "refused", "true", "a byte-order mark"},
        {in_plist("<array/><string>b</string>"), R"(["b"])", "[]",
         "a second value after an empty top container: the top value ends the reading"},
        {in_plist("<array><plist><true/></plist></array>"), "[true]", "fault 0", "<plist> inside a value"},
        {in_plist("<true>x</true>"), "true", "fault 0", "text inside <true/>"},
        {in_plist("<dict><key>a</key></dict>"), "{}", "fault 0", "a key with no value"},
        {in_plist("<integer>1&#50;</integer>"), "1", "12", "a reference inside a number is read as its character"},
        {in_plist("<data>QUJD<!-- x -->REVG</data>"), "data(ABC)", "data(ABCDEF)",
         "data on both sides of a comment is one text"},
        {in_plist("<date>2024-01<!-- x -->-02T03:04:05Z</date>"), "date(725673600)", "date(725857445)",
         "a date on both sides of a comment is one text"},
        {in_plist("<integer>- 5</integer>"), "-5", "0", "a sign apart from its digits"},
        {in_plist("<data>QR==</data>"), "data(A)", "data()", "a Base64 group with bits set under its padding"},
        {in_plist("<data>QUJD=QUJD</data>"), R"(data(ABC\x05\x09))", "data(ABC)", "padding in the middle of a group"},
        {in_plist("<date>2100-01-02T03:04:05Z</date>"), "date(-2147483648)", "date(3124235045)",
         "a date past 32-bit seconds"},
        {in_plist("<dict><key/><true/></dict>"), "refused", R"({"":true})", "an empty key in the short form"},
        {in_plist("<string>a\0b</string>"s), R"("a\x00\x00")", R"x("a\x00b"(unusable))x", "a NUL inside a text"},
        {in_plist("<dict><key\0>a</key\0><true/></dict>"s), R"({"a":true})", "fault 0",
         "a NUL ending the tag names of a key, where libplist cuts them"},
        {in_plist("<integer>--1</integer>"), "1", "0", "a sign twice"},
        {in_plist("<integer>+-1</integer>"), "-1", "0", "a plus sign before a minus sign"},
        {in_plist("<date/>"), "date(0)", "date(-978307200)",
         "an empty date in the short form, read as an empty one in the long form is (the Unix epoch)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(theirs(c.bytes), c.libplist) << c.why;
        EXPECT_EQ(ours(c.bytes), c.read) << c.why;
    }
}

TEST(PlistXml, refuses_malformed_lists_libplist_also_refuses)
{
    const struct {
        std::string bytes;
        const char* why;
    } cases[] = {
        {in_plist("<stri\0ng>a</string>"s), "a NUL inside a tag name"},
        {in_plist("<dict><key\0>a</key><true/></dict>"s), "a NUL ending a key's tag name, which cut there reads as <key>"},
        {in_plist("<string>a<b/>c</string>"), "an element inside a text"},
        {in_plist("<true><string/></true>"), "an element inside a boolean"},
        {in_plist("<dict><key>a</key><key>b</key><true/></dict>"), "a key after a key"},
        {in_plist("<STRING>a</STRING>"), "a tag named in capitals"},
        {in_plist("<x:string xmlns:x=\"y\">a</x:string>"), "a tag with a namespace prefix"},
        {"<plist></plist>", "a <plist> with no value"},
        {"<plist/>", "an empty <plist/>"},
        {in_plist("<dict><key>k</key>x<true/></dict>"), "text between a key and its value"},
        {"<plist><dict><key>a</key><true/>", "a list cut short"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(theirs(c.bytes), "refused") << c.why;
        auto read = plist::read_xml(c.bytes);
        ASSERT_FALSE(read) << c.why;
        EXPECT_EQ(read.error(), Fault::Malformed) << c.why;
    }
}

std::string repeated(std::string_view piece, std::size_t bytes)
{
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out += piece;
    return out;
}

TEST(PlistXml, reads_in_memory_within_32_mb_and_4_times_the_list)
{
    // Guards against an XML list whose shape makes the reader hold many times its size: the
    // smallest elements, a text of references, bytes that each become a four-byte stand-in, data.
    constexpr std::size_t size = 6 << 20;
    const struct {
        std::string bytes;
        const char* why;
    } cases[] = {
        {in_plist("<array>" + repeated("<true/>", size) + "</array>"), "the smallest value, 7 bytes"},
        {in_plist("<array>" + repeated("<array><false/></array>", size) + "</array>"), "small arrays"},
        {in_plist("<dict>" + repeated("<key/><dict/>", size) + "</dict>"), "one empty key again and again (refused)"},
        {in_plist("<array>" + repeated("<dict><key>k</key><true/></dict>", size) + "</array>"), "one-key dictionaries"},
        {in_plist("<string>" + repeated("&amp;&#x1F600;", size) + "</string>"), "a text of references"},
        {in_plist("<string>" + repeated("\xFF\x01", size) + "</string>"), "a text of bytes that are no XML character"},
        {in_plist("<array>" + repeated("<string>\xFF</string>", size) + "</array>"), "many texts of such a byte"},
        {in_plist("<data>" + repeated("QUJD\n", size) + "</data>"), "data"},
        {in_plist("<array>" + repeated("<string>" + std::string(120, 'x') + "</string>", size) + "</array>"),
         "texts just far enough apart to be read through the tree"},
        {in_plist("<array>" + repeated("<dict><key>" + std::string(400, 'k') + "</key><data>QUJD</data></dict>", size) +
                  "</array>"),
         "a key and data in each dictionary, through the tree"},
        {attributes_on_the_first_tag(40000) + "<string>" + std::string(size / 8, 'x') + "</string></plist>",
         "attributes on the first tag, whose tree would outgrow its share"},
    };
    for (const auto& c : cases) {
        auto run = test::run_in_child([&] {
            auto read = plist::read_xml(c.bytes);
            return read ? std::string("read") : "fault " + std::to_string(static_cast<int>(read.error()));
        });
        ASSERT_TRUE(run) << c.why;
        EXPECT_NE(run->outcome, "fault 0") << c.why;
        EXPECT_LT(run->peak_growth, (std::uint64_t{32} << 20) + 4 * c.bytes.size()) << c.why;
    }
}

} // namespace
} // namespace quindal
