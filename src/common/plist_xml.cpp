// XML property lists: expat tokenizes, and the handlers below build the store as the elements
// close, with explicit stacks for the open containers. The input is handed to expat in slices so
// that it never holds a copy of the whole list.
//
// expat refuses bytes that are not XML characters (invalid UTF-8, control characters) and
// references to such characters ("&#1;"), which real lists do carry inside texts; their readers
// clean what they show. A list expat refuses is read a second time through a cleaner that stands
// each of those bytes in for a character of the last private-use block, and the texts give the
// byte back. expat also turns a carriage return into a line feed; the handlers look at the raw
// byte and keep it.
//
// A list whose elements lie far apart, as an app list's do around its metadata, is read instead
// from the tree pugixml builds of a copy of it: pugixml parses three to four times faster than
// expat tokenizes, and the same handlers walk the tree. The tree takes 64 bytes an element, so it
// is kept to lists where that is a small share of their size, under a budget it cannot outgrow.
// pugixml is lenient where expat is strict, and skips markup expat reads: a list holding anything
// the two would read apart is left to expat, so that both readings give the same values.
#include <expat.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/plist_store.hpp"
#include "common/plist_xml.hpp"
#include "common/plist_xml_values.hpp"
#include "platform/random.hpp"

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

// The stand-in of a byte expat would refuse: U+10FF00 plus the byte, four bytes of UTF-8.
constexpr unsigned char stand_in_lead = 0xF4;
constexpr unsigned char stand_in_second = 0x8F;

bool is_stand_in(std::string_view bytes, std::size_t at)
{
    return at + 3 < bytes.size() && static_cast<unsigned char>(bytes[at]) == stand_in_lead &&
           static_cast<unsigned char>(bytes[at + 1]) == stand_in_second &&
           (static_cast<unsigned char>(bytes[at + 2]) & 0xFC) == 0xBC;
}

void put_stand_in(char* out, unsigned char byte)
{
    out[0] = static_cast<char>(stand_in_lead);
    out[1] = static_cast<char>(stand_in_second);
    out[2] = static_cast<char>(0xBC | (byte >> 6));
    out[3] = static_cast<char>(0x80 | (byte & 0x3F));
}

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// The length of the character at `at` when expat takes it as an XML character, else 0.
std::size_t xml_character_length(std::string_view bytes, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0;
    const std::size_t left = bytes.size() - at;
    if (lead >= 0xC2 && lead < 0xE0) return left >= 2 && is_continuation(byte(1)) ? 2 : 0;
    if (lead >= 0xE0 && lead < 0xF0) {
        if (left < 3 || !is_continuation(byte(1)) || !is_continuation(byte(2))) return 0;
        const unsigned code = (lead & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
        const bool refused = code < 0x800 || (code >= 0xD800 && code < 0xE000) || code == 0xFFFE || code == 0xFFFF;
        return refused ? 0 : 3;
    }
    if (lead >= 0xF0 && lead < 0xF5) {
        if (left < 4 || !is_continuation(byte(1)) || !is_continuation(byte(2)) || !is_continuation(byte(3))) return 0;
        const unsigned code = (lead & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 | (byte(3) & 0x3Fu);
        return code >= 0x10000 && code < 0x110000 ? 4 : 0;
    }
    return 0;
}

// A character expat refuses even as a reference ("&#1;"), which libplist reads as its bytes.
bool is_refused_reference(std::uint32_t code)
{
    return (code > 0 && code < 0x20 && code != '\t' && code != '\n' && code != '\r') ||
           (code >= 0xD800 && code < 0xE000) || code == 0xFFFE || code == 0xFFFF;
}

// A character the stand-ins are made of: a reference to one, which expat would turn into what reads
// as a stand-in, is written as the stand-ins of its bytes too.
bool is_stand_in_reference(std::uint32_t code)
{
    return code >= 0x10FF00 && code <= 0x10FFFF;
}

// The cleaner's place in the markup: references are only references outside comments, CDATA
// sections and processing instructions.
enum class Markup : std::uint8_t { Content, Comment, CData, Instruction };

// Turns the list's bytes into what expat takes, slice by slice: each byte expat would refuse (and
// each byte of a character that already reads as a stand-in) becomes a stand-in, and so does each
// byte of what a reference to a refused character stands for.
class Cleaner {
public:
    explicit Cleaner(std::string_view bytes) : m_bytes(bytes) {}

    bool done() const { return m_at == m_bytes.size(); }

    // Fills `out` with up to `room` bytes; returns how many.
    std::size_t clean(char* out, std::size_t room)
    {
        std::size_t written = 0;
        // A reference makes at most four stand-ins.
        while (m_at < m_bytes.size() && written + 16 <= room) {
            if (m_markup == Markup::Content) {
                if (enter("<!--", Markup::Comment, out, written) || enter("<![CDATA[", Markup::CData, out, written) ||
                    enter("<?", Markup::Instruction, out, written) || reference(out, written))
                    continue;
            } else if (leave(m_markup == Markup::Comment ? "-->" : m_markup == Markup::CData ? "]]>" : "?>", out, written)) {
                continue;
            }
            std::size_t length = xml_character_length(m_bytes, m_at);
            if (length == 4 && is_stand_in(m_bytes, m_at)) length = 0;
            if (length == 0) {
                put_stand_in(out + written, static_cast<unsigned char>(m_bytes[m_at++]));
                written += 4;
            } else {
                std::memcpy(out + written, m_bytes.data() + m_at, length);
                written += length;
                m_at += length;
            }
        }
        return written;
    }

private:
    bool copy_if_next(std::string_view text, char* out, std::size_t& written)
    {
        if (m_bytes.substr(m_at, text.size()) != text) return false;
        std::memcpy(out + written, text.data(), text.size());
        written += text.size();
        m_at += text.size();
        return true;
    }
    bool enter(std::string_view opening, Markup markup, char* out, std::size_t& written)
    {
        if (!copy_if_next(opening, out, written)) return false;
        m_markup = markup;
        return true;
    }
    bool leave(std::string_view closing, char* out, std::size_t& written)
    {
        if (!copy_if_next(closing, out, written)) return false;
        m_markup = Markup::Content;
        return true;
    }

    // "&#N;" or "&#xH;" naming a refused character, written as the stand-ins of its UTF-8 bytes.
    bool reference(char* out, std::size_t& written)
    {
        if (m_bytes.substr(m_at, 2) != "&#") return false;
        std::size_t at = m_at + 2;
        const bool hex = at < m_bytes.size() && m_bytes[at] == 'x';
        if (hex) ++at;
        std::uint32_t code = 0;
        const std::size_t digits_from = at;
        for (; at < m_bytes.size() && at - digits_from < 8; ++at) {
            const char c = m_bytes[at];
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0) break;
            code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        }
        if (at == digits_from || at >= m_bytes.size() || m_bytes[at] != ';' ||
            !(is_refused_reference(code) || is_stand_in_reference(code)))
            return false;
        unsigned char encoded[4];
        std::size_t length = 0;
        if (code < 0x80) {
            encoded[length++] = static_cast<unsigned char>(code);
        } else if (code > 0xFFFF) {
            encoded[length++] = static_cast<unsigned char>(0xF0 | code >> 18);
            encoded[length++] = static_cast<unsigned char>(0x80 | (code >> 12 & 0x3F));
            encoded[length++] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
            encoded[length++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        } else {
            // U+D800..U+DFFF, U+FFFE and U+FFFF: three bytes, as UTF-8 would write any BMP code.
            encoded[length++] = static_cast<unsigned char>(0xE0 | code >> 12);
            encoded[length++] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
            encoded[length++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        }
        for (std::size_t i = 0; i < length; ++i) {
            put_stand_in(out + written, encoded[i]);
            written += 4;
        }
        m_at = at + 1;
        return true;
    }

    std::string_view m_bytes;
    std::size_t m_at = 0;
    Markup m_markup = Markup::Content;
};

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

enum class Bytes : std::uint8_t { AsGiven, Cleaned };

// How one reading ended: a list, a fault of the list's own, or a refusal by expat (which the
// cleaned reading may not repeat).
struct Reading {
    std::optional<std::expected<Document, Fault>> result;
    bool syntax_refused = false;
};

// Making an expat parser costs a dozen allocations and a draw of random bytes for its hash salt,
// more than reading a small list: an app list's thousands of metadata lists are read one after
// another. So each thread keeps one parser for small lists and resets it between readings, with
// a salt drawn once for the thread. A large list gets a parser of its own, freed after it, so that
// no thread holds on to what a large list made expat keep.
constexpr std::size_t kept_parser_input_limit = 256 * 1024;

class ParserLease {
public:
    explicit ParserLease(std::size_t input_size)
    {
        Kept& kept = kept_parser();
        if (input_size <= kept_parser_input_limit && !kept.busy) {
            if (kept.parser != nullptr && !XML_ParserReset(kept.parser, "UTF-8")) {
                XML_ParserFree(kept.parser);
                kept.parser = nullptr;
            }
            if (kept.parser == nullptr) kept.parser = XML_ParserCreate("UTF-8");
            m_parser = kept.parser;
            m_kept = m_parser != nullptr;
            kept.busy = m_kept;
        } else {
            m_parser = XML_ParserCreate("UTF-8");
        }
        if (m_parser == nullptr) return;
        if (kept.salt == 0) {
            std::uint8_t bytes[sizeof(unsigned long)] = {};
            if (platform::random_bytes(bytes)) std::memcpy(&kept.salt, bytes, sizeof bytes);
        }
        // With no salt set (the kernel gave no bytes, or gave zeros), expat draws its own.
        if (kept.salt != 0) XML_SetHashSalt(m_parser, kept.salt);
    }
    ~ParserLease()
    {
        if (m_kept)
            kept_parser().busy = false;
        else if (m_parser != nullptr)
            XML_ParserFree(m_parser);
    }
    ParserLease(const ParserLease&) = delete;
    ParserLease& operator=(const ParserLease&) = delete;

    XML_Parser get() const { return m_parser; }

private:
    struct Kept {
        XML_Parser parser = nullptr;
        bool busy = false;
        unsigned long salt = 0;
        ~Kept()
        {
            if (parser != nullptr) XML_ParserFree(parser);
        }
    };
    static Kept& kept_parser()
    {
        thread_local Kept kept;
        return kept;
    }

    XML_Parser m_parser = nullptr;
    bool m_kept = false;
};

// What pugixml may still allocate on this thread during a reading: a tree that would outgrow it
// is given up, not built, so that no list can make it take more than its bound.
class TreeBudget {
public:
    explicit TreeBudget(std::size_t bytes) : m_left(bytes), m_outer(current()) { current() = this; }
    ~TreeBudget() { current() = m_outer; }
    TreeBudget(const TreeBudget&) = delete;
    TreeBudget& operator=(const TreeBudget&) = delete;

    static void* allocate(std::size_t size)
    {
        TreeBudget* budget = current();
        if (budget != nullptr) {
            if (size > budget->m_left) return nullptr;
            budget->m_left -= size;
        }
        // Each block carries its size ahead of it, for the credit when it is freed.
        auto* block = static_cast<std::max_align_t*>(std::malloc(size + sizeof(std::max_align_t)));
        if (block == nullptr) {
            if (budget != nullptr) budget->m_left += size;
            return nullptr;
        }
        std::memcpy(block, &size, sizeof size);
        return block + 1;
    }
    static void deallocate(void* pointer)
    {
        if (pointer == nullptr) return;
        auto* block = static_cast<std::max_align_t*>(pointer) - 1;
        std::size_t size = 0;
        std::memcpy(&size, block, sizeof size);
        if (TreeBudget* budget = current()) budget->m_left += size;
        std::free(block);
    }

    // pugixml's allocation is set for the whole process; this reader is its only user.
    static void install()
    {
        static const bool installed = [] {
            pugi::set_memory_management_functions(&TreeBudget::allocate, &TreeBudget::deallocate);
            return true;
        }();
        (void)installed;
    }

private:
    static TreeBudget*& current()
    {
        thread_local TreeBudget* budget = nullptr;
        return budget;
    }

    std::size_t m_left;
    TreeBudget* m_outer;
};

class XmlListReader {
public:
    XmlListReader(std::string_view input, Bytes bytes, std::size_t tag_starts)
        : m_input(input), m_bytes(bytes), m_tag_starts(tag_starts)
    {
    }

    Reading read()
    {
        // Nothing past the bytes themselves is ever read: expat loads no external entity unless
        // asked, and a declared entity ends the reading.
        ParserLease parser(m_input.size());
        if (parser.get() == nullptr) return {std::unexpected(Fault::Malformed), false};
        m_parser = parser.get();
        XML_SetUserData(m_parser, this);
        XML_SetElementHandler(m_parser, &XmlListReader::on_start, &XmlListReader::on_end);
        XML_SetCharacterDataHandler(m_parser, &XmlListReader::on_text);
        XML_SetEntityDeclHandler(m_parser, &XmlListReader::on_entity_declaration);
        XML_SetSkippedEntityHandler(m_parser, &XmlListReader::on_skipped_entity);
        make_room();

        // A small list is handed over whole, so that expat's buffer is no larger than it.
        const std::size_t slice = std::min<std::size_t>(64 * 1024, m_input.size());
        std::size_t at = 0;
        Cleaner cleaner(m_input);
        bool ok = true;
        while (ok && !m_root && !m_fault) {
            // A cleaned byte takes four, and a reference up to sixteen.
            const std::size_t room = m_bytes == Bytes::Cleaned ? 4 * slice + 16 : slice;
            char* buffer = static_cast<char*>(XML_GetBuffer(m_parser, static_cast<int>(room)));
            if (buffer == nullptr) return {std::unexpected(Fault::Malformed), false};
            std::size_t length = 0;
            if (m_bytes == Bytes::Cleaned) {
                length = cleaner.clean(buffer, room);
            } else {
                length = std::min(slice, m_input.size() - at);
                std::memcpy(buffer, m_input.data() + at, length);
                at += length;
            }
            const bool last = m_bytes == Bytes::Cleaned ? cleaner.done() : at == m_input.size();
            ok = XML_ParseBuffer(m_parser, static_cast<int>(length), last) == XML_STATUS_OK;
            if (last) break;
        }
        if (m_fault) return {std::unexpected(*m_fault), false};
        if (m_root) return {m_builder.finish(*m_root), false};
        // expat refused the bytes, or they ended before the top value did.
        return {std::unexpected(Fault::Malformed), !ok};
    }

    // The list read from the tree pugixml builds of it, which parses several times faster than
    // expat streams, but takes the list's copy and 64 bytes an element. Nothing when pugixml
    // refuses the list or the tree would take more than `tree_budget` bytes: expat then decides.
    std::optional<Reading> read_tree(std::size_t tree_budget)
    {
        TreeBudget::install();
        const TreeBudget budget(tree_budget);
        // pugixml parses in place, in the copy, and its texts point into it until the store has them.
        const auto copy = std::make_unique_for_overwrite<char[]>(m_input.size());
        std::memcpy(copy.get(), m_input.data(), m_input.size());
        pugi::xml_document tree;
        // Whitespace alone is kept where it is an element's whole text (<string> </string>) and
        // nowhere else: the indentation between elements would cost a node each. CDATA sections
        // never reach the tree (tree_reads_alike), so pugixml need not keep them.
        constexpr unsigned options = pugi::parse_escapes | pugi::parse_embed_pcdata | pugi::parse_ws_pcdata_single;
        if (!tree.load_buffer_inplace(copy.get(), m_input.size(), options, pugi::encoding_utf8)) return std::nullopt;
        make_room();
        // In document order, with the parent links for a stack: the tree is as deep as the list.
        pugi::xml_node node = tree.first_child();
        bool first_element = true;
        while (node && !stopped()) {
            if (node.type() == pugi::node_element) {
                // expat has read the first start tag; pugixml takes attributes XML does not allow
                // (one named twice, a "<" in a value), and no list has any after it.
                if (node.first_attribute() && !first_element) return std::nullopt;
                first_element = false;
                start(node.name());
                // The element's text when it comes first, kept in the element itself.
                if (*node.value() != 0) text(node.value());
                if (node.first_child() && !stopped()) {
                    node = node.first_child();
                    continue;
                }
                end();
            } else if (node.type() == pugi::node_pcdata) {
                text(node.value());
            }
            // Close every element this node was the last of.
            while (node && !node.next_sibling() && !stopped()) {
                node = node.parent();
                if (node.type() == pugi::node_element)
                    end();
                else
                    node = pugi::xml_node(); // the document itself: nothing is left
            }
            if (node) node = node.next_sibling();
        }
        if (m_fault) return Reading{std::unexpected(*m_fault), false};
        if (m_root) return Reading{m_builder.finish(*m_root), false};
        return Reading{std::unexpected(Fault::Malformed), false};
    }

private:
    void make_room()
    {
        // Every value starts with a start tag: reserved for as many, the store is never copied to
        // grow and holds little more than the list fills.
        const std::size_t most_values = m_tag_starts + 16;
        m_builder.reserve(m_input.size(), most_values);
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
    static void XMLCALL on_entity_declaration(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                              const XML_Char*, const XML_Char*, const XML_Char*)
    {
        // An entity may expand to far more than the list's own bytes; no producer declares one.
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
        case Element::Data: {
            const std::uint32_t node = m_builder.start_data();
            append_xml_data(m_scratch, m_builder.pool());
            m_builder.finish_data(node);
            return node;
        }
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
        const bool holds_text = m_scalar && *m_scalar != Element::True && *m_scalar != Element::False;
        if (!holds_text) {
            if (!std::all_of(text.begin(), text.end(), is_xml_white_space)) refuse(Fault::Malformed);
            return;
        }
        append(*m_scalar == Element::String ? m_builder.pool() : m_scratch, text);
    }

    void append(std::string& out, std::string_view text)
    {
        // expat hands every line break over as a lone "\n"; the tree keeps line ends as they stand.
        if (m_parser != nullptr && text == "\n") {
            int offset = 0;
            int size = 0;
            const char* context = XML_GetInputContext(m_parser, &offset, &size);
            if (context != nullptr && offset < size && context[offset] == '\r') {
                out += XML_GetCurrentByteCount(m_parser) == 2 ? "\r\n" : "\r";
                return;
            }
        }
        if (m_bytes == Bytes::AsGiven) {
            out.append(text);
            return;
        }
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t stand_in = text.find(static_cast<char>(stand_in_lead), at);
            const std::size_t plain_end = stand_in == std::string_view::npos ? text.size() : stand_in;
            out.append(text.substr(at, plain_end - at));
            at = plain_end;
            if (at == text.size()) break;
            if (is_stand_in(text, at)) {
                out.push_back(static_cast<char>((static_cast<unsigned char>(text[at + 2]) & 0x03) << 6 |
                                                (static_cast<unsigned char>(text[at + 3]) & 0x3F)));
                at += 4;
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
    std::uint32_t m_text_node = 0;       // of an open <string>, whose bytes go straight to the pool
    std::string m_scratch;               // the text of any other open scalar
    std::size_t m_elements = 0;
    std::optional<std::uint32_t> m_root;
    std::optional<Fault> m_fault;
};

// The openings of markup other than elements: "<!" (comments, CDATA sections, a DTD) and "<?".
std::size_t count_of_other_openings(std::string_view bytes)
{
    return count_of_pairs(bytes, [](unsigned char first, unsigned char second) {
        return (first == '<') & ((second == '!') | (second == '?'));
    });
}

// The only reference pugixml reads as expat does: a named one. It leaves one it does not know as
// it stands, where expat refuses the list, and a numeric one may stand for a byte that expat
// refuses and the cleaned reading keeps.
bool is_named_reference(std::string_view from_ampersand)
{
    const std::string_view rest = from_ampersand.substr(1);
    return rest.starts_with("lt;") || rest.starts_with("gt;") || rest.starts_with("amp;") ||
           rest.starts_with("apos;") || rest.starts_with("quot;");
}

// Whether expat reads the list's start, up to its first element: pugixml skips the declaration
// and a DTD without reading them, where expat refuses a malformed one.
bool expat_takes_the_start(std::string_view bytes)
{
    struct Start {
        XML_Parser parser = nullptr;
        bool element = false;
        static void XMLCALL on_element(void* self, const XML_Char*, const XML_Char**)
        {
            auto* start = static_cast<Start*>(self);
            start->element = true;
            XML_StopParser(start->parser, XML_FALSE);
        }
    };
    ParserLease parser(bytes.size());
    if (parser.get() == nullptr) return false;
    Start start{parser.get()};
    XML_SetUserData(parser.get(), &start);
    XML_SetStartElementHandler(parser.get(), &Start::on_element);
    // In small slices, as expat copies what it is handed: the start is a few hundred bytes.
    constexpr std::size_t slice = 4096;
    for (std::size_t at = 0; at < bytes.size() && !start.element;) {
        const std::size_t length = std::min(slice, bytes.size() - at);
        at += length;
        const bool last = at == bytes.size();
        if (XML_Parse(parser.get(), bytes.data() + at - length, static_cast<int>(length), last) != XML_STATUS_OK) break;
    }
    return start.element;
}

} // namespace

bool tree_reads_alike(std::string_view bytes)
{
    if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) return false;
    // pugixml takes "]]>" in a text, which XML does not allow.
    if (bytes.find("]]>") != std::string_view::npos) return false;
    for (std::size_t at = bytes.find('&'); at != std::string_view::npos; at = bytes.find('&', at + 1))
        if (!is_named_reference(bytes.substr(at))) return false;
    // pugixml drops whitespace beside a comment, a CDATA section or a processing instruction, and
    // reads a declaration or a DTD wherever it stands: only the plain declaration first and a DTD
    // of no declarations of its own, as producers write them, are read through the tree.
    const std::size_t first = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    std::size_t left = count_of_other_openings(bytes);
    for (std::size_t at = bytes.find('<'); left > 0 && at != std::string_view::npos; at = bytes.find('<', at + 1)) {
        const std::string_view rest = bytes.substr(at);
        if (rest.starts_with("<?")) {
            if (at != first) return false;
        } else if (rest.starts_with("<!")) {
            const std::size_t close = rest.find('>');
            if (!rest.starts_with("<!DOCTYPE") || close == std::string_view::npos || rest.find('[') < close) return false;
        } else {
            continue;
        }
        --left;
    }
    return expat_takes_the_start(bytes);
}

namespace {

std::optional<std::expected<Document, Fault>> read_tree(std::string_view bytes, std::size_t tag_starts,
                                                        std::size_t tree_budget)
{
    if (bytes.empty() || bytes.size() > UINT32_MAX || !tree_reads_alike(bytes)) return std::nullopt;
    auto reading = XmlListReader(bytes, Bytes::AsGiven, tag_starts).read_tree(tree_budget);
    if (!reading) return std::nullopt;
    return std::move(*reading->result);
}

std::expected<Document, Fault> read_streamed(std::string_view bytes, std::size_t tag_starts)
{
    // A text's length is kept in 32 bits.
    if (bytes.empty() || bytes.size() > UINT32_MAX) return std::unexpected(Fault::Malformed);
    // Most lists are XML as they stand; one that expat refuses may hold bytes or references only
    // the cleaned reading takes.
    Reading first = XmlListReader(bytes, Bytes::AsGiven, tag_starts).read();
    if (!first.syntax_refused) return std::move(*first.result);
    return std::move(*XmlListReader(bytes, Bytes::Cleaned, tag_starts).read().result);
}

} // namespace

std::optional<std::expected<Document, Fault>> read_xml_tree(std::string_view bytes, std::size_t tree_budget)
{
    return read_tree(bytes, count_of_tag_starts(bytes), tree_budget);
}

std::expected<Document, Fault> read_xml_streamed(std::string_view bytes)
{
    return read_streamed(bytes, count_of_tag_starts(bytes));
}

} // namespace detail

std::expected<Document, Fault> read_xml(std::string_view bytes)
{
    // The tree is the faster reading, but its elements take 64 bytes each and the list is copied
    // for it: it reads a list whose elements lie 128 bytes apart or more, such as an app list with
    // its metadata, within half the list's size again; a list of closer elements is streamed.
    const std::size_t tag_starts = detail::count_of_tag_starts(bytes);
    if (tag_starts <= bytes.size() / 128) {
        if (auto read = detail::read_tree(bytes, tag_starts, bytes.size() / 2 + tree_page_allowance))
            return std::move(*read);
    }
    return detail::read_streamed(bytes, tag_starts);
}

} // namespace quindal::plist
