#include "common/plist_xml_feed.hpp"

#include <algorithm>
#include <cstring>

#include "common/plist_xml_values.hpp"

namespace quindal::plist::detail {

namespace {

std::uint64_t& bytes_looked_at()
{
    thread_local std::uint64_t count = 0;
    return count;
}

} // namespace

DataFeed::DataFeed(std::string_view bytes, HeldBack& held) : m_bytes(bytes), m_held(held) {}

DataFeed::~DataFeed()
{
    bytes_looked_at() += m_looked;
}

std::size_t DataFeed::fill(char* out, std::size_t room, std::uint64_t handed)
{
    m_held.texts.erase(m_held.texts.begin(), m_held.texts.begin() + static_cast<std::ptrdiff_t>(m_held.taken));
    m_held.taken = 0;
    const std::size_t from = m_at;
    std::size_t written = 0;
    // A text is held back as soon as its "<data>" is written, the slice full or not: expat
    // may read the tag before it is handed another byte.
    while (m_at < m_bytes.size()) {
        // Looked for only as far as this slice reaches, and the slice ends once full or once the
        // texts held back from it reach its room: a slice's look goes at most twice its room past
        // where it starts, and over the whole of a text whose "<data>" stands within that, however
        // long. A list expat refuses is looked through that far past the start of the slice it
        // refuses, not to its end, nor, where it is mostly texts held back, across thousands of
        // them (held_limit).
        if (m_text_from == std::string_view::npos) look_ahead(m_at + (room - written));
        if (m_at == m_text_from) {
            const std::size_t to = m_text_to;
            m_text_from = m_text_to = std::string_view::npos;
            // The places of texts held back are kept until expat reads the slice they were
            // left out of, a bounded number at a time: past that, as in a slice of thousands of
            // small data, texts are handed over as they stand.
            if (m_held.texts.size() < held_limit) {
                m_held.texts.push_back(HeldBackText{handed + written - data_tag.size(),
                                                    static_cast<std::uint32_t>(m_at),
                                                    static_cast<std::uint32_t>(to - m_at)});
                m_at = to;
                if (m_at - from - written >= room) [[unlikely]] break;
            }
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

// Finds the next text to hold back whose "<data>" starts before `to`: between "<data>" and "</data>",
// not empty. Each byte is looked at a bounded number of times.
void DataFeed::look_ahead(std::size_t to)
{
    while (m_looked_to < to) {
        const std::size_t tag = find_tag(to);
        if (tag == std::string_view::npos) return;
        const std::size_t begin = tag + data_tag.size();
        const std::size_t end = begin + plain_data_run(m_bytes.substr(begin));
        m_looked += end - begin;
        // No "<data>" starts inside Base64 and white space, "<" being neither.
        m_looked_to = end;
        if (end > begin && m_bytes.substr(end).starts_with("</data>")) {
            m_text_from = begin;
            m_text_to = end;
            return;
        }
    }
}

// Where "<data>" next starts from where the look-ahead stands and before `to`. A list's "<" are a
// few bytes apart, where a search from one to the next costs a call each: blocks are looked at with
// no branch inside for the four bytes no other tag of a list has there ("<dict>" and "<date>"
// differ in the fifth), and a block that holds one a byte at a time, once, however many texts it
// holds.
std::size_t DataFeed::find_tag(std::size_t to)
{
    const auto* at = reinterpret_cast<const unsigned char*>(m_bytes.data());
    // Past the last place "<data>" can start.
    const std::size_t last =
        std::min(to, m_bytes.size() < data_tag.size() ? 0 : m_bytes.size() - data_tag.size() + 1);
    std::size_t i = m_looked_to;
    while (i < last) {
        if (i >= m_marked_to) {
            const std::size_t end = std::min(last, i + 256);
            m_looked += end - i;
            unsigned char seen = 0;
            for (std::size_t j = i; j < end; ++j)
                seen |= static_cast<unsigned char>((at[j] == '<') & (at[j + 1] == 'd') & (at[j + 4] == 'a') &
                                                   (at[j + 5] == '>'));
            if (seen == 0) {
                i = end;
                continue;
            }
            m_marked_to = end;
        }
        for (const std::size_t end = std::min(m_marked_to, last); i < end; ++i)
            if (at[i] == '<' && m_bytes.substr(i, data_tag.size()) == data_tag) return i;
    }
    m_looked_to = to;
    return std::string_view::npos;
}

std::uint64_t xml_data_bytes_looked_at()
{
    return bytes_looked_at();
}

bool read_as_utf16(std::string_view bytes)
{
    return bytes.size() >= 2 && (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE") || bytes[0] == '\0' ||
                                 bytes[1] == '\0');
}

} // namespace quindal::plist::detail
