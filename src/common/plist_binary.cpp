// Binary property lists ("bplist00"), read as libplist 2.2 reads them: every length, integer,
// offset and reference width it takes, against the same bounds (objects end where the offset table
// starts), refusing what it refuses (a reference cycle, an object kind it does not know, a key that
// is no text, an empty UTF-16 text, a UID past 2^32 - 1). Unlike libplist, an object is read once
// per offset and its value shared by every reference to it, under whichever object number, so what
// a list costs follows its size; and a list whose objects, each read once, would take more bytes
// than the objects hold is refused, as only objects laid over one another can do that.
#include <algorithm>
#include <bit>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/plist_store.hpp"
#include "common/text.hpp"

namespace quindal::plist {
namespace {

using detail::Builder;

constexpr std::size_t trailer_size = 32;
constexpr std::uint32_t unseen = UINT32_MAX;
constexpr std::uint32_t on_path = UINT32_MAX - 1;
constexpr std::uint32_t no_slot = UINT32_MAX;

// An unsigned integer of `width` bytes at `at`, big-endian, and only its last 8 bytes when it is
// wider, as libplist reads every integer of the format.
std::uint64_t uint_at(std::string_view bytes, std::size_t at, std::size_t width)
{
    if (width > 8) {
        at += width - 8;
        width = 8;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

bool is_surrogate(std::uint16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDFFF;
}

bool is_high_surrogate(std::uint16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// The code point beyond the first 65,536 that a high and a low surrogate stand for together.
char32_t paired(std::uint16_t high, std::uint16_t low)
{
    return 0x10000 + ((char32_t{high} - 0xD800) << 10) + (char32_t{low} - 0xDC00);
}

// UTF-16 (big-endian) to UTF-8. A high surrogate and the low one after it make one code point;
// every unit that is no surrogate is a code point of its own. A lone surrogate has no code point,
// and what libplist 2.2 makes of one is kept, so that such a text reads as it did there: a low
// surrogate with no high one before it gives nothing, and a high one is paired with the next
// surrogate after it whatever lies between (those units written first), giving nothing when that is
// another high one or the text ends before one.
void append_utf16(std::string& out, std::string_view bytes)
{
    const std::size_t count = bytes.size() / 2;
    auto unit_at = [&](std::size_t i) {
        return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) |
                                          static_cast<unsigned char>(bytes[2 * i + 1]));
    };
    for (std::size_t i = 0; i < count;) {
        const std::uint16_t unit = unit_at(i++);
        if (!is_surrogate(unit)) {
            append_utf8(out, unit);
            continue;
        }
        if (!is_high_surrogate(unit)) continue;
        while (i < count && !is_surrogate(unit_at(i))) append_utf8(out, unit_at(i++));
        if (i == count) break;
        const std::uint16_t next = unit_at(i++);
        if (!is_high_surrogate(next)) append_utf8(out, paired(unit, next));
    }
}

class BinaryReader {
public:
    enum class Copies : std::uint8_t { Made, None };

    explicit BinaryReader(std::string_view bytes, Copies copies = Copies::Made) : m_bytes(bytes)
    {
        if (copies == Copies::None) m_build.read_in_place(m_bytes);
    }

    std::expected<Document, Fault> read()
    {
        if (m_bytes.size() < 8 + trailer_size || m_bytes.size() > UINT32_MAX || !m_bytes.starts_with("bplist00"))
            return std::unexpected(Fault::Malformed);
        const std::size_t trailer = m_bytes.size() - trailer_size;
        m_offset_size = static_cast<unsigned char>(m_bytes[trailer + 6]);
        m_ref_size = static_cast<unsigned char>(m_bytes[trailer + 7]);
        const std::uint64_t count = uint_at(m_bytes, trailer + 8, 8);
        const std::uint64_t top = uint_at(m_bytes, trailer + 16, 8);
        const std::uint64_t table = uint_at(m_bytes, trailer + 24, 8);
        if (m_offset_size == 0 || m_ref_size == 0) return std::unexpected(Fault::Malformed);
        if (count == 0 || top >= count || table < 8 || table >= trailer) return std::unexpected(Fault::Malformed);
        if (count > (trailer - table) / m_offset_size) return std::unexpected(Fault::Malformed);
        m_table = static_cast<std::size_t>(table);
        m_count = count;
        index_offsets();
        // A reference of r bytes names one of the first 256^r objects, so no more distinct objects
        // than that, nor than there are offsets, can be referred to.
        m_referable = m_ref_size < 4 ? std::min<std::uint64_t>(m_distinct, std::uint64_t{1} << (8 * m_ref_size))
                                     : m_distinct;
        // Every value but the top one is an object a reference names, made before the top, so no
        // link is past m_referable - 1; nor is a dictionary's entry, as a larger one is refused.
        m_build.limit_links(m_referable - 1);
        // Room only, never more than the objects can fill: a value per offset, the pool at most the
        // list's bytes (UTF-16 half again as many), and a link per reference, half again for a
        // dictionary's order, within the objects' bytes.
        m_build.reserve(m_bytes.size(), static_cast<std::size_t>(m_distinct),
                        (m_table - 8) / m_ref_size + (m_table - 8) / m_ref_size / 2);
        m_node_of.assign(static_cast<std::size_t>(m_distinct), unseen);
        auto root = walk(top);
        if (!root) return std::unexpected(root.error());
        // The walk's own tables are not needed by the document.
        std::vector<std::uint32_t>().swap(m_node_of);
        std::vector<std::uint64_t>().swap(m_starts);
        std::vector<std::uint32_t>().swap(m_starts_before);
        std::vector<std::uint32_t>().swap(m_slot_of_number);
        return m_build.finish(*root);
    }

private:
    struct Frame {
        std::size_t slot;      // of its offset
        std::size_t refs;      // where its next reference is
        std::uint64_t at;      // where its links start
        std::uint32_t size;    // elements, or entries of a dictionary
        std::uint32_t followed = 0; // references followed, each now a link
        bool dict;
        std::uint16_t deepest = 0;
    };

    // Many object numbers may name one offset; the value is kept per offset, so every offset in
    // the table gets a slot: its rank among the distinct offsets, found from a bit per byte of the
    // objects and a count per 64 of them, in time linear in the table and in 3/16 of a byte per
    // byte of the list.
    void index_offsets()
    {
        const std::size_t words = (m_table + 63) / 64;
        m_starts.assign(words, 0);
        for (std::uint64_t index = 0; index < m_count; ++index)
            if (auto offset = object_offset(index)) m_starts[*offset / 64] |= std::uint64_t{1} << (*offset % 64);
        m_starts_before.resize(words);
        std::uint32_t before = 0;
        for (std::size_t word = 0; word < words; ++word) {
            m_starts_before[word] = before;
            before += static_cast<std::uint32_t>(std::popcount(m_starts[word]));
        }
        m_distinct = before;
        // Where it costs little beside the list, each number a reference can name keeps its slot,
        // so that following a reference reads one table rather than the offset table, the bits
        // and their counts, each a cache miss on a large list.
        const std::uint64_t named = m_ref_size < 4 ? std::min<std::uint64_t>(m_count, std::uint64_t{1} << (8 * m_ref_size))
                                                   : m_count;
        if (named * sizeof(std::uint32_t) <= m_bytes.size() / 2) {
            m_slot_of_number.resize(static_cast<std::size_t>(named));
            for (std::uint64_t index = 0; index < named; ++index) {
                auto offset = object_offset(index);
                m_slot_of_number[index] = offset ? static_cast<std::uint32_t>(slot_of(*offset)) : no_slot;
            }
        }
    }

    // The slot of the offset object `index` names, or nothing when that is no object's offset.
    std::optional<std::size_t> slot_of_number(std::uint64_t index) const
    {
        if (index < m_slot_of_number.size()) {
            const std::uint32_t slot = m_slot_of_number[index];
            if (slot == no_slot) return std::nullopt;
            return slot;
        }
        auto offset = object_offset(index);
        if (!offset) return std::nullopt;
        return slot_of(*offset);
    }

    std::size_t slot_of(std::size_t offset) const
    {
        const std::uint64_t below = m_starts[offset / 64] & ((std::uint64_t{1} << (offset % 64)) - 1);
        return m_starts_before[offset / 64] + static_cast<std::size_t>(std::popcount(below));
    }

    std::optional<std::size_t> object_offset(std::uint64_t index) const
    {
        if (index >= m_count) return std::nullopt;
        const std::uint64_t offset =
            uint_at(m_bytes, static_cast<std::size_t>(m_table + index * m_offset_size), m_offset_size);
        if (offset < 8 || offset >= m_table) return std::nullopt;
        return static_cast<std::size_t>(offset);
    }

    // Counts the bytes an object takes, marker to its last, against what the objects hold: objects
    // read once each and lying side by side never take more, so a list overrunning them lays
    // objects over one another, to be read many times over.
    bool consume(std::uint64_t bytes)
    {
        if (bytes > m_table - 8 - m_consumed) return false;
        m_consumed += bytes;
        return true;
    }

    // The element count of the object whose marker is at `offset`, and where its body starts: the
    // marker's low half, or when that is 0xF the integer after it, of any width libplist takes
    // (2^0 to 2^15 bytes).
    std::optional<std::pair<std::uint64_t, std::size_t>> length_at(std::size_t offset) const
    {
        std::uint64_t size = static_cast<unsigned char>(m_bytes[offset]) & 0x0F;
        std::size_t body = offset + 1;
        if (size == 0x0F) {
            if (body >= m_table) return std::nullopt;
            const auto size_marker = static_cast<unsigned char>(m_bytes[body]);
            if ((size_marker >> 4) != 0x1) return std::nullopt;
            const std::size_t width = std::size_t{1} << (size_marker & 0x0F);
            if (width > m_table - body - 1) return std::nullopt;
            size = uint_at(m_bytes, body + 1, width);
            body += 1 + width;
        }
        return std::pair{size, body};
    }

    // An integer of 1, 2 or 4 bytes is unsigned, one of 8 signed, one of 16 signed over 128 bits:
    // it fits when its first 8 bytes only extend the sign of the last 8.
    std::uint32_t add_integer(std::size_t body, std::size_t width)
    {
        const std::uint64_t low = uint_at(m_bytes, body, width);
        if (width < 8) return m_build.add_integer(static_cast<std::int64_t>(low), true);
        const auto value = static_cast<std::int64_t>(low);
        if (width == 8) return m_build.add_integer(value, true);
        const std::uint64_t high = uint_at(m_bytes, body, 8);
        const bool fits = (high == 0 && value >= 0) || (high == UINT64_MAX && value < 0);
        return m_build.add_integer(value, fits);
    }

    std::optional<std::uint32_t> leaf(std::size_t offset)
    {
        const auto marker = static_cast<unsigned char>(m_bytes[offset]);
        const unsigned low = marker & 0x0F;
        const std::size_t room = m_table - offset - 1;
        switch (marker >> 4) {
        case 0x0: // false and true; libplist makes nothing of a null or a fill byte
            if ((low != 0x8 && low != 0x9) || !consume(1)) return std::nullopt;
            return m_build.add_boolean(low == 0x9);
        case 0x1: {
            if (low > 4 || (std::size_t{1} << low) > room || !consume(1 + (std::size_t{1} << low))) return std::nullopt;
            return add_integer(offset + 1, std::size_t{1} << low);
        }
        case 0x2: // reals of 4 or 8 bytes
            if (low == 2 && 4 <= room && consume(5))
                return m_build.add_real(Kind::Real, std::bit_cast<float>(static_cast<std::uint32_t>(uint_at(m_bytes, offset + 1, 4))));
            if (low == 3 && 8 <= room && consume(9))
                return m_build.add_real(Kind::Real, std::bit_cast<double>(uint_at(m_bytes, offset + 1, 8)));
            return std::nullopt;
        case 0x3: // dates of 8 bytes
            if (low != 3 || 8 > room || !consume(9)) return std::nullopt;
            return m_build.add_real(Kind::Date, std::bit_cast<double>(uint_at(m_bytes, offset + 1, 8)));
        case 0x4:
        case 0x5:
        case 0x6: {
            auto length = length_at(offset);
            if (!length) return std::nullopt;
            const auto [size, body] = *length;
            const std::uint64_t left = m_table - body;
            if (marker >> 4 == 0x6) {
                if (size == 0 || size > left / 2 || !consume(body - offset + 2 * size)) return std::nullopt;
                const std::uint32_t node = m_build.start_text();
                append_utf16(m_build.pool(), m_bytes.substr(body, static_cast<std::size_t>(size) * 2));
                m_build.finish_text(node);
                return node;
            }
            if (size > left || !consume(body - offset + size)) return std::nullopt;
            const std::string_view bytes = m_bytes.substr(body, static_cast<std::size_t>(size));
            const Kind kind = marker >> 4 == 0x4 ? Kind::Data : Kind::Text;
            if (m_build.in_place()) return m_build.add_in_list(kind, bytes);
            return kind == Kind::Data ? m_build.add_data(bytes) : m_build.add_text(bytes);
        }
        case 0x8: { // UIDs of 1 to 16 bytes, up to 2^32 - 1
            const std::size_t width = low + 1;
            if (width > room || !consume(1 + width)) return std::nullopt;
            const std::uint64_t value = uint_at(m_bytes, offset + 1, width);
            if (value > UINT32_MAX) return std::nullopt;
            return m_build.add_uid(value);
        }
        default:
            return std::nullopt;
        }
    }

    // The object `index` names: a frame to walk for a container first met, else its value, made
    // now for a leaf first met or already made. `path` is the containers being walked.
    std::expected<std::variant<Frame, std::uint32_t>, Fault> object(std::uint64_t index, const std::vector<Frame>& path)
    {
        auto found = slot_of_number(index);
        if (!found) return std::unexpected(Fault::Malformed);
        const std::size_t slot = *found;
        const std::uint32_t seen = m_node_of[slot];
        if (seen == on_path) return std::unexpected(Fault::Malformed); // a cycle, whatever numbers it takes
        if (seen != unseen) {
            if (path.size() + m_build.node(seen).height > depth_limit) return std::unexpected(Fault::TooDeep);
            return seen;
        }
        const std::size_t offset_value = *object_offset(index);
        const std::size_t* offset = &offset_value;
        const unsigned type = static_cast<unsigned char>(m_bytes[*offset]) >> 4;
        // 0xA array, 0xC set: a list of references; 0xD dictionary: keys, then values.
        if (type != 0xA && type != 0xC && type != 0xD) {
            auto node = leaf(*offset);
            if (!node) return std::unexpected(Fault::Malformed);
            m_node_of[slot] = *node;
            return *node;
        }
        auto length = length_at(*offset);
        if (!length) return std::unexpected(Fault::Malformed);
        const auto [size, refs] = *length;
        const bool dict = type == 0xD;
        const std::uint64_t per_entry = dict ? 2 : 1;
        if (size > (m_table - refs) / m_ref_size / per_entry) return std::unexpected(Fault::Malformed);
        if (path.size() >= depth_limit) return std::unexpected(Fault::TooDeep);
        // More entries than objects any reference can name must name one key twice.
        if (dict && size > m_referable) return std::unexpected(Fault::RepeatedKey);
        if (!consume(refs - *offset + size * per_entry * m_ref_size)) return std::unexpected(Fault::Malformed);
        const auto count = static_cast<std::uint32_t>(size);
        const std::uint64_t at = dict ? m_build.open_dict(count) : m_build.open_array(count);
        m_node_of[slot] = on_path;
        return Frame{slot, refs, at, count, 0, dict};
    }

    // The container whose references have all been followed, as a value.
    std::expected<std::uint32_t, Fault> close(const Frame& frame)
    {
        const auto height = static_cast<std::uint16_t>(frame.deepest + 1);
        std::uint32_t node;
        if (frame.dict) {
            for (std::uint32_t i = 0; i < frame.size; ++i)
                if (m_build.node(m_build.link(frame.at + i)).kind != Kind::Text) return std::unexpected(Fault::Malformed);
            node = m_build.close_dict(frame.at, frame.size, height);
        } else {
            node = m_build.close_array(frame.at, frame.size, height);
        }
        m_node_of[frame.slot] = node;
        return node;
    }

    // Depth first with an explicit stack from the top object, each child's value put straight
    // into its container's place. An object met again on the path is a cycle; one met again
    // elsewhere is shared, its value already made.
    std::expected<std::uint32_t, Fault> walk(std::uint64_t top)
    {
        std::vector<Frame> path;
        auto first = object(top, path);
        if (!first) return std::unexpected(first.error());
        if (auto* node = std::get_if<std::uint32_t>(&*first)) return *node;
        path.push_back(std::get<Frame>(*first));
        for (;;) {
            Frame& frame = path.back();
            if (frame.followed == (frame.dict ? 2 * frame.size : frame.size)) {
                auto node = close(frame);
                if (!node) return node;
                path.pop_back();
                if (path.empty()) return *node;
                Frame& parent = path.back();
                m_build.set_link(parent.at + parent.followed++, *node);
                parent.deepest = std::max(parent.deepest, m_build.node(*node).height);
                continue;
            }
            const std::uint64_t child = uint_at(m_bytes, frame.refs, m_ref_size);
            frame.refs += m_ref_size;
            // Most references name a value already made (a key, say): link it here directly.
            if (child < m_slot_of_number.size() && m_slot_of_number[child] != no_slot) {
                const std::uint32_t seen = m_node_of[m_slot_of_number[child]];
                if (seen < on_path) {
                    const std::uint16_t height = m_build.node(seen).height;
                    if (path.size() + height > depth_limit) return std::unexpected(Fault::TooDeep);
                    frame.deepest = std::max(frame.deepest, height);
                    m_build.set_link(frame.at + frame.followed++, seen);
                    continue;
                }
            }
            auto next = object(child, path);
            if (!next) return std::unexpected(next.error());
            if (auto* node = std::get_if<std::uint32_t>(&*next)) {
                frame.deepest = std::max(frame.deepest, m_build.node(*node).height);
                m_build.set_link(frame.at + frame.followed++, *node);
                continue;
            }
            path.push_back(std::get<Frame>(*next));
        }
    }

    std::string_view m_bytes;
    std::size_t m_table = 0; // where the offset table starts and the objects end
    std::size_t m_offset_size = 0;
    std::size_t m_ref_size = 0;
    std::uint64_t m_count = 0;
    std::uint64_t m_distinct = 0;  // distinct offsets in the table
    std::uint64_t m_referable = 0; // distinct objects a reference can name
    std::uint64_t m_consumed = 0;  // bytes of the objects read
    // A bit per byte of the objects where the table starts one, and per 64 of them how many
    // start before.
    std::vector<std::uint64_t> m_starts;
    std::vector<std::uint32_t> m_starts_before;
    // Per number a reference can name, its slot, when that table is small beside the list.
    std::vector<std::uint32_t> m_slot_of_number;
    // Per slot: its value once made, else unseen or on_path.
    std::vector<std::uint32_t> m_node_of;
    Builder m_build;
};

} // namespace

std::expected<Document, Fault> read_binary(std::string_view bytes)
{
    return BinaryReader(bytes).read();
}

std::expected<Document, Fault> read_in_place(std::string_view bytes)
{
    if (bytes.starts_with("bplist00")) return BinaryReader(bytes, BinaryReader::Copies::None).read();
    return read_xml(bytes);
}

} // namespace quindal::plist
