// The XML form of the program's property-list reader: lists as real producers write them read to
// the values libplist 2.2 reads (libplist is linked here as the oracle), bytes that are no XML
// characters kept inside texts, entities never declared or expanded, the list handed to the XML
// parser in slices, and memory that follows the list's size.
#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "common/plist.hpp"
#include "common/plist_xml_values.hpp"
#include "plist_shown.hpp"
#include "support/peak_memory.hpp"

namespace quindal {
namespace {

using plist::Fault;
using plist::Kind;
using test::shown;
using test::shown_bytes;
using test::shown_number;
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

// What the reader makes of the bytes, in the notation above, or its fault.
std::string ours(std::string_view bytes)
{
    auto read = plist::read_xml(bytes);
    if (!read) return "fault " + std::to_string(static_cast<int>(read.error()));
    return shown(read->root());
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

// `piece` again and again, to `bytes` bytes or a piece more.
std::string repeated(std::string_view piece, std::size_t bytes)
{
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out += piece;
    return out;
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
    const std::uint64_t read_again_before = plist::detail::xml_lists_read_again();
    for (std::uint64_t seed = 1; seed <= 800; ++seed) {
        ProducerList list(seed);
        const std::string bytes = list.make();
        bad_bytes += list.bad_bytes;
        carriage_returns += list.carriage_returns;
        const std::string expected = theirs(bytes);
        ASSERT_NE(expected, "refused") << "seed " << seed << ": libplist refuses\n" << bytes;
        EXPECT_EQ(ours(bytes), expected) << "seed " << seed << "\n" << bytes;
    }
    // The run covered what it is meant to.
    EXPECT_GT(bad_bytes, 500u);
    EXPECT_GT(carriage_returns, 200u);
    // No list was read twice: their data's text is taken from the list where it is plain.
    EXPECT_EQ(plist::detail::xml_lists_read_again(), read_again_before);
}

TEST(PlistXml, reads_data_alike_in_whatever_pieces_its_text_is_handed_over)
{
    // Guards against data decoded as expat hands its text over (a line a piece) losing, adding or
    // shifting a group that two pieces share: each text is cut between every two of its
    // characters, by an empty comment and, in a list the cleaner reads, by a reference to a
    // character XML refuses; neither is Base64, so every cut reads as the whole text does.
    const struct {
        std::string text;
        const char* read;
        const char* why;
    } cases[] = {
        {"\n\t\tQUJDREVGR0hJ\n\t\tSktMTU5PUA==\n\t", "data(ABCDEFGHIJKLMNOP)", "lines as libplist writes them"},
        {"QUJ D\tREVG", "data(ABCDEF)", "white space inside groups"},
        {"QU*JD", "data(ABC)", "a character outside the alphabet inside a group"},
        {"QUI=QUI=", "data(ABAB)", "a padded group, then another"},
        {"QR==QUJD", "data(ABC)", "a group with bits set under its padding gives nothing, the next is read"},
        {"QUJD=QUJD", "data(ABC)", "padding at the start of a group"},
        {"QUJDQUI", "data(ABC)", "a last group of fewer than four characters"},
    };
    for (const auto& c : cases) {
        const auto whole = [&](std::string_view text) { return in_plist("<data>" + std::string(text) + "</data>"); };
        const auto cleaned = [&](std::string_view text) {
            return in_plist("<array><data>" + std::string(text) + "</data><string>\xFF</string></array>");
        };
        const std::string cleaned_read = "["s + c.read + R"(,"\xFF"])";
        EXPECT_EQ(ours(whole(c.text)), c.read) << c.why;
        EXPECT_EQ(ours(cleaned(c.text)), cleaned_read) << c.why;
        for (std::size_t cut = 1; cut < c.text.size(); ++cut) {
            const std::string before = c.text.substr(0, cut), after = c.text.substr(cut);
            EXPECT_EQ(ours(whole(before + "<!---->" + after)), c.read) << c.why << ", cut after " << cut;
            EXPECT_EQ(ours(cleaned(before + "&#1;" + after)), cleaned_read) << c.why << ", cut after " << cut;
        }
    }
}

// UTF-16 code units as little-endian bytes.
std::string utf16le(std::u16string_view units)
{
    std::string out;
    for (char16_t unit : units) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>(unit >> 8));
    }
    return out;
}

TEST(PlistXml, reads_what_only_spells_a_data_element_where_expat_reads_none_as_its_bytes_stand)
{
    // Guards against the text between "<data>" and "</data>", which the reader takes from the list
    // itself rather than from expat, being taken out of what is no <data> element: a text's CDATA
    // losing it, a list in UTF-16 losing characters whose bytes spell it, or a true <data> after
    // one in a comment, an instruction or a literal reading nothing.
    const struct {
        std::string bytes;
        std::string read; // in the notation of `shown`
        const char* why;
        bool read_again = true;  // the data text held back first, the list read again without
        bool as_libplist = true; // it reads no reference inside data, and refuses no "]]>"
    } cases[] = {
        {in_plist("<string><![CDATA[<data>QUJD</data>]]></string>"), R"("<data>QUJD</data>")", "CDATA in a text"},
        {in_plist("<array><!-- <data>QUJD</data> --><data>REVG</data></array>"), "[data(DEF)]", "a comment"},
        {in_plist("<array><?p <data>QUJD</data>?><data>REVG</data></array>"), "[data(DEF)]", "an instruction"},
        {"<!DOCTYPE plist SYSTEM \"<data>QUJD</data>\">" + plist_of("<data>REVG</data>"), "data(DEF)",
         "a DOCTYPE's system literal"},
        {in_plist("<array><data>QUJD&#x52;EVG</data><data>QUJD</data></array>"), "[data(ABCDEF),data(ABC)]",
         "a reference inside data's text, which expat is handed", false, false},
        {in_plist("<array><data>\n\tQUJD\n\t</data><data>QUJD]]>REVG</data></array>"), "fault 0",
         "what ends CDATA, which XML refuses in a text", false, false},
    };
    for (const auto& c : cases) {
        const std::uint64_t read_again_before = plist::detail::xml_lists_read_again();
        EXPECT_EQ(ours(c.bytes), c.read) << c.why;
        EXPECT_EQ(plist::detail::xml_lists_read_again() - read_again_before, c.read_again ? 1u : 0u) << c.why;
        if (c.as_libplist) {
            EXPECT_EQ(theirs(c.bytes), c.read) << c.why << ": libplist";
        }
    }

    // Nine characters of a UTF-16 text whose little-endian bytes are "<data>QUJD</data>N".
    const std::u16string_view spelling = u"\u643C\u7461\u3E61\u5551\u444A\u2F3C\u6164\u6174\u4E3E";
    ASSERT_EQ(utf16le(spelling), "<data>QUJD</data>N");
    const std::string utf16_list =
        "\xFF\xFE" + utf16le(u"<plist><array><string>") + utf16le(spelling) + utf16le(u"</string></array></plist>");
    const std::uint64_t read_again_before = plist::detail::xml_lists_read_again();
    auto read = plist::read_xml(utf16_list);
    // Handed as it stands, nothing held back: read once.
    EXPECT_EQ(plist::detail::xml_lists_read_again() - read_again_before, 0u) << "a list in UTF-16";
    ASSERT_TRUE(read);
    EXPECT_EQ(read->root().element(0).text_bytes(),
              "\xE6\x90\xBC\xE7\x91\xA1\xE3\xB9\xA1\xE5\x95\x91\xE4\x91\x8A\xE2\xBC\xBC"
              "\xE6\x85\xA4\xE6\x85\xB4\xE4\xB8\xBE")
        << "a list in UTF-16";
}

// ASCII as UTF-16 code units, written in `order` ("LE" or "BE").
std::string utf16_bytes(std::string_view ascii, std::string_view order)
{
    std::string out;
    for (char c : ascii) out += order == "LE" ? std::string{c, '\0'} : std::string{'\0', c};
    return out;
}

TEST(PlistXml, reads_a_utf16_list_whose_markup_spells_data_in_its_bytes_as_one_that_spells_nothing)
{
    // Guards against a UTF-16 list being refused where the bytes of a comment, an instruction, an
    // attribute's value or a DOCTYPE's literal spell "<data>", Base64 and "</data>": the text left
    // out of what expat was handed shifted every later character, the token never ended, and expat
    // reported it at the token's start, before the text, so that no reading counted the text missed.
    const struct {
        const char* before;
        const char* after;
        const char* read;
        const char* why;
    } tokens[] = {
        {"<plist><array><!--", "--><data>QUJD</data></array></plist>", "[data(ABC)]", "a comment"},
        {"<plist><array><?p ", "?><true/></array></plist>", "[true]", "a processing instruction"},
        {"<plist><array><true a=\"", "\"/></array></plist>", "[true]", "an attribute's value"},
        {"<!DOCTYPE plist SYSTEM \"", "\"><plist><false/></plist>", "false", "a DOCTYPE's literal"},
    };
    // Each an even number of bytes, read as UTF-16 characters of the token.
    const struct {
        std::string bytes;
        const char* why;
    } spellings[] = {
        {"<data>A</data>", "a text of an odd size"},
        {"x<data>QUJ</data>y", "a text of an odd size after a tag that starts inside a character"},
        {"<data>QUJD</data>x", "a text of an even size"},
        {"x<data>QUJD</data>", "a text of an even size after a tag that starts inside a character"},
    };
    for (const auto& token : tokens) {
        for (const auto& spelling : spellings) {
            for (const std::string order : {"LE", "BE"}) {
                for (const bool marked : {true, false}) {
                    const std::string mark = !marked ? "" : order == "LE" ? "\xFF\xFE" : "\xFE\xFF";
                    const std::string bytes =
                        mark + utf16_bytes(token.before, order) + spelling.bytes + utf16_bytes(token.after, order);
                    // The same characters but for the spelling, of as many bytes that spell nothing.
                    const std::string plain = mark + utf16_bytes(token.before, order) +
                                              utf16_bytes(std::string(spelling.bytes.size() / 2, 'x'), order) +
                                              utf16_bytes(token.after, order);
                    const std::string why = std::string(token.why) + ", " + spelling.why + ", " + order +
                                            (marked ? " led by its byte-order mark" : " without a byte-order mark");
                    const std::uint64_t read_again_before = plist::detail::xml_lists_read_again();
                    EXPECT_EQ(ours(bytes), token.read) << why;
                    EXPECT_EQ(plist::detail::xml_lists_read_again(), read_again_before) << why;
                    EXPECT_EQ(ours(plain), token.read) << why << ": spelling nothing";
                }
            }
        }
    }
}

TEST(PlistXml, reads_data_whose_text_is_taken_from_the_list_across_slices_and_in_a_slice_of_thousands)
{
    // Guards against the text of a <data> that the reader takes from the list being lost, or taken
    // by another element, where "<data>" is cut by the end of a slice (64 KiB) or its text runs
    // past it, after another such text has made what expat is handed shorter than the list, and
    // where one slice holds more such elements than the reader keeps the places of at a time; and
    // against such a list being read twice, the second time with every text handed to expat.
    const std::uint64_t read_again_before = plist::detail::xml_lists_read_again();
    const std::string data = "<data>\n\tQUJDREVG\n\tR0hJ\n\t</data>";
    const std::string earlier = "<data>" + repeated("\n\tQUJD", 6000) + "\n</data>";
    for (const std::string& before : {std::string(), earlier}) {
        const std::string head = declaration + "<plist version=\"1.0\"><array>" + before + "<string>";
        for (std::size_t at = 64 * 1024 - 40; at <= 64 * 1024 + 8; ++at) {
            // Expat is handed "<data>" at `at`; in the list it stands later by the earlier text,
            // which expat is not handed.
            const std::size_t list_at = at + (before.empty() ? 0 : before.size() - 13);
            const std::string bytes = head + std::string(list_at - head.size() - 9, 'x') + "</string>" + data +
                                      "<data>QUJD</data></array></plist>";
            ASSERT_EQ(bytes.find(data), list_at);
            auto read = plist::read_xml(bytes);
            ASSERT_TRUE(read) << at;
            const std::size_t first = before.empty() ? 0 : 1;
            if (!before.empty()) {
                EXPECT_EQ(read->root().element(0).data(), repeated("ABC", 3000)) << at;
            }
            EXPECT_EQ(read->root().element(first + 1).data(), "ABCDEFGHI") << at;
            EXPECT_EQ(read->root().element(first + 2).data(), "ABC") << at;
        }
    }

    std::string many = declaration + "<plist version=\"1.0\"><array>";
    for (int i = 0; i < 12000; ++i) many += i % 2 == 0 ? "<data>QUJD</data>" : "<data>\tREVG\n</data>";
    many += "</array></plist>";
    auto read = plist::read_xml(many);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->root().size(), 12000u);
    for (std::size_t i = 0; i < 12000; ++i)
        ASSERT_EQ(read->root().element(i).data(), i % 2 == 0 ? "ABC" : "DEF") << i;
    EXPECT_EQ(plist::detail::xml_lists_read_again(), read_again_before);
}

TEST(PlistXml, reads_data_alike_beside_data_whose_text_cannot_be_taken_from_the_list)
{
    // Guards against the look-ahead for texts to take from the list, which goes only as far as the
    // slice it fills, losing its place among texts it cannot take (a byte outside Base64, none at
    // all, a comment inside) packed in one block with texts it takes, or where such a text, Base64
    // for thousands of bytes first, runs past the end of a slice (64 KiB) before a text it takes.
    const std::uint64_t read_again_before = plist::detail::xml_lists_read_again();
    EXPECT_EQ(ours(in_plist("<array><data>QUJD</data><data>QU!JD</data><data></data><data>REVG</data>"
                            "<data>QU<!---->JD</data><data>R0hJ</data></array>")),
              "[data(ABC),data(ABC),data(),data(DEF),data(ABC),data(GHI)]");
    const std::string head = declaration + "<plist version=\"1.0\"><array><string>";
    for (std::size_t tag_at : {64 * 1024 - 3000, 64 * 1024 - 100, 64 * 1024 - 6, 64 * 1024 + 10}) {
        for (std::size_t other_at : {8, 200, 19000}) {
            std::string text = repeated("QUJD", 20000);
            text.insert(other_at, "!");
            const std::string bytes = head + std::string(tag_at - head.size() - 9, 'x') + "</string><data>" + text +
                                      "</data><data>REVG</data></array></plist>";
            ASSERT_EQ(bytes.find("<data>"), tag_at);
            auto read = plist::read_xml(bytes);
            ASSERT_TRUE(read) << tag_at << ", " << other_at;
            EXPECT_EQ(read->root().element(1).data(), repeated("ABC", 15000)) << tag_at << ", " << other_at;
            EXPECT_EQ(read->root().element(2).data(), "DEF") << tag_at << ", " << other_at;
        }
    }
    EXPECT_EQ(plist::detail::xml_lists_read_again(), read_again_before);
}

TEST(PlistXml, looks_through_a_list_for_data_texts_a_bounded_number_of_times_a_byte_and_not_far_past_a_refusal)
{
    // Guards against the look for <data> texts to take from the list going further or more often
    // than the reading needs: a list expat refuses at its second <data> looked through to its end,
    // past megabytes of texts it cannot take, of other elements or of texts it takes (30 KB each,
    // thousands of which a slice may hold back), and a list read whole looked at again from each
    // text's end, a block of 256 bytes a text where its texts are small. Each list is read with two
    // sizes of its tail: the bytes the look goes over (each time it goes over them) stay the same
    // where expat refuses the list, and at most two a byte where it reads it.
    const std::string refused = "<data>QUJD</data><data>QUJD</dta>"; // the second's end tag refused
    const std::string wrapped = "<data>\n" + repeated("\tQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlq\n", 30 * 1024) +
                                "</data>";
    const std::string app = "<dict><key>CFBundleIdentifier</key><string>com.example.app</string><key>Metadata</key>"
                            "<data>\n" + repeated("\tQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlq\n", 4000) +
                            "</data><key>Size</key><integer>123456</integer></dict>";
    const struct {
        std::string head;
        std::string piece; // the tail, again and again
        const char* why;
        bool refused = false;
    } cases[] = {
        {refused, "<data>QU!JD</data>", "refused at its second <data>, then data it cannot take", true},
        {refused, "<string>abc</string>", "refused at its second <data>, then other elements", true},
        {refused, wrapped, "refused at its second <data>, then data it takes, 30 KB each", true},
        {"", "<data>QUJD</data>", "packed small data"},
        {"", "<data>\tREVG\n</data><data>QU!JD</data>", "packed small data beside data it cannot take"},
        {"", wrapped, "data of 30 KB each"},
        {"", app, "apps, each a few elements and a data of 4 KB"},
    };
    const std::uint64_t read_again_before = plist::detail::xml_lists_read_again();
    for (const auto& c : cases) {
        std::uint64_t looked[2] = {};
        for (const std::size_t i : {0, 1}) {
            const std::size_t tail = std::size_t{1} << (20 + i); // 1 MiB, then 2 MiB
            const std::string bytes = in_plist("<array>" + c.head + repeated(c.piece, tail) + "</array>");
            const std::uint64_t before = plist::detail::xml_data_bytes_looked_at();
            auto read = plist::read_xml(bytes);
            looked[i] = plist::detail::xml_data_bytes_looked_at() - before;
            ASSERT_EQ(!read, c.refused) << c.why;
            if (c.refused) {
                // A slice of 64 KiB: its look goes at most twice that, and over a text of 30 KB.
                EXPECT_LE(looked[i], 512u * 1024) << c.why << ", a tail of " << tail;
            } else {
                EXPECT_GT(looked[i], bytes.size() / 2) << c.why << ", a tail of " << tail;
                EXPECT_LE(looked[i], 2 * bytes.size()) << c.why << ", a tail of " << tail;
            }
        }
        if (c.refused) {
            EXPECT_EQ(looked[1], looked[0]) << c.why;
        }
    }
    EXPECT_EQ(plist::detail::xml_lists_read_again(), read_again_before);
}

TEST(PlistXml, takes_as_plain_data_text_only_the_base64_alphabet_and_xml_white_space)
{
    // Guards against a byte that is markup, a reference or a character XML refuses being taken for
    // data's text, which the reader then decodes from the list without expat, and against the run
    // of plain bytes ending anywhere but at the first other byte: every byte value at each place of
    // a vector's lanes, of the short head looked at a byte at a time, and of the blocks after it.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \t\n\r";
    const std::string plain = repeated(alphabet, 600).substr(0, 600);
    EXPECT_EQ(plist::detail::plain_data_run(plain), plain.size());
    EXPECT_EQ(plist::detail::plain_data_run(""), 0u);
    for (int byte = 0; byte < 256; ++byte) {
        const bool expected = alphabet.find(static_cast<char>(byte)) != std::string::npos;
        for (std::size_t at : {0, 1, 15, 16, 17, 31, 63, 64, 65, 255, 256, 257, 319, 320, 321, 511, 512, 599}) {
            std::string text = plain;
            text[at] = static_cast<char>(byte);
            ASSERT_EQ(plist::detail::plain_data_run(text), expected ? text.size() : at) << "byte " << byte << " at " << at;
            ASSERT_EQ(plist::detail::plain_data_run(std::string_view(text).substr(0, at + 1)), expected ? at + 1 : at)
                << "byte " << byte << " last at " << at;
        }
    }
}

// A list whose one text holds `piece` at `at`, followed by `after`.
std::string text_with_piece_at(std::string_view piece, std::size_t at, std::string_view after = "")
{
    std::string out = declaration + "<plist version=\"1.0\"><array><string>";
    out.append(at - out.size(), 'x');
    out += piece;
    out.append(100, 'y');
    out += after;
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
        {in_plist("<string>&#xE041;&#57409;&#xe0ff;\xFF</string>"), R"("\xEE\x81\x81\xEE\x81\x81\xEE\x83\xBF\xFF")",
         "references to the characters the stand-ins are, beside an invalid byte"},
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
    }
    // A NUL kept whole, the text unusable; libplist pads what follows it with NULs.
    EXPECT_EQ(ours(in_plist("<array><string>a\0b</string><string>\0</string></array>"s)),
              R"x(["a\x00b"(unusable),"\x00"(unusable)])x");
    EXPECT_EQ(ours(in_plist("<dict><key>a\0</key><true/></dict>"s)), R"x({"(unusable)":true})x");
}

TEST(PlistXml, reads_references_after_a_doctype_whose_literals_hold_what_opens_markup_as_expat_does)
{
    // Guards against the cleaner taking "<!--", "<?" or "<![CDATA[" inside a DOCTYPE's literal for
    // markup that expat never reads there, so that a later reference it must write out is left to
    // expat: "&#xE001;" read as the byte 0x01, "&#1;" refused. Each list holds a byte only the
    // cleaned reading takes; every row is libplist's reading too.
    const std::string texts = plist_of("<array><string>&#xE001;\xFF</string><string>&#1;</string></array>");
    const std::string read = R"(["\xEE\x80\x81\xFF","\x01"])";
    const struct {
        std::string bytes;
        const char* why;
        std::string read_here = "";
    } cases[] = {
        {"<!DOCTYPE plist SYSTEM \"<!--\">" + plist_of("<string>&#xE001;\xFF</string>"),
         "a system id of what opens a comment, a stand-in's character alone", R"("\xEE\x80\x81\xFF")"},
        {"<!DOCTYPE plist SYSTEM \"<!--\">" + texts, "a system id of what opens a comment"},
        {"<!DOCTYPE plist SYSTEM \"<?\">" + texts, "a system id of what opens an instruction"},
        {"<!DOCTYPE plist SYSTEM \"<![CDATA[\">" + texts, "a system id of what opens CDATA"},
        {"<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"<!--\">" + texts,
         "a public id, then such a system id"},
        {"<!DOCTYPE plist SYSTEM \"a>]<!--\">" + texts, "a system id holding what ends a DOCTYPE and its subset"},
        {"<!DOCTYPE plist SYSTEM \"x\" [<!-- ] -->]>" + texts, "a subset's comment holding what ends the subset"},
        {"<!DOCTYPE plist [<?p <!-- ?>]>" + texts, "a subset's instruction holding what opens a comment"},
    };
    for (const auto& c : cases) {
        const std::string& expected = c.read_here.empty() ? read : c.read_here;
        EXPECT_EQ(ours(c.bytes), expected) << c.why;
        EXPECT_EQ(theirs(c.bytes), expected) << c.why << ": libplist";
    }
}

TEST(PlistXml, reads_what_crosses_the_slices_the_input_is_handed_over_in)
{
    // Guards against a character, a reference, a carriage return or a byte that is no XML
    // character being split or lost where the reader hands the XML parser its next slice: each
    // piece at every place around a slice's end, in a list read as it stands (64 KiB a slice) and
    // in one a control byte past the piece makes the cleaner read: it fills 64 KiB of a slice with
    // plain text and then looks at one byte more, so that its slices end every 65,537 bytes; the
    // rows sit at the fourth end.
    const struct {
        std::string_view piece;
        std::string_view read;
        const char* why;
    } pieces[] = {
        {"\r\n", "\r\n", "CR LF"},
        {"\r", "\r", "a lone CR"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "a character of four bytes"},
        {"&amp;&#x1F600;", "&\xF0\x9F\x98\x80", "references"},
        {"&#1;&#x10FF41;", "\x01\xF4\x8F\xBD\x81", "references the cleaner writes as stand-ins"},
        {"\xFF\xFE\x01", "\xFF\xFE\x01", "bytes that are no XML character"},
        {"\xF0\x9F\x98\xFF", "\xF0\x9F\x98\xFF", "a character of four bytes cut short"},
    };
    const struct {
        std::string_view after;
        std::size_t slice_end;
    } readings[] = {{"", 64 * 1024}, {"\x01", 4 * (64 * 1024 + 1)}};
    for (const auto& p : pieces) {
        for (const auto& reading : readings) {
            for (std::size_t offset = reading.slice_end - 18; offset <= reading.slice_end + 1; ++offset) {
                const std::string bytes = text_with_piece_at(p.piece, offset, reading.after);
                auto read = plist::read_xml(bytes);
                ASSERT_TRUE(read) << p.why << " at " << offset;
                const auto text = read->root().element(0).text_bytes();
                ASSERT_TRUE(text) << p.why << " at " << offset;
                const std::size_t head = (declaration + "<plist version=\"1.0\"><array><string>").size();
                EXPECT_EQ(text->substr(offset - head, p.read.size()), p.read) << p.why << " at " << offset;
                EXPECT_EQ(text->size(), offset - head + p.read.size() + 100 + reading.after.size())
                    << p.why << " at " << offset;
            }
        }
    }
}

// "<`tag`" with `count` attributes of distinct names and empty values: a few bytes of the list each.
std::string with_attributes(std::string_view tag, int count)
{
    std::string out = "<" + std::string(tag);
    for (int i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=''";
    return out + ">";
}

// How a reading in a child of its own ended, with the child's peak growth and the processor time it
// took.
struct TimedRun {
    std::string outcome;
    std::uint64_t peak_growth = 0;
    double seconds = 0;
};

std::optional<TimedRun> timed_in_child(const std::string& bytes)
{
    auto run = test::run_in_child([&] {
        // Processor time, which other work on the machine leaves much as it is.
        const auto cpu_seconds = [] {
            timespec now{};
            ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
            return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
        };
        const double started = cpu_seconds();
        auto read = plist::read_xml(bytes);
        const double took = cpu_seconds() - started;
        std::string outcome;
        if (!read)
            outcome = "fault " + std::to_string(static_cast<int>(read.error()));
        else if (auto text = read->root().text_bytes())
            outcome = "\"" + shown_bytes(text->substr(0, 8)); // the start of a text as long as the list
        else
            outcome = shown(read->root());
        return std::to_string(took) + " " + outcome;
    });
    if (!run) return std::nullopt;
    const std::size_t space = run->outcome.find(' ');
    return TimedRun{run->outcome.substr(space + 1), run->peak_growth, std::stod(run->outcome.substr(0, space))};
}

TEST(PlistXml, answers_a_list_of_one_large_token_or_a_flood_of_attributes_in_time_following_its_size)
{
    // Guards against a small list stalling the program: a token the end of a slice cut was
    // tokenized again with every later slice (one 32 MB comment took 16 s), and expat keeps every
    // attribute name it meets, 17 times its bytes (500,000 attributes on <plist>: 63 MB and 7 s).
    // Each row names the fault it fails for: slices that do not grow past a cut token, expat
    // without its budget, or the cleaner looking for its next markup past the slice it fills.
    const auto body = [](std::size_t size) { return std::string(size, 'x'); };
    const struct {
        std::function<std::string(std::size_t)> make;
        const char* read;
        const char* why;
        // What each further byte of the list may raise the peak by, between the two sizes.
        double peak_a_byte = 6;
    } cases[] = {
        {[&](std::size_t size) { return in_plist("<array><true/><!--" + body(size) + "--><true/></array>"); },
         "[true,true]", "a comment, one token: slices"},
        {[&](std::size_t size) { return in_plist("<string><![CDATA[" + body(size) + "]]>\x01</string>"); },
         "\"xxxxxxxx",
         "a CDATA section before a byte the cleaner reads: expat hands CDATA over as it reads it, no token, "
         "so this row shows no slices; it guards the text path of both readings"},
        {[&](std::size_t size) { return in_plist("<array><?p " + body(size) + "?><false/></array>"); }, "[false]",
         "a processing instruction, one token: slices"},
        {[&](std::size_t size) { return in_plist("<string>" + repeated("\x01", size) + "</string>"); },
         "\"\\x01\\x01\\x01",
         "a text the cleaner reads, each byte a stand-in, which expat hands over as it reads it: the cleaner"},
        {[&](std::size_t size) { return with_attributes("plist", static_cast<int>(size / 8)) + "<true/></plist>"; },
         "fault 0", "attributes of distinct names on <plist>: the budget"},
        {[&](std::size_t size) { return in_plist("<array>" + with_attributes("dict", static_cast<int>(size / 8)) + "</dict></array>"); },
         "fault 0", "attributes of distinct names on a later element: the budget"},
        {[&](std::size_t size) { return "<plist version=\"" + body(size) + "\"><true/></plist>"; }, "fault 0",
         "one attribute's value: the budget, without which it is read"},
        // expat refuses the name no sooner with its budget, as it copies the name only once it has
        // read it whole; without the budget it keeps the copy (about 4 bytes a byte, against 1).
        {[&](std::size_t size) { return in_plist("<" + body(size) + "/>"); }, "fault 0",
         "a tag's name, one token: slices, and the budget by the peak", 2.5},
    };
    for (const auto& c : cases) {
        std::optional<TimedRun> runs[2];
        std::size_t sizes[2] = {};
        for (int i = 0; i < 2; ++i) {
            const std::string bytes = c.make(std::size_t{2} << (20 + 4 * i));
            sizes[i] = bytes.size();
            runs[i] = timed_in_child(bytes);
            ASSERT_TRUE(runs[i]) << c.why;
            EXPECT_TRUE(runs[i]->outcome.starts_with(c.read)) << c.why << ": " << runs[i]->outcome;
            EXPECT_LT(runs[i]->peak_growth, (std::uint64_t{32} << 20) + 6 * bytes.size())
                << c.why << ", " << (bytes.size() >> 20) << " MB: " << (runs[i]->peak_growth >> 20) << " MB";
        }
        const std::uint64_t peak_growth = runs[1]->peak_growth - std::min(runs[1]->peak_growth, runs[0]->peak_growth);
        const double peak_slope = static_cast<double>(peak_growth) / static_cast<double>(sizes[1] - sizes[0]);
        EXPECT_LE(peak_slope, c.peak_a_byte) << c.why << ": " << (runs[0]->peak_growth >> 20) << " MB at "
                                             << (sizes[0] >> 20) << " MB, " << (runs[1]->peak_growth >> 20) << " MB at "
                                             << (sizes[1] >> 20) << " MB";
        // Sixteen times the list, at most twice sixteen times the time (and a quarter second for
        // the machine): where a token was read again with every slice, a comment sixteen times as
        // long took some seventy times as long, and 2 MB of attributes 1.7 s.
        EXPECT_LT(runs[1]->seconds, 2.0 * static_cast<double>(sizes[1]) / static_cast<double>(sizes[0]) * runs[0]->seconds + 0.25)
            << c.why << ": " << runs[0]->seconds << " s at " << (sizes[0] >> 20) << " MB, " << runs[1]->seconds << " s at "
            << (sizes[1] >> 20) << " MB";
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
}

TEST(PlistXml, refuses_every_declaration_of_a_dtd_of_its_own)
{
    // Guards against a DTD's declarations making expat work past the list's size: each default of
    // an attribute list is put on every element it names, so D defaults over E elements cost D x E.
    const auto with_defaults = [](int count, std::size_t element_bytes) {
        std::string out = "<!DOCTYPE plist [";
        for (int i = 0; i < count; ++i) out += "<!ATTLIST true a" + std::to_string(i) + " CDATA \"x\">";
        return out + "]>" + plist_of("<array>" + repeated("<true/>", element_bytes) + "</array>");
    };
    const std::string defaults = with_defaults(5000, 1 << 20);
    const struct {
        std::string bytes;
        const char* read;
        const char* why;
    } cases[] = {
        {defaults, "fault 0", "5,000 attribute defaults over 150,000 elements"},
        {"<!DOCTYPE plist [<!ELEMENT plist ANY>]><plist><true/></plist>", "fault 0", "an element declaration"},
        {"<!DOCTYPE plist [<!ATTLIST plist version CDATA \"1.0\">]><plist><true/></plist>", "fault 0",
         "an attribute list"},
        {"<!DOCTYPE plist [<!NOTATION n SYSTEM \"x\">]><plist><true/></plist>", "fault 0", "a notation"},
        {"<!DOCTYPE plist [ ]><plist><true/></plist>", "true", "a DTD of its own with nothing in it"},
        {"<!DOCTYPE plist [<!-- c --><?p x?>]><plist><true/></plist>", "true", "a DTD of a comment and an instruction"},
        {"<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"
         "<plist><true/></plist>",
         "true", "the DOCTYPE producers write"},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(ours(c.bytes), c.read) << c.why;
        // Quiet, the slowest row answers in a tenth of this; the defaults took 20 s when applied.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.why;
    }

    // Refused only once read, the defaults cost 3 s in the sanitizer build, inside the bound above:
    // the reading must end at the first declaration. A quarter of the defaults over a quarter of the
    // elements is a sixteenth of their work for a quarter of the list, where a refusal at the first
    // declaration takes no time at either size.
    const std::string quarter = with_defaults(1250, 1 << 18);
    const auto small = timed_in_child(quarter);
    const auto large = timed_in_child(defaults);
    ASSERT_TRUE(small && large);
    EXPECT_EQ(small->outcome, "fault 0");
    EXPECT_EQ(large->outcome, "fault 0");
    const double ratio = static_cast<double>(defaults.size()) / static_cast<double>(quarter.size());
    EXPECT_LT(large->seconds, 2.0 * ratio * small->seconds + 0.25)
        << small->seconds << " s for " << quarter.size() << " bytes, " << large->seconds << " s for " << defaults.size();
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

TEST(PlistXml, reads_malformed_lists_by_its_own_rules_where_libplist_reads_them_otherwise)
{
    // Each row is a list no producer writes, on which the reader departs from libplist 2.2 on
    // purpose; `libplist` is what libplist makes of it, so a change on either side shows.
    const std::size_t past_depth = plist::depth_limit + 1;
    std::string utf16 = "\xFF\xFE"; // little-endian, as its byte-order mark says
    for (char16_t c : std::u16string_view(u"<plist><string>\u0416</string></plist>"))
        utf16 += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    const struct {
        std::string bytes;
        std::string libplist;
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
        {"\xEF\xBB\xBF" + in_plist("<array><string>\x01</string><string>\xFF</string></array>"), "refused",
         R"(["\x01","\xFF"])", "a byte-order mark before bytes only the cleaned reading takes"},
        {"\xEF\xBB\xBF" + plist_of("<string>&#1;</string>"), "refused", R"("\x01")",
         "a byte-order mark with no XML declaration, before a reference only the cleaned reading takes"},
        {in_plist("<array><string>&#x0000041;</string><string>&#00000065;</string></array>"), "refused",
         R"(["A","A"])", "references padded with zeros to 7 hexadecimal or 8 decimal digits"},
        {in_plist("<string>&#x000000001;&#0000000057409;\xFF</string>"), "refused", R"("\x01\xEE\x81\x81\xFF")",
         "such references to a character expat refuses and to a stand-in's, in a list the cleaner reads"},
        {in_plist("<dict><key>a</key><key>b</key></dict>"), R"({"a":"b"})", "fault 0",
         "a key where the value of a key stands, as the dictionary's last entry"},
        {"<!DOCTYPE plist [<!ELEMENT plist ANY>]>" + plist_of("<true/>"), "true", "fault 0", "an element declared"},
        {"<!DOCTYPE plist [<!ATTLIST plist version CDATA \"1.0\">]>" + plist_of("<true/>"), "true", "fault 0",
         "an attribute list declared"},
        {"<!DOCTYPE plist [<!NOTATION n SYSTEM \"x\">]>" + plist_of("<true/>"), "true", "fault 0", "a notation declared"},
        {with_attributes("plist", 100000) + "<true/></plist>", "true", "fault 0",
         "100,000 attributes, whose names expat would keep past its budget"},
        {"<plist version=\"" + std::string(5 << 20, 'x') + "\"><true/></plist>", "true", "fault 0",
         "an attribute's value of megabytes, which expat would keep past its budget"},
        {"<!DOCTYPE plist PUBLIC \"" + std::string(5 << 20, 'x') + "\" \"x\">" + plist_of("<true/>"), "true", "fault 0",
         "a DOCTYPE's public id of megabytes, which expat would keep past its budget"},
        {"<!DOCTYPE plist SYSTEM '\"<!--'>" + plist_of("<string>&#1;\xFF</string>"), "refused", R"("\x01\xFF")",
         "a DOCTYPE's literal holding the other quote"},
        {"<!DOCTYPE plist [<!-- \" -->]>" + plist_of("<string>&#1;\xFF</string>"), "refused", R"("\x01\xFF")",
         "a quote in a comment of the DOCTYPE's subset"},
        {"<!DOCTYPE plist [<?p \"?>]>" + plist_of("<string>&#1;\xFF</string>"), "refused", R"("\x01\xFF")",
         "a quote in an instruction of the DOCTYPE's subset"},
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
        {in_plist("<array><string>a<?p x?>b</string><integer>1<?p?>2</integer></array>"), "refused", R"(["ab",12])",
         "an instruction inside a text and a number"},
        {"<!DOCTYPE plist [] \n>" + plist_of("<true/>"), "refused", "true", "white space between the subset's ] and >"},
        {"<!DOCTYPE plist SYSTEM 'a>'>" + plist_of("<true/>"), "refused", "true", "a literal in single quotes holding >"},
        {"<!DOCTYPE plist SYSTEM 'a-->'>" + plist_of("<true/>"), "refused", "true",
         "a literal in single quotes holding -->"},
        {"<!DOCTYPE plist SYSTEM 'a[b'>" + plist_of("<true/>"), "refused", "true", "a literal in single quotes holding ["},
        {"<!DOCTYPE plist [<!-- ]> -->]>" + plist_of("<true/>"), "refused", "true", "a subset's comment holding ]>"},
        {"<!DOCTYPE plist [<?p ]> ?>]>" + plist_of("<true/>"), "refused", "true", "a subset's instruction holding ]>"},
        {"<!DOCTYPE plist PUBLIC \"a[b]\" \"x\">" + plist_of("<true/>"), "true", "fault 0", "a public id holding [ and ]"},
        {"<!DOCTYPE plist PUBLIC \"a>b\" \"x\">" + plist_of("<true/>"), "true", "fault 0", "a public id holding >"},
        {"<!DOCTYPE plist PUBLIC \"a\tb{\" \"x\">" + plist_of("<true/>"), "true", "fault 0",
         "a public id holding a tab and {"},
        {"<!DOCTYPE plist PUBLIC \"\xC3\xA9\" \"x\">" + plist_of("<true/>"), "true", "fault 0",
         "a public id holding a character past ASCII"},
        {in_plist("<array><!-- a -- b --><true/></array>"), "[true]", "fault 0", "a comment holding --"},
        {"<?XML version=\"1.0\"?>" + plist_of("<true/>"), "true", "fault 0", "an XML declaration in capitals"},
        {"<!DOCTYPE>" + plist_of("<true/>"), "true", "fault 0", "a DOCTYPE without a name"},
        {"<!DOCTYPE plist><!DOCTYPE plist>" + plist_of("<true/>"), "true", "fault 0", "two DOCTYPEs"},
        {in_plist("<array><?xml version=\"1.0\"?><true/></array>"), "[true]", "fault 0",
         "an XML declaration inside the document"},
        {in_plist(repeated("<array>", 7 * past_depth) + repeated("</array>", 8 * past_depth)),
         std::string(past_depth, '[') + std::string(past_depth, ']'), "fault 1", "nesting past the depth limit"},
        {utf16, "refused", R"("\xD0\x96")", "UTF-16, led by its byte-order mark"},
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

// What plist-peak measured for one list: its size, how far the reading raised the peak above what
// was resident before it, and how it ended.
struct Peak {
    std::uint64_t bytes = 0;
    std::uint64_t growth = 0;
    std::string outcome;
};

std::optional<Peak> measured_peak(const std::string& shape, std::size_t bytes)
{
    const std::string command = std::string(TEZMAR_BUILD_DIR) + "/plist-peak " + shape + " " + std::to_string(bytes);
    FILE* output = ::popen(command.c_str(), "r");
    if (output == nullptr) return std::nullopt;
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, output) != nullptr;
    if (::pclose(output) != 0 || !got) return std::nullopt;
    Peak peak;
    char outcome[64] = {};
    if (std::sscanf(line, "%" SCNu64 " %" SCNu64 " %63[^\n]", &peak.bytes, &peak.growth, outcome) != 3) return std::nullopt;
    peak.outcome = outcome;
    return peak;
}

TEST(PlistMemory, each_shape_raises_the_peak_by_no_more_than_its_cost_a_byte_within_32_mb_and_5_times_the_list)
{
    // Guards against a shape of list whose reading holds more than the reader's stated bound, or
    // more a byte than its own accounting: each shape is read at 8 and 40 MB in a fresh process of
    // an unsanitized build, and the peak's growth between the two sizes, divided by the lists'
    // growth, is what each further byte of that shape costs. (A slope, since 32 MB hides any cost
    // of a list of a few MB.) The costs are those of the store: 16 bytes a value, a link of 1 to
    // 4 bytes, 4 while its container is open, and a key's text and a text's bytes in the pool.
    const struct {
        const char* shape;
        const char* outcome;
        double cost; // a byte, at most
        const char* why;
    } cases[] = {
        {"xml-key", "read", 4.05, "<key/>, 6 bytes a value of 24"},
        {"xml-true", "read", 3.5, "<true/>, 7 bytes a value of 24"},
        {"xml-small-arrays", "read", 2.25, "<array><false/></array>, 22 bytes for two values"},
        {"xml-one-key-dicts", "read", 1.75,
         "one key again and again, one node, in 31 bytes a dictionary: 1.63 with its links reserved, 2.0 grown"},
        {"xml-distinct-keys", "read", 3.3, "keys of their own: ranked and ordered once all are read"},
        {"xml-one-empty-key", "fault 2", 3.2, "one key again and again in one dictionary, refused once ordered"},
        {"xml-references", "read", 0.5, "a text of references, each fewer bytes than it is written in"},
        {"xml-bad-bytes", "read", 1.1, "a text read through the cleaner, a byte a byte"},
        {"xml-bad-byte-texts", "read", 1.5, "many texts of a byte the cleaner reads"},
        {"xml-data", "read", 2.75, "data: its text and then its bytes"},
        {"xml-comment", "read", 1.1, "one comment: expat's slices grow to hold it"},
        {"xml-bad-byte-comment", "read", 1.1, "one comment the cleaner reads"},
        {"xml-key-then-bad-byte", "read", 4.05, "<key/> to the end, where a byte sends the list to the cleaner"},
        {"xml-comment-then-keys", "read", 4.05, "<key/> after a comment of 256 KiB, past which the slices are small again"},
        {"binary-one-byte-objects", "read", 4.05,
         "objects of a byte, 7 bytes each with their offset and reference: a value, its link, its index and slot"},
        {"binary-one-byte-references", "read", 1.3, "one-byte references to one object: a one-byte link each"},
        {"binary-distinct-keys", "read", 3.3, "a dictionary of keys of their own, 15 bytes an entry"},
    };
    for (const auto& c : cases) {
        const auto small = measured_peak(c.shape, 8 << 20);
        const auto large = measured_peak(c.shape, 40 << 20);
        ASSERT_TRUE(small && large) << c.why;
        EXPECT_EQ(small->outcome, c.outcome) << c.why;
        EXPECT_EQ(large->outcome, c.outcome) << c.why;
        const double slope = static_cast<double>(large->growth - std::min(large->growth, small->growth)) /
                             static_cast<double>(large->bytes - small->bytes);
        EXPECT_LE(slope, c.cost) << c.why;
        // The list itself is resident before the reading, and counted in the bound.
        EXPECT_LE(large->growth + large->bytes, (std::uint64_t{32} << 20) + 5 * large->bytes)
            << c.why << ": " << (large->growth >> 20) << " MB for " << (large->bytes >> 20) << " MB";
    }
}

} // namespace
} // namespace quindal
