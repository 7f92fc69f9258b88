// XML property lists: expat tokenizes, and the handlers below build the store as the elements
// close, with explicit stacks for the open containers.
//
// expat refuses bytes that are not XML characters (invalid UTF-8, control characters) and
// references to such characters ("&#1;"), which real lists do carry inside texts; their readers
// clean what they show. A list expat refuses is read a second time through a cleaner that stands
// each of those bytes in for a character of the private-use area, U+E000 on, and the texts give
// the byte back (plist_xml_cleaner.hpp). expat also turns a carriage return into a line feed; the
// handlers look at the raw byte and keep it.
//
// The list is handed to expat in slices, so that it never holds a copy of the whole list. Debian's
// expat tokenizes a token that the end of a slice cuts again from its start with the next slice, so
// a slice after a cut token is made large enough that a token is read a bounded number of times
// (next_slice). What expat allocates besides the slices is held to a small budget: no real list
// makes it keep more than a few pages, while a crafted one (thousands of attribute names, each
// interned, or a tag of megabytes) would make it keep many times the list's size
// (plist_xml_parser.hpp).
//
// The text of a <data> element, megabytes of Base64 in an app list, is kept from expat where it
// is nothing but Base64 and white space, and decoded straight from the list (plist_xml_feed.hpp):
// expat would hand it over a line at a time, at more cost than the decoding.
#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "common/plist_store.hpp"
#include "common/plist_xml_cleaner.hpp"
#include "common/plist_xml_feed.hpp"
#include "common/plist_xml_parser.hpp"
#include "common/plist_xml_values.hpp"

namespace quindal::plist {
namespace detail {
namespace {

enum class Element : std::uint8_t { Plist, Dict, Array, Key, String, Data, Date, Integer, Real, True, False };

std::optional<Element> element_named(const char* name)
{
    // Told apart by the first letter, then confirmed whole: this runs for every element.
    auto is = [&](const char* wanted, Element element) {
        return std::strcmp(name, wanted) == 0 ? std::optional<Element>(element) : std::nullopt;
    };
    switch (name[0]) {
    case 'k': return is("key", Element::Key);
    case 's': return is("string", Element::String);
    case 'i': return is("integer", Element::Integer);
    case 'a': return is("array", Element::Array);
    case 't': return is("true", Element::True);
    case 'f': return is("false", Element::False);
    case 'r': return is("real", Element::Real);
    case 'p': return is("plist", Element::Plist);
    case 'd':
        if (auto dict = is("dict", Element::Dict)) return dict;
        if (auto data = is("data", Element::Data)) return data;
        return is("date", Element::Date);
    default: return std::nullopt;
    }
}

bool is_xml_white_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// How many pairs of neighbouring bytes `pair` holds for. Written as passes over the pairs with no
// branch, counted a byte wide in blocks of 255, which the compiler turns into vector instructions
// a byte a lane: the tags of a list lie a few bytes apart, where a search from one to the next
// costs a call each.
template <typename Pair>
std::size_t count_of_pairs(std::string_view bytes, Pair pair)
{
    if (bytes.size() < 2) return 0;
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t last = bytes.size() - 1;
    std::size_t count = 0;
    for (std::size_t from = 0; from < last; from += 255) {
        const std::size_t to = std::min(last, from + 255);
        unsigned char block = 0;
        for (std::size_t i = from; i < to; ++i) block = static_cast<unsigned char>(block + pair(at[i], at[i + 1]));
        count += block;
    }
    return count;
}

// How many "<" open something other than an end tag: at least as many as the list's values.
std::size_t count_of_tag_starts(std::string_view bytes)
{
    if (bytes.empty()) return 0;
    const std::size_t pairs =
        count_of_pairs(bytes, [](unsigned char first, unsigned char second) { return (first == '<') & (second != '/'); });
    return pairs + (bytes.back() == '<' ? 1 : 0);
}

// How the list reaches expat: as it stands but for the text of plain <data> elements, which is held
// back (DataFeed); as it stands; or through the cleaner.
enum class Bytes : std::uint8_t { DataHeldBack, AsGiven, Cleaned };

// How one reading ended: a list, a fault of the list's own, or a refusal by expat (which the
// cleaned reading may not repeat); or a text held back where expat met no <data> to take it, which
// makes the reading count for nothing.
struct Reading {
    std::optional<std::expected<Document, Fault>> result;
    bool syntax_refused = false;
    bool held_back_text_missed = false;
};

// What expat is handed at a time, unless a token it has not read whole asks for more.
constexpr std::size_t first_slice = 64 * 1024;

class XmlListReader {
public:
    XmlListReader(std::string_view input, Bytes bytes, std::size_t tag_starts)
        : m_input(input), m_bytes(bytes), m_tag_starts(tag_starts)
    {
    }

    Reading read()
    {
        std::optional<std::uint32_t> root;
        {
            // The parser, and the piece it holds, are gone before the store is finished.
            ParserLease parser(m_input.size(), m_bytes == Bytes::Cleaned ? byte_encoding_name : "UTF-8");
            if (parser.get() == nullptr) return {std::unexpected(Fault::Malformed), false};
            auto parsed = parse(parser.get());
            if (!parsed) return std::move(parsed.error());
            root = *parsed;
            m_parser = nullptr;
        }
        // What only the reading needed, before the store takes its last tables.
        std::vector<std::uint32_t>().swap(m_values);
        std::vector<std::uint32_t>().swap(m_keys);
        return {m_builder.finish(*root), false};
    }

private:
    // The top value's node, or how the reading ended otherwise.
    std::expected<std::uint32_t, Reading> parse(XML_Parser parser)
    {
        // Nothing past the bytes themselves is ever read: expat loads no external entity unless
        // asked, and any declaration ends the reading.
        m_parser = parser;
        XML_SetUserData(m_parser, this);
        XML_SetElementHandler(m_parser, &XmlListReader::on_start, &XmlListReader::on_end);
        XML_SetCharacterDataHandler(m_parser, &XmlListReader::on_text);
        XML_SetEntityDeclHandler(m_parser, &XmlListReader::on_entity_declaration);
        XML_SetElementDeclHandler(m_parser, &XmlListReader::on_element_declaration);
        XML_SetAttlistDeclHandler(m_parser, &XmlListReader::on_attribute_declaration);
        XML_SetNotationDeclHandler(m_parser, &XmlListReader::on_notation_declaration);
        XML_SetSkippedEntityHandler(m_parser, &XmlListReader::on_skipped_entity);
        XML_SetUnknownEncodingHandler(m_parser, &byte_encoding, nullptr);
        make_room();

        const ExpatBudget budget(expat_allowance);
        const auto failed = [] { return std::unexpected(Reading{std::unexpected(Fault::Malformed), false}); };
        // A small list is handed over whole, so that expat's buffer is no larger than it.
        std::size_t slice = std::min(first_slice, m_input.size());
        std::size_t at = 0;
        std::uint64_t handed = 0;
        Cleaner cleaner(m_input);
        DataFeed feed(m_bytes == Bytes::DataHeldBack ? m_input : std::string_view(), m_held);
        bool ok = true;
        while (ok && !m_root && !m_fault) {
            // The cleaner needs some room to spare, and writes no more bytes than it reads.
            const std::size_t room = m_bytes == Bytes::Cleaned        ? slice + 16
                                     : m_bytes == Bytes::DataHeldBack ? std::min(slice, feed.left())
                                                                      : std::min(slice, m_input.size() - at);
            if (room > INT_MAX) return failed();
            char* buffer = nullptr;
            {
                const ExpatBudget::Pause pause;
                buffer = static_cast<char*>(XML_GetBuffer(m_parser, static_cast<int>(room)));
            }
            if (buffer == nullptr) return failed();
            std::size_t length = 0;
            if (m_bytes == Bytes::Cleaned) {
                length = cleaner.clean(buffer, room);
            } else if (m_bytes == Bytes::DataHeldBack) {
                length = feed.fill(buffer, room, handed);
            } else {
                length = room;
                std::memcpy(buffer, m_input.data() + at, length);
                at += length;
            }
            handed += length;
            const bool last = m_bytes == Bytes::Cleaned        ? cleaner.done()
                              : m_bytes == Bytes::DataHeldBack ? feed.done()
                                                               : at == m_input.size();
            ok = XML_ParseBuffer(m_parser, static_cast<int>(length), last) == XML_STATUS_OK;
            if (last) break;
            slice = next_slice(handed);
        }
        // Every text held back before where the reading stopped was taken by its start tag, or the
        // reading counts for nothing.
        if (m_held.waiting()) {
            const XML_Index reached = XML_GetCurrentByteIndex(m_parser);
            if (reached < 0 || m_held.next().tag_handed_at < static_cast<std::uint64_t>(reached))
                m_held_back_text_missed = true;
        }
        if (m_held_back_text_missed) return std::unexpected(Reading{std::unexpected(Fault::Malformed), false, true});
        if (m_fault) return std::unexpected(Reading{std::unexpected(*m_fault), false});
        if (m_root) return *m_root;
        // expat refused the bytes, or they ended before the top value did. A list that would have
        // expat keep more than its allowance is refused as it stands: cleaned, it would be again.
        const bool syntax_refused = !ok && !budget.exhausted();
        return std::unexpected(Reading{std::unexpected(Fault::Malformed), syntax_refused});
    }

    // expat tokenizes a token that the end of a slice cut again from its start with the next slice,
    // so a token of many slices would cost the square of its size. The next slice is at least
    // twice what is left over of a cut token: each reading of the token is then at least three
    // times longer than the one before, and all of them together cost no more than twice its size.
    std::size_t next_slice(std::uint64_t handed) const
    {
        // Outside a handler, where the cut token starts: every byte handed over before it is read.
        const XML_Index read = XML_GetCurrentByteIndex(m_parser);
        const std::uint64_t left_over =
            read < 0 || static_cast<std::uint64_t>(read) > handed ? handed : handed - static_cast<std::uint64_t>(read);
        return static_cast<std::size_t>(std::max<std::uint64_t>(first_slice, 2 * left_over));
    }

    void make_room()
    {
        // Every value starts with a start tag: reserved for as many, the store is never copied to
        // grow and holds little more than the list fills.
        const std::size_t most_values = m_tag_starts + 16;
        // A dictionary's entry takes three links for its two values.
        m_builder.reserve(m_input.size(), most_values, 2 * most_values);
        m_values.reserve(most_values);
        // Room for what nests in a real list, so that these stacks do not grow while it is read.
        m_open.reserve(16);
        m_keys.reserve(std::min<std::size_t>(most_values, 256));
        m_scratch.reserve(64);
    }

    struct Open {
        Element element;
        bool awaiting_value = false; // a dictionary after a key
        std::uint32_t values_from = 0;
        std::uint32_t keys_from = 0;
    };

    static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char**)
    {
        static_cast<XmlListReader*>(self)->start(name);
    }
    static void XMLCALL on_end(void* self, const XML_Char*)
    {
        static_cast<XmlListReader*>(self)->end();
    }
    static void XMLCALL on_text(void* self, const XML_Char* text, int length)
    {
        static_cast<XmlListReader*>(self)->text(std::string_view(text, static_cast<std::size_t>(length)));
    }
    // No producer declares anything in a DTD of its own, and what a declaration makes expat do
    // need not follow the list's size: an entity may expand to far more than the list's bytes, and
    // each default of an attribute list is put on every element it names.
    static void XMLCALL on_entity_declaration(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                              const XML_Char*, const XML_Char*, const XML_Char*)
    {
        static_cast<XmlListReader*>(self)->refuse(Fault::Malformed);
    }
    static void XMLCALL on_element_declaration(void* self, const XML_Char*, XML_Content* model)
    {
        auto* reader = static_cast<XmlListReader*>(self);
        // The handler owns the model expat hands it.
        XML_FreeContentModel(reader->m_parser, model);
        reader->refuse(Fault::Malformed);
    }
    static void XMLCALL on_attribute_declaration(void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                                 const XML_Char*, int)
    {
        static_cast<XmlListReader*>(self)->refuse(Fault::Malformed);
    }
    static void XMLCALL on_notation_declaration(void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                                const XML_Char*)
    {
        static_cast<XmlListReader*>(self)->refuse(Fault::Malformed);
    }
    static void XMLCALL on_skipped_entity(void* self, const XML_Char*, int)
    {
        // An entity of a DTD expat did not read: unknown, where it would otherwise vanish.
        static_cast<XmlListReader*>(self)->refuse(Fault::Malformed);
    }

    bool stopped() const { return m_fault || m_root; }

    void refuse(Fault fault)
    {
        if (stopped()) return;
        m_fault = fault;
        if (m_parser != nullptr) XML_StopParser(m_parser, XML_FALSE);
    }

    void start(const char* name)
    {
        if (stopped()) return;
        const bool outermost = m_elements++ == 0;
        const auto element = element_named(name);
        // Nothing nests in a text, a number or a boolean.
        if (!element || m_scalar) return refuse(Fault::Malformed);
        if (*element == Element::Plist) {
            if (!outermost) refuse(Fault::Malformed);
            return;
        }
        Open* parent = m_open.empty() ? nullptr : &m_open.back();
        const bool in_dict = parent != nullptr && parent->element == Element::Dict;
        Element role = *element;
        if (role == Element::Key && !in_dict) {
            // Where a value stands outside a dictionary, libplist reads a key as a text.
            role = Element::String;
        } else if (role == Element::Key) {
            if (parent->awaiting_value) return refuse(Fault::Malformed);
        } else if (in_dict && !parent->awaiting_value) {
            return refuse(Fault::Malformed);
        }
        switch (role) {
        case Element::Dict:
        case Element::Array:
            if (m_open.size() >= depth_limit) return refuse(Fault::TooDeep);
            m_open.push_back(Open{role, false, static_cast<std::uint32_t>(m_values.size()),
                                  static_cast<std::uint32_t>(m_keys.size())});
            return;
        case Element::String:
            m_text_node = m_builder.start_text();
            break;
        case Element::Data:
            m_text_node = m_builder.start_data();
            m_data = XmlDataDecoder();
            take_held_back_text();
            break;
        default:
            m_scratch.clear();
        }
        m_scalar = role;
    }

    void end()
    {
        if (stopped()) return;
        --m_elements;
        if (m_scalar) {
            const Element element = *m_scalar;
            m_scalar.reset();
            if (element == Element::Key) {
                m_keys.push_back(m_builder.add_key(m_scratch));
                m_open.back().awaiting_value = true;
                return;
            }
            return place(scalar_node(element));
        }
        if (m_open.empty()) return refuse(Fault::Malformed); // <plist> closed with no value in it
        const Open open = m_open.back();
        m_open.pop_back();
        const std::span<const std::uint32_t> values(m_values.data() + open.values_from, m_values.size() - open.values_from);
        std::uint32_t node = 0;
        if (open.element == Element::Dict) {
            if (open.awaiting_value) return refuse(Fault::Malformed); // a key with no value
            node = m_builder.add_dict(std::span<const std::uint32_t>(m_keys).subspan(open.keys_from), values);
            m_keys.resize(open.keys_from);
        } else {
            node = m_builder.add_array(values);
        }
        m_values.resize(open.values_from);
        place(node);
    }

    std::uint32_t scalar_node(Element element)
    {
        switch (element) {
        case Element::String:
            m_builder.finish_text(m_text_node);
            return m_text_node;
        case Element::Data:
            m_builder.finish_data(m_text_node);
            return m_text_node;
        case Element::Integer: {
            const XmlInteger integer = xml_integer(m_scratch);
            return m_builder.add_integer(integer.value, integer.fits);
        }
        case Element::Real:
            return m_builder.add_real(Kind::Real, xml_real(m_scratch));
        case Element::Date:
            return m_builder.add_real(Kind::Date, xml_date(m_scratch));
        default:
            return m_builder.add_boolean(element == Element::True);
        }
    }

    // A text held back is taken by the start tag expat reports where it was handed "<data>": nowhere
    // else could those bytes have been an element's start. One it passed without is missed.
    void take_held_back_text()
    {
        if (!m_held.waiting()) return;
        const XML_Index here = XML_GetCurrentByteIndex(m_parser);
        if (here < 0) return;
        const auto at = static_cast<std::uint64_t>(here);
        const HeldBackText text = m_held.next();
        if (text.tag_handed_at < at) {
            m_held_back_text_missed = true;
            return refuse(Fault::Malformed);
        }
        if (text.tag_handed_at != at) return;
        ++m_held.taken;
        m_data.append(m_input.substr(text.begin, text.size), m_builder.pool());
    }

    // The top value ends the reading: what follows it is not read.
    void place(std::uint32_t node)
    {
        if (m_open.empty()) {
            m_root = node;
            if (m_parser != nullptr) XML_StopParser(m_parser, XML_FALSE);
            return;
        }
        m_values.push_back(node);
        m_open.back().awaiting_value = false;
    }

    void text(std::string_view text)
    {
        if (stopped()) return;
        // Data is decoded as it comes, its line ends and any byte the cleaner stood in for being
        // no Base64 alike.
        if (m_scalar == Element::Data) return m_data.append(text, m_builder.pool());
        const bool holds_text = m_scalar && *m_scalar != Element::True && *m_scalar != Element::False;
        if (!holds_text) {
            if (!std::all_of(text.begin(), text.end(), is_xml_white_space)) refuse(Fault::Malformed);
            return;
        }
        append(*m_scalar == Element::String ? m_builder.pool() : m_scratch, text);
    }

    void append(std::string& out, std::string_view text)
    {
        // expat hands every line break over as a lone "\n"; the texts keep the line ends they had.
        if (m_parser != nullptr && text == "\n") {
            int offset = 0;
            int size = 0;
            const char* context = XML_GetInputContext(m_parser, &offset, &size);
            if (context != nullptr && offset < size && context[offset] == '\r') {
                out += XML_GetCurrentByteCount(m_parser) == 2 ? "\r\n" : "\r";
                return;
            }
        }
        if (m_bytes != Bytes::Cleaned) {
            out.append(text);
            return;
        }
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t stand_in = text.find('\xEE', at);
            const std::size_t plain_end = stand_in == std::string_view::npos ? text.size() : stand_in;
            out.append(text.substr(at, plain_end - at));
            at = plain_end;
            if (at == text.size()) break;
            if (is_byte_stand_in(text, at)) {
                out.push_back(byte_of_stand_in(text, at));
                at += 3;
            } else {
                out.push_back(text[at++]);
            }
        }
    }

    std::string_view m_input;
    Bytes m_bytes;
    std::size_t m_tag_starts;
    XML_Parser m_parser = nullptr;
    Builder m_builder;
    std::vector<Open> m_open;
    std::vector<std::uint32_t> m_values; // of the open containers, innermost last
    std::vector<std::uint32_t> m_keys;   // of the open dictionaries
    std::optional<Element> m_scalar;     // the open element that is no container
    std::uint32_t m_text_node = 0;       // of an open <string> or <data>, whose bytes go straight to the pool
    XmlDataDecoder m_data;               // of an open <data>
    std::string m_scratch;               // the text of any other open scalar
    std::size_t m_elements = 0;
    std::optional<std::uint32_t> m_root;
    std::optional<Fault> m_fault;
    HeldBack m_held;                     // texts of <data> kept from expat, for their start tags to take
    bool m_held_back_text_missed = false;
};

std::uint64_t& lists_read_again()
{
    thread_local std::uint64_t count = 0;
    return count;
}

std::expected<Document, Fault> read_xml_list(std::string_view bytes)
{
    // A text's length is kept in 32 bits.
    if (bytes.empty() || bytes.size() > UINT32_MAX) return std::unexpected(Fault::Malformed);
    const std::size_t tag_starts = count_of_tag_starts(bytes);
    // Most lists are XML as they stand; one that expat refuses may hold bytes or references only
    // the cleaned reading takes.
    Reading first = XmlListReader(bytes, read_as_utf16(bytes) ? Bytes::AsGiven : Bytes::DataHeldBack, tag_starts).read();
    // Only where a text was held back that no element took: the list's bytes spelled "<data>"
    // where expat read none.
    if (first.held_back_text_missed) {
        ++lists_read_again();
        first = XmlListReader(bytes, Bytes::AsGiven, tag_starts).read();
    }
    if (!first.syntax_refused) return std::move(*first.result);
    return std::move(*XmlListReader(bytes, Bytes::Cleaned, tag_starts).read().result);
}

} // namespace

std::uint64_t xml_lists_read_again()
{
    return lists_read_again();
}

} // namespace detail

std::expected<Document, Fault> read_xml(std::string_view bytes)
{
    return detail::read_xml_list(bytes);
}

} // namespace quindal::plist
