#pragma once
// The cleaned reading of an XML list: the bytes expat refuses (invalid UTF-8, control characters)
// and references to characters it refuses ("&#1;"), which real lists do carry inside texts, handed
// over in an encoding of our own in which each such byte stands for a character expat takes, and
// given back as the byte by the reader's texts. Only the XML plist reader includes this. Pure; a
// cleaner is used by one thread.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quindal::plist::detail {

// The cleaned reading declares an encoding of its own, one byte a character: printable ASCII, tab and
// the line breaks stand for themselves, and every other byte b for U+E000 + b, a character of the
// private-use area that expat takes wherever a text may stand. The handlers give each such
// character back as its byte, so that whatever bytes a text holds, its bytes are read back as they
// stand; valid UTF-8 past ASCII is read a byte a character too, and comes back whole.
inline constexpr const char* byte_encoding_name = "x-tezmar-bytes";
inline constexpr std::uint32_t byte_stand_in_base = 0xE000;

inline bool stands_for_itself(unsigned byte)
{
    return (byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\n' || byte == '\r';
}

// Where a text handed over in the byte encoding holds the stand-in of a byte: U+E000 to U+E0FF, as
// expat writes it in UTF-8 (EE, then 80 to 83, then the low six bits).
inline bool is_byte_stand_in(std::string_view text, std::size_t at)
{
    return at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xEE &&
           (static_cast<unsigned char>(text[at + 1]) & 0xFC) == 0x80;
}

inline char byte_of_stand_in(std::string_view text, std::size_t at)
{
    return static_cast<char>((static_cast<unsigned char>(text[at + 1]) & 0x03) << 6 |
                             (static_cast<unsigned char>(text[at + 2]) & 0x3F));
}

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
    std::size_t clean(char* out, std::size_t room);

private:
    // The cleaner's place in the markup: references are only references outside comments, CDATA
    // sections and processing instructions, and a DOCTYPE's quoted literals may hold what would open
    // any of them ("<!--" as a system id), where expat reads no markup.
    enum class Markup : std::uint8_t { Content, Comment, CData, Instruction, Doctype, Subset, Literal };

    bool markup(char* out, std::size_t& written);
    void open_literal(char quote);
    std::size_t plain_run(std::size_t most) const;
    bool copy_if_next(std::string_view text, char* out, std::size_t& written);
    bool enter(std::string_view opening, Markup markup, char* out, std::size_t& written);
    bool reference(char* out, std::size_t& written);

    std::string_view m_bytes;
    std::size_t m_at = 0;
    Markup m_markup = Markup::Content;
    Markup m_outer = Markup::Content; // where a comment, an instruction, CDATA or a literal returns
    char m_quote = '"';               // that ends the literal the cleaner is in
};

} // namespace quindal::plist::detail
