// Binary property lists ("bplist00"), read as libplist 2.2 reads them: every length, integer,
// offset and reference width it takes, against the same bounds (objects end where the offset table
// starts), refusing what it refuses (a reference cycle, an object kind it does not know, a key that
// is no text, an empty UTF-16 text, a UID past 2^32 - 1). Unlike libplist, an object referred to
// many times is read once and its value shared, so what a list costs follows its size.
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

// UTF-16 (big-endian) to UTF-8 as libplist 2.2 converts it, so texts read the same: a lead
// surrogate followed by another lead drops both, a trail without its lead is dropped, and a lead
// followed by anything else waits for the next trail.
void append_utf16(std::string& out, std::string_view units)
{
    bool lead_read = false;
    std::uint32_t pending = 0;
    for (std::size_t at = 0; at + 1 < units.size(); at += 2) {
        const auto unit = static_cast<std::uint16_t>((static_cast<unsigned char>(units[at]) << 8) |
                                                     static_cast<unsigned char>(units[at + 1]));
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (!lead_read) {
                lead_read = true;
                pending = 0x10000 + ((unit & 0x3FFu) << 10);
            } else {
                lead_read = false;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (lead_read) {
                lead_read = false;
                append_utf8(out, pending | (unit & 0x3FFu));
            }
        } else {
            append_utf8(out, unit);
        }
    }
}

class BinaryReader {
public:
    explicit BinaryReader(std::string_view bytes) : m_bytes(bytes) {}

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
        // Texts and data take at most the list's bytes (UTF-16 half again as many), and no object
        // is made twice.
        m_build.reserve(m_bytes.size(), static_cast<std::size_t>(count));
        m_node_of.assign(static_cast<std::size_t>(count), unseen);
        m_height.assign(static_cast<std::size_t>(count), 0);
        auto root = walk(top);
        if (!root) return std::unexpected(root.error());
        // The walk's own tables are not needed by the document.
        std::vector<std::uint32_t>().swap(m_node_of);
        std::vector<std::uint16_t>().swap(m_height);
        return m_build.finish(*root);
    }

private:
    struct Frame {
        std::uint64_t object;
        std::size_t refs;    // where its next reference is
        std::uint64_t left;  // references still to follow
        std::uint64_t size;  // elements, or entries of a dictionary
        bool dict;
        std::size_t children; // where its children start in m_children
        std::uint16_t deepest = 0;
    };

    std::optional<std::size_t> object_offset(std::uint64_t index) const
    {
        if (index >= m_count) return std::nullopt;
        const std::uint64_t offset =
            uint_at(m_bytes, static_cast<std::size_t>(m_table + index * m_offset_size), m_offset_size);
        if (offset < 8 || offset >= m_table) return std::nullopt;
        return static_cast<std::size_t>(offset);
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
            if (low == 0x8 || low == 0x9) return m_build.add_boolean(low == 0x9);
            return std::nullopt;
        case 0x1: {
            if (low > 4 || (std::size_t{1} << low) > room) return std::nullopt;
            return add_integer(offset + 1, std::size_t{1} << low);
        }
        case 0x2: // reals of 4 or 8 bytes
            if (low == 2 && 4 <= room)
                return m_build.add_real(Kind::Real, std::bit_cast<float>(static_cast<std::uint32_t>(uint_at(m_bytes, offset + 1, 4))));
            if (low == 3 && 8 <= room)
                return m_build.add_real(Kind::Real, std::bit_cast<double>(uint_at(m_bytes, offset + 1, 8)));
            return std::nullopt;
        case 0x3: // dates of 8 bytes
            if (low != 3 || 8 > room) return std::nullopt;
            return m_build.add_real(Kind::Date, std::bit_cast<double>(uint_at(m_bytes, offset + 1, 8)));
        case 0x4:
        case 0x5:
        case 0x6: {
            auto length = length_at(offset);
            if (!length) return std::nullopt;
            const auto [size, body] = *length;
            const std::uint64_t left = m_table - body;
            if (marker >> 4 == 0x6) {
                if (size == 0 || size > left / 2) return std::nullopt;
                const std::uint32_t node = m_build.start_text();
                append_utf16(m_build.pool(), m_bytes.substr(body, static_cast<std::size_t>(size) * 2));
                m_build.finish_text(node);
                return node;
            }
            if (size > left) return std::nullopt;
            const std::string_view bytes = m_bytes.substr(body, static_cast<std::size_t>(size));
            return marker >> 4 == 0x4 ? m_build.add_data(bytes) : m_build.add_text(bytes);
        }
        case 0x8: { // UIDs of 1 to 16 bytes, up to 2^32 - 1
            const std::size_t width = low + 1;
            if (width > room) return std::nullopt;
            const std::uint64_t value = uint_at(m_bytes, offset + 1, width);
            if (value > UINT32_MAX) return std::nullopt;
            return m_build.add_uid(value);
        }
        default:
            return std::nullopt;
        }
    }

    // The container at `index` as a frame to walk, or its value when it is a leaf.
    std::expected<std::variant<Frame, std::uint32_t>, Fault> object(std::uint64_t index)
    {
        auto offset = object_offset(index);
        if (!offset) return std::unexpected(Fault::Malformed);
        const unsigned type = static_cast<unsigned char>(m_bytes[*offset]) >> 4;
        // 0xA array, 0xC set: a list of references; 0xD dictionary: keys, then values.
        if (type != 0xA && type != 0xC && type != 0xD) {
            auto node = leaf(*offset);
            if (!node) return std::unexpected(Fault::Malformed);
            return *node;
        }
        auto length = length_at(*offset);
        if (!length) return std::unexpected(Fault::Malformed);
        const auto [size, refs] = *length;
        const std::uint64_t per_entry = type == 0xD ? 2 : 1;
        if (size > (m_table - refs) / m_ref_size / per_entry) return std::unexpected(Fault::Malformed);
        return Frame{index, refs, size * per_entry, size, type == 0xD, m_children.size()};
    }

    std::expected<void, Fault> enter(std::vector<Frame>& path, const Frame& frame)
    {
        if (path.size() >= depth_limit) return std::unexpected(Fault::TooDeep);
        m_node_of[frame.object] = on_path;
        path.push_back(frame);
        return {};
    }

    // The container whose references have all been followed, as a value.
    std::expected<std::uint32_t, Fault> close(const Frame& frame)
    {
        const std::span<const std::uint32_t> children(m_children.data() + frame.children, m_children.size() - frame.children);
        std::uint32_t node;
        if (frame.dict) {
            const auto keys = children.first(frame.size);
            for (std::uint32_t key : keys)
                if (m_build.node(key).kind != Kind::Text) return std::unexpected(Fault::Malformed);
            node = m_build.add_dict(keys, children.subspan(frame.size));
        } else {
            node = m_build.add_array(children);
        }
        m_children.resize(frame.children);
        m_node_of[frame.object] = node;
        m_height[frame.object] = static_cast<std::uint16_t>(frame.deepest + 1);
        return node;
    }

    // Depth first with an explicit stack from the top object. An object met again on the path is
    // a cycle; one met again elsewhere is shared, its value already made.
    std::expected<std::uint32_t, Fault> walk(std::uint64_t top)
    {
        auto first = object(top);
        if (!first) return std::unexpected(first.error());
        if (auto* node = std::get_if<std::uint32_t>(&*first)) return *node;
        std::vector<Frame> path;
        if (auto entered = enter(path, std::get<Frame>(*first)); !entered) return std::unexpected(entered.error());
        for (;;) {
            Frame& frame = path.back();
            if (frame.left == 0) {
                auto node = close(frame);
                if (!node) return node;
                const std::uint16_t height = m_height[frame.object];
                path.pop_back();
                if (path.empty()) return *node;
                m_children.push_back(*node);
                path.back().deepest = std::max(path.back().deepest, height);
                continue;
            }
            const std::uint64_t child = uint_at(m_bytes, frame.refs, m_ref_size);
            frame.refs += m_ref_size;
            --frame.left;
            if (child >= m_count) return std::unexpected(Fault::Malformed);
            const std::uint32_t seen = m_node_of[child];
            if (seen == on_path) return std::unexpected(Fault::Malformed);
            if (seen != unseen) {
                if (path.size() + m_height[child] > depth_limit) return std::unexpected(Fault::TooDeep);
                frame.deepest = std::max(frame.deepest, m_height[child]);
                m_children.push_back(seen);
                continue;
            }
            auto next = object(child);
            if (!next) return std::unexpected(next.error());
            if (auto* node = std::get_if<std::uint32_t>(&*next)) {
                m_node_of[child] = *node;
                m_children.push_back(*node);
                continue;
            }
            if (auto entered = enter(path, std::get<Frame>(*next)); !entered) return std::unexpected(entered.error());
        }
    }

    std::string_view m_bytes;
    std::size_t m_table = 0; // where the offset table starts and the objects end
    std::size_t m_offset_size = 0;
    std::size_t m_ref_size = 0;
    std::uint64_t m_count = 0;
    // Per object: its value once made, else unseen or on_path; and the containers on its deepest
    // path down, itself included.
    std::vector<std::uint32_t> m_node_of;
    std::vector<std::uint16_t> m_height;
    std::vector<std::uint32_t> m_children; // of the containers on the path, in order
    Builder m_build;
};

} // namespace

std::expected<Document, Fault> read_binary(std::string_view bytes)
{
    return BinaryReader(bytes).read();
}

} // namespace quindal::plist
