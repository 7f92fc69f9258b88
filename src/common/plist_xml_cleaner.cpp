#include "common/plist_xml_cleaner.hpp"

#include <algorithm>
#include <cstring>

namespace quindal::plist::detail {
namespace {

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

} // namespace

std::size_t Cleaner::clean(char* out, std::size_t room)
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

// Where the byte at hand opens or ends markup: copies what does and moves to its place, or
// moves to the place the byte at hand (still to be copied) begins. True when it copied.
bool Cleaner::markup(char* out, std::size_t& written)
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

void Cleaner::open_literal(char quote)
{
    m_outer = m_markup;
    m_quote = quote;
    m_markup = Markup::Literal;
}

// How many bytes from here, at most `most`, can change nothing: neither "<" nor "&" in content,
// nor the first byte of the end of the markup or literal the cleaner is in, nor in a DOCTYPE a
// quote or a byte that opens or ends its parts.
std::size_t Cleaner::plain_run(std::size_t most) const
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

bool Cleaner::copy_if_next(std::string_view text, char* out, std::size_t& written)
{
    if (!m_bytes.substr(m_at).starts_with(text)) return false;
    std::memcpy(out + written, text.data(), text.size());
    written += text.size();
    m_at += text.size();
    return true;
}
bool Cleaner::enter(std::string_view opening, Markup markup, char* out, std::size_t& written)
{
    if (!copy_if_next(opening, out, written)) return false;
    m_outer = m_markup;
    m_markup = markup;
    return true;
}

// "&#N;" or "&#xH;" naming a refused character or a stand-in's, written as its UTF-8 bytes.
bool Cleaner::reference(char* out, std::size_t& written)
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

} // namespace quindal::plist::detail
