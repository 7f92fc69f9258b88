#pragma once
// What the XML reader hands expat of a list when it holds back the text of plain <data> elements,
// and where it left each text out, for the element's start tag to take. Only the XML plist reader
// includes this. A feed is used by one thread.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quindal::plist::detail {

inline constexpr std::string_view data_tag = "<data>";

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
// again with nothing held back. A list expat reads as UTF-16 is never fed this way (read_as_utf16).
class DataFeed {
public:
    // `held` receives the places of the texts left out; the reader marks those it takes.
    DataFeed(std::string_view bytes, HeldBack& held);

    bool done() const { return m_at == m_bytes.size(); }
    std::size_t left() const { return m_bytes.size() - m_at; }

    // Adds what it looked at to the thread's count (xml_data_bytes_looked_at).
    ~DataFeed();
    DataFeed(const DataFeed&) = delete;
    DataFeed& operator=(const DataFeed&) = delete;

    // Fills `out` with up to `room` bytes; returns how many. `handed` counts the bytes expat was
    // handed before. A slice ends short of `room` once the texts held back from it reach `room`.
    std::size_t fill(char* out, std::size_t room, std::uint64_t handed);

private:
    static constexpr std::size_t held_limit = 4096;

    void look_ahead(std::size_t to);
    std::size_t find_tag(std::size_t to);

    std::string_view m_bytes;
    HeldBack& m_held;
    std::size_t m_at = 0;
    std::size_t m_text_from = std::string_view::npos; // the next text to hold back, once found
    std::size_t m_text_to = std::string_view::npos;
    std::size_t m_looked_to = 0; // every "<data>" that starts before it was looked at
    std::size_t m_marked_to = 0; // the end of the last block seen to hold a "<data>"
    std::uint64_t m_looked = 0;  // bytes gone over by the block passes and the texts' runs
};

// Whether expat reads the list as UTF-16, as it does by its first two bytes whatever encoding the
// parser was made for: a byte-order mark, or a NUL beside the first "<". Such a list is handed as it
// stands, not through a feed, as bytes that spell "<data>" there lie inside two-byte characters: a text held back of an
// odd size shifts every character after it, so the token it lies in (a comment, an attribute's
// value) never ends, and expat reports that at the token's start, before the text, where the
// reading cannot tell that the text was missed.
bool read_as_utf16(std::string_view bytes);

} // namespace quindal::plist::detail
