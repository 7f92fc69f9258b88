// XML property lists: expat tokenizes, and the handlers below build the store as the elements
// close, with explicit stacks for the open containers.
//
// expat refuses bytes that are not XML characters (invalid UTF-8, control characters) and
// references to such characters ("&#1;"), which real lists do carry inside texts; their readers
// clean what they show. A list expat refuses is read a second time through a cleaner that stands
// each of those bytes in for a character of the private-use area, U+E000 on, and the texts give
// the byte back. expat also turns a carriage return into a line feed; the handlers look at the raw
// byte and keep it.
//
// The list is handed to expat in slices, so that it never holds a copy of the whole list. Debian's
// expat tokenizes a token that the end of a slice cuts again from its start with the next slice, so
// a slice after a cut token is made large enough that a token is read a bounded number of times
// (next_slice). What expat allocates besides the slices is held to a small budget: no real list
// makes it keep more than a few pages, while a crafted one (thousands of attribute names, each
// interned, or a tag of megabytes) would make it keep many times the list's size.
//
// The text of a <data> element, megabytes of Base64 in an app list, is kept from expat where it
// is nothing but Base64 and white space, and decoded straight from the list (DataFeed): expat
// would hand it over a line at a time, at more cost than the decoding.
#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "common/plist_store.hpp"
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

// The cleaned reading declares an encoding of its own, one byte a character: printable ASCII, tab and
// the line breaks stand for themselves, and every other byte b for U+E000 + b, a character of the
// private-use area that expat takes wherever a text may stand. The handlers give each such
// character back as its byte, so that whatever bytes a text holds, its bytes are read back as they
// stand; valid UTF-8 past ASCII is read a byte a character too, and comes back whole.
constexpr const char* byte_encoding_name = "x-tezmar-bytes";
constexpr std::uint32_t byte_stand_in_base = 0xE000;

bool stands_for_itself(unsigned byte)
{
    return (byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\n' || byte == '\r';
}

int XMLCALL byte_encoding(void*, const XML_Char* name, XML_Encoding* info)
{
    if (std::strcmp(name, byte_encoding_name) != 0) return XML_STATUS_ERROR;
    for (unsigned byte = 0; byte < 256; ++byte)
        info->map[byte] = static_cast<int>(stands_for_itself(byte) ? byte : byte_stand_in_base + byte);
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

// Where a text handed over in the byte encoding holds the stand-in of a byte: U+E000 to U+E0FF, as
// expat writes it in UTF-8 (EE, then 80 to 83, then the low six bits).
bool is_byte_stand_in(std::string_view text, std::size_t at)
{
    return at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xEE &&
           (static_cast<unsigned char>(text[at + 1]) & 0xFC) == 0x80;
}

char byte_of_stand_in(std::string_view text, std::size_t at)
{
    return static_cast<char>((static_cast<unsigned char>(text[at + 1]) & 0x03) << 6 |
                             (static_cast<unsigned char>(text[at + 2]) & 0x3F));
}

// A character expat refuses even as a reference ("&#1;"), which libplist reads as its bytes.
bool is_refused_reference(std::uint32_t code)
{
    return (code > 0 && code < 0x20 && code != '\t' && code != '\n' && code != '\r') ||
           (code >= 0xD800 && code < 0xE000) || code == 0xFFFE || code == 0xFFFF;
}

// A character the stand-ins are: a reference to one would read as the byte it stands for.
bool is_stand_in_reference(std::uint32_t code)
{
    return code >= byte_stand_in_base && code < byte_stand_in_base + 256;
}

// The cleaner's place in the markup: references are only references outside comments, CDATA
// sections and processing instructions, and a DOCTYPE's quoted literals may hold what would open
// any of them ("<!--" as a system id), where expat reads no markup.
enum class Markup : std::uint8_t { Content, Comment, CData, Instruction, Doctype, Subset, Literal };

// Turns the list's bytes into what expat takes in the byte encoding, slice by slice: a reference to
// a character expat refuses, or to a character a stand-in stands for, becomes the bytes of that
// character in UTF-8 as they stand, which read back as themselves. Every other byte is kept, so the
// cleaned list is never longer than the list.
class Cleaner {
public:
    // A leading byte-order mark is left out: expat reads past it in UTF-8, but in the byte encoding
    // it would be three characters before the XML declaration.
    explicit Cleaner(std::string_view bytes) : m_bytes(bytes), m_at(bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0) {}

    bool done() const { return m_at == m_bytes.size(); }

    // Fills `out` with up to `room` bytes (at least sixteen); returns how many.
    std::size_t clean(char* out, std::size_t room)
    {
        std::size_t written = 0;
        // An opening of markup takes at most nine bytes, a reference three.
        while (m_at < m_bytes.size() && written + 16 <= room) {
            const std::size_t plain = plain_run(room - 16 - written);
            std::memcpy(out + written, m_bytes.data() + m_at, plain);
            written += plain;
            m_at += plain;
            if (m_at == m_bytes.size() || written + 16 > room) break;
            if (markup(out, written)) continue;
            out[written++] = m_bytes[m_at++];
        }
        return written;
    }

private:
    // Where the byte at hand opens or ends markup: copies what does and moves to its place, or
    // moves to the place the byte at hand (still to be copied) begins. True when it copied.
    bool markup(char* out, std::size_t& written)
    {
        const char here = m_bytes[m_at];
        switch (m_markup) {
        case Markup::Content:
            return enter("<!--", Markup::Comment, out, written) ||
                   enter("<![CDATA[", Markup::CData, out, written) ||
                   enter("<?", Markup::Instruction, out, written) ||
                   enter("<!DOCTYPE", Markup::Doctype, out, written) || reference(out, written);
        case Markup::Comment:
        case Markup::CData:
        case Markup::Instruction:
            if (!copy_if_next(m_markup == Markup::Comment ? "-->" : m_markup == Markup::CData ? "]]>" : "?>", out,
                              written))
                return false;
            m_markup = m_outer;
            return true;
        case Markup::Doctype:
            if (here == '"' || here == '\'') open_literal(here);
            else if (here == '[') m_markup = Markup::Subset;
            else if (here == '>') m_markup = Markup::Content;
            return false;
        case Markup::Subset:
            // Comments and instructions, and the literals of declarations (which end the reading).
            if (enter("<!--", Markup::Comment, out, written) || enter("<?", Markup::Instruction, out, written))
                return true;
            if (here == '"' || here == '\'') open_literal(here);
            else if (here == ']') m_markup = Markup::Doctype;
            return false;
        case Markup::Literal:
            if (here == m_quote) m_markup = m_outer;
            return false;
        }
        return false;
    }

    void open_literal(char quote)
    {
        m_outer = m_markup;
        m_quote = quote;
        m_markup = Markup::Literal;
    }

    // How many bytes from here, at most `most`, can change nothing: neither "<" nor "&" in content,
    // nor the first byte of the end of the markup or literal the cleaner is in, nor in a DOCTYPE a
    // quote or a byte that opens or ends its parts.
    std::size_t plain_run(std::size_t most) const
    {
        const char* from = m_bytes.data() + m_at;
        const char* to = from + std::min(most, m_bytes.size() - m_at);
        const auto run_to = [&](auto stops) { return static_cast<std::size_t>(std::find_if(from, to, stops) - from); };
        switch (m_markup) {
        case Markup::Content: return run_to([](char c) { return c == '<' || c == '&'; });
        case Markup::Doctype: return run_to([](char c) { return c == '"' || c == '\'' || c == '[' || c == '>'; });
        case Markup::Subset: return run_to([](char c) { return c == '"' || c == '\'' || c == '<' || c == ']'; });
        default: break;
        }
        const char first = m_markup == Markup::Comment ? '-'
                           : m_markup == Markup::CData ? ']'
                           : m_markup == Markup::Instruction ? '?'
                                                             : m_quote;
        const void* found = std::memchr(from, first, static_cast<std::size_t>(to - from));
        return static_cast<std::size_t>((found != nullptr ? static_cast<const char*>(found) : to) - from);
    }

    bool copy_if_next(std::string_view text, char* out, std::size_t& written)
    {
        if (!m_bytes.substr(m_at).starts_with(text)) return false;
        std::memcpy(out + written, text.data(), text.size());
        written += text.size();
        m_at += text.size();
        return true;
    }
    bool enter(std::string_view opening, Markup markup, char* out, std::size_t& written)
    {
        if (!copy_if_next(opening, out, written)) return false;
        m_outer = m_markup;
        m_markup = markup;
        return true;
    }

    // "&#N;" or "&#xH;" naming a refused character or a stand-in's, written as its UTF-8 bytes.
    bool reference(char* out, std::size_t& written)
    {
        if (m_bytes.substr(m_at, 2) != "&#") return false;
        std::size_t at = m_at + 2;
        const bool hex = at < m_bytes.size() && m_bytes[at] == 'x';
        if (hex) ++at;
        std::uint32_t code = 0;
        const std::size_t digits_from = at;
        // expat reads past any number of leading zeros; more than eight digits after them name no
        // character, and expat refuses them as they stand.
        while (at < m_bytes.size() && m_bytes[at] == '0') ++at;
        for (const std::size_t significant_from = at; at < m_bytes.size() && at - significant_from < 8; ++at) {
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
        // Never longer than the reference itself ("&#1;" is four bytes, "&#xD800;" eight).
        if (code < 0x80) {
            out[written++] = static_cast<char>(code);
        } else {
            // U+D800..U+DFFF, U+FFFE, U+FFFF and the stand-ins: three bytes, as UTF-8 would write
            // any code below U+10000.
            out[written++] = static_cast<char>(0xE0 | code >> 12);
            out[written++] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out[written++] = static_cast<char>(0x80 | (code & 0x3F));
        }
        m_at = at + 1;
        return true;
    }

    std::string_view m_bytes;
    std::size_t m_at = 0;
    Markup m_markup = Markup::Content;
    Markup m_outer = Markup::Content; // where a comment, an instruction, CDATA or a literal returns
    char m_quote = '"';               // that ends the literal the cleaner is in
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

constexpr std::string_view data_tag = "<data>";

// Where "<data>" next stands at or after `from`. A list's "<" are a few bytes apart, where a search
// from one to the next costs a call each: blocks are looked at with no branch inside for the four
// bytes no other tag of a list has there ("<dict>" and "<date>" differ in the fifth).
std::size_t find_data_tag(std::string_view bytes, std::size_t from)
{
    if (bytes.size() < data_tag.size()) return std::string_view::npos;
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t last = bytes.size() - data_tag.size() + 1; // past the last place it can start
    for (std::size_t block = from; block < last; block += 256) {
        const std::size_t end = std::min(last, block + 256);
        unsigned char seen = 0;
        for (std::size_t i = block; i < end; ++i)
            seen |= static_cast<unsigned char>((at[i] == '<') & (at[i + 1] == 'd') & (at[i + 4] == 'a') &
                                               (at[i + 5] == '>'));
        if (seen == 0) continue;
        for (std::size_t i = block; i < end; ++i)
            if (bytes.substr(i, data_tag.size()) == data_tag) return i;
    }
    return std::string_view::npos;
}

// The text of a <data> element kept from expat: where in what expat was handed its "<data>" stands,
// and where its text lies in the list.
struct HeldBackText {
    std::uint64_t tag_handed_at;
    std::uint32_t begin;
    std::uint32_t size;
};

// The texts held back, in the order they were handed, the first `taken` of them taken.
struct HeldBack {
    std::vector<HeldBackText> texts;
    std::size_t taken = 0;

    bool waiting() const { return taken < texts.size(); }
    const HeldBackText& next() const { return texts[taken]; }
};

// Hands the list as it stands, but for the text of each "<data>" that is nothing but Base64 and
// white space up to "</data>": expat would hand that over a line at a time (it splits its texts at
// line ends, and writers wrap data in lines of at most 76 columns), a call and a scan of its own a
// line, which cost more than the decoding. The reader decodes such a text straight from the list
// when expat reports the start tag at the place it was handed at; the XML syntax stays expat's, as
// taking out these characters between "<data>" and "</data>" makes no markup and breaks none.
// What looks like such an element where expat reads no element (a comment, CDATA, a literal) is
// never taken: the reader then finds a text held back that no start tag took and reads the list
// again with nothing held back. A list expat reads as UTF-16 is handed as it stands (read_as_utf16).
class DataFeed {
public:
    DataFeed(std::string_view bytes, HeldBack& held) : m_bytes(bytes), m_held(held)
    {
        find_next_text(0);
    }

    bool done() const { return m_at == m_bytes.size(); }
    std::size_t left() const { return m_bytes.size() - m_at; }

    // Fills `out` with up to `room` bytes; returns how many. `handed` counts the bytes expat was
    // handed before.
    std::size_t fill(char* out, std::size_t room, std::uint64_t handed)
    {
        m_held.texts.erase(m_held.texts.begin(), m_held.texts.begin() + static_cast<std::ptrdiff_t>(m_held.taken));
        m_held.taken = 0;
        std::size_t written = 0;
        // A text is held back as soon as its "<data>" is written, the slice full or not: expat
        // may read the tag before it is handed another byte.
        while (m_at < m_bytes.size()) {
            if (m_at == m_text_from) {
                const std::size_t to = m_text_to;
                // The places of texts held back are kept until expat reads the slice they were
                // left out of, a bounded number at a time: past that, as in a slice of thousands of
                // small data, texts are handed over as they stand.
                if (m_held.texts.size() < held_limit) {
                    m_held.texts.push_back(HeldBackText{handed + written - data_tag.size(),
                                                        static_cast<std::uint32_t>(m_at),
                                                        static_cast<std::uint32_t>(to - m_at)});
                    m_at = to;
                }
                find_next_text(to);
                continue;
            }
            if (written == room) break;
            const std::size_t n = std::min(room - written, std::min(m_text_from, m_bytes.size()) - m_at);
            std::memcpy(out + written, m_bytes.data() + m_at, n);
            written += n;
            m_at += n;
        }
        return written;
    }

private:
    static constexpr std::size_t held_limit = 4096;

    // The next text to hold back at or after `from`: between "<data>" and "</data>", not empty.
    // Each byte is looked at a bounded number of times: a text that cannot be held back holds no
    // "<", so no "<data>" starts inside it.
    void find_next_text(std::size_t from)
    {
        m_text_from = m_text_to = std::string_view::npos;
        while (from < m_bytes.size()) {
            const std::size_t tag = find_data_tag(m_bytes, from);
            if (tag == std::string_view::npos) return;
            const std::size_t begin = tag + data_tag.size();
            const std::size_t end = m_bytes.find('<', begin);
            if (end == std::string_view::npos) return;
            if (end > begin && m_bytes.substr(end).starts_with("</data>") &&
                is_plain_data_text(m_bytes.substr(begin, end - begin))) {
                m_text_from = begin;
                m_text_to = end;
                return;
            }
            from = end;
        }
    }

    std::string_view m_bytes;
    HeldBack& m_held;
    std::size_t m_at = 0;
    std::size_t m_text_from = std::string_view::npos; // the next text to hold back
    std::size_t m_text_to = std::string_view::npos;
};

// What expat may allocate on this thread beyond the slices it is handed, while a budget is set: an
// allocation past it fails, and expat ends the reading with its error for memory. Blocks carry
// their size and the reading that charged them, so that a kept parser freeing what an earlier
// reading made credits nothing to this one.
class ExpatBudget {
public:
    explicit ExpatBudget(std::size_t bytes) : m_left(bytes), m_reading(++readings()), m_outer(current())
    {
        current() = this;
    }
    ~ExpatBudget() { current() = m_outer; }
    ExpatBudget(const ExpatBudget&) = delete;
    ExpatBudget& operator=(const ExpatBudget&) = delete;

    bool exhausted() const { return m_refused; }

    // Within its life nothing is charged: the room for the slices, which the reading bounds itself.
    class Pause {
    public:
        Pause() : m_paused(current()) { current() = nullptr; }
        ~Pause() { current() = m_paused; }
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        ExpatBudget* m_paused;
    };

    static const XML_Memory_Handling_Suite* suite()
    {
        static const XML_Memory_Handling_Suite functions{&ExpatBudget::allocate, &ExpatBudget::reallocate,
                                                         &ExpatBudget::release};
        return &functions;
    }

private:
    struct Header {
        std::size_t size;
        std::uint64_t reading; // 0: charged to no budget
    };
    static_assert(sizeof(Header) <= sizeof(std::max_align_t));

    static Header* header_of(void* pointer)
    {
        return reinterpret_cast<Header*>(static_cast<std::max_align_t*>(pointer) - 1);
    }

    // Charges `more` bytes to the current budget, or refuses them.
    static bool charge(std::size_t more)
    {
        ExpatBudget* budget = current();
        if (budget == nullptr) return true;
        if (more > budget->m_left) {
            budget->m_refused = true;
            return false;
        }
        budget->m_left -= more;
        return true;
    }
    static void credit(const Header& header)
    {
        ExpatBudget* budget = current();
        if (budget != nullptr && header.reading == budget->m_reading) budget->m_left += header.size;
    }
    static std::uint64_t charged_to()
    {
        return current() != nullptr ? current()->m_reading : 0;
    }

    static void* XMLCALL allocate(std::size_t size)
    {
        if (!charge(size)) return nullptr;
        auto* block = static_cast<std::max_align_t*>(std::malloc(size + sizeof(std::max_align_t)));
        if (block == nullptr) {
            credit(Header{size, charged_to()});
            return nullptr;
        }
        new (block) Header{size, charged_to()};
        return block + 1;
    }
    static void* XMLCALL reallocate(void* pointer, std::size_t size)
    {
        if (pointer == nullptr) return allocate(size);
        const Header old = *header_of(pointer);
        // The new block is charged whole and the old one credited, as if moved.
        if (!charge(size)) return nullptr;
        void* block = std::realloc(header_of(pointer), size + sizeof(std::max_align_t));
        if (block == nullptr) {
            credit(Header{size, charged_to()});
            return nullptr;
        }
        credit(old);
        new (block) Header{size, charged_to()};
        return static_cast<std::max_align_t*>(block) + 1;
    }
    static void XMLCALL release(void* pointer)
    {
        if (pointer == nullptr) return;
        credit(*header_of(pointer));
        std::free(header_of(pointer));
    }

    static ExpatBudget*& current()
    {
        thread_local ExpatBudget* budget = nullptr;
        return budget;
    }
    static std::uint64_t& readings()
    {
        thread_local std::uint64_t count = 0;
        return count;
    }

    std::size_t m_left;
    std::uint64_t m_reading;
    ExpatBudget* m_outer;
    bool m_refused = false;
};

// No real list makes expat keep more than a few pages besides the slices it is handed; a list whose
// markup would make it keep more is refused.
constexpr std::size_t expat_allowance = 4 << 20;

// What expat is handed at a time, unless a token it has not read whole asks for more.
constexpr std::size_t first_slice = 64 * 1024;

// Making an expat parser costs a dozen allocations and a draw of random bytes for its hash salt,
// more than reading a small list: an app list's thousands of metadata lists are read one after
// another. So each thread keeps one parser for small lists and resets it between readings, with
// a salt drawn once for the thread. A large list gets a parser of its own, freed after it, so that
// no thread holds on to what a large list made expat keep.
constexpr std::size_t kept_parser_input_limit = 256 * 1024;

class ParserLease {
public:
    // A parser for a list of `input_size` bytes in `encoding`, whatever the list declares.
    ParserLease(std::size_t input_size, const char* encoding)
    {
        Kept& kept = kept_parser();
        if (input_size <= kept_parser_input_limit && !kept.busy) {
            if (kept.parser != nullptr && !XML_ParserReset(kept.parser, encoding)) {
                XML_ParserFree(kept.parser);
                kept.parser = nullptr;
            }
            if (kept.parser == nullptr) kept.parser = XML_ParserCreate_MM(encoding, ExpatBudget::suite(), nullptr);
            m_parser = kept.parser;
            m_borrowed = m_parser != nullptr;
            kept.busy = m_borrowed;
        } else {
            m_parser = XML_ParserCreate_MM(encoding, ExpatBudget::suite(), nullptr);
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
        if (m_borrowed)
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
    bool m_borrowed = false; // m_parser is the thread's kept one: given back, not freed
};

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

// Whether expat reads the list as UTF-16, as it does by its first two bytes whatever encoding the
// parser was made for: a byte-order mark, or a NUL beside the first "<". Such a list is handed as it
// stands, as bytes that spell "<data>" there lie inside two-byte characters: a text held back of an
// odd size shifts every character after it, so the token it lies in (a comment, an attribute's
// value) never ends, and expat reports that at the token's start, before the text, where the
// reading cannot tell that the text was missed.
bool read_as_utf16(std::string_view bytes)
{
    return bytes.size() >= 2 && (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE") || bytes[0] == '\0' ||
                                 bytes[1] == '\0');
}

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
