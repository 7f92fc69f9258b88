#include "common/plist_xml_feed.hpp"

#include <algorithm>
#include <cstring>

#include "common/plist_xml_values.hpp"

namespace quindal::plist::detail {
namespace {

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

} // namespace

DataFeed::DataFeed(std::string_view bytes, HeldBack& held) : m_bytes(bytes), m_held(held)
{
    find_next_text(0);
}

std::size_t DataFeed::fill(char* out, std::size_t room, std::uint64_t handed)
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

// The next text to hold back at or after `from`: between "<data>" and "</data>", not empty.
// Each byte is looked at a bounded number of times: a text that cannot be held back holds no
// "<", so no "<data>" starts inside it.
void DataFeed::find_next_text(std::size_t from)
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

bool read_as_utf16(std::string_view bytes)
{
    return bytes.size() >= 2 && (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE") || bytes[0] == '\0' ||
                                 bytes[1] == '\0');
}

} // namespace quindal::plist::detail
