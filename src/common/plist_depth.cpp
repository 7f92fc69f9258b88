#include "common/plist_depth.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quindal {
namespace {

// ---- XML -----------------------------------------------------------------------------------------

enum class Container : char { Array, Dict };

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
}

// The container that the tag name starting at `at` names, if any.
std::optional<Container> container_named_at(std::string_view text, std::size_t at)
{
    auto named = [&](std::string_view name) {
        if (text.substr(at, name.size()) != name) return false;
        const std::size_t after = at + name.size();
        return after == text.size() || !is_name_char(text[after]);
    };
    if (named("array")) return Container::Array;
    if (named("dict")) return Container::Dict;
    return std::nullopt;
}

// Counts the open containers in one pass over the tags. A parser that reads some markup differently
// from this count must never see more depth than it does, so the count errs one way only: an
// opening tag counts wherever it stands, even inside a comment, a CDATA section, a processing
// instruction or an attribute's value, and only `<array/>` and `<dict/>` written exactly so count
// as empty; a closing tag closes only outside those, and only the innermost container of its own
// kind.
class XmlDepth {
public:
    XmlDepth(std::string_view text, std::size_t depth_limit, std::uint64_t node_limit)
        : m_text(text), m_limit(depth_limit), m_node_limit(node_limit)
    {
    }

    // The opening tags seen, each a node of libplist's.
    std::uint64_t nodes() const { return m_nodes; }
    bool over_nodes() const { return m_nodes > m_node_limit; }

    bool within()
    {
        if (!entities_within()) return false;
        std::size_t at = 0;
        while ((at = m_text.find('<', at)) != std::string_view::npos) {
            const std::string_view rest = m_text.substr(at);
            std::size_t end;
            if (rest.starts_with("<!--"))
                end = past(m_text.find("-->", at + 4), 3);
            else if (rest.starts_with("<![CDATA["))
                end = past(m_text.find("]]>", at + 9), 3);
            else if (rest.starts_with("<?"))
                end = past(m_text.find("?>", at + 2), 2);
            else if (rest.starts_with("<!"))
                end = markup_end(at + 2, true);
            else if (rest.starts_with("</"))
                end = markup_end(at + 2, false);
            else
                end = markup_end(at + 1, false);
            if (!count_opens(at + 1, end)) return false;
            if (rest.starts_with("</")) {
                if (auto kind = container_named_at(m_text, at + 2); kind && !m_open.empty() && m_open.back() == *kind)
                    m_open.pop_back();
            } else if (!rest.starts_with("<!") && !rest.starts_with("<?")) {
                if (!open_at(at)) return false;
            }
            at = end;
        }
        return true;
    }

private:
    bool entities_within() const
    {
        const std::uint64_t size = m_text.size();
        return xml_entity_moves(m_text) <=
               xml_entity_moves_base + std::min<std::uint64_t>(size, UINT32_MAX) * xml_entity_moves_per_byte;
    }

    std::size_t past(std::size_t found, std::size_t length) const
    {
        return found == std::string_view::npos ? m_text.size() : found + length;
    }

    // Just past the `>` that ends the markup begun before `from`; quoted values (and, in a
    // declaration, bracketed parts) may hold a `>`. An unended one runs to the end of the text.
    std::size_t markup_end(std::size_t from, bool brackets) const
    {
        char quote = 0;
        std::size_t nested = 0;
        for (std::size_t i = from; i < m_text.size(); ++i) {
            const char c = m_text[i];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (brackets && c == '[') {
                ++nested;
            } else if (brackets && c == ']' && nested > 0) {
                --nested;
            } else if (c == '>' && nested == 0) {
                return i + 1;
            }
        }
        return m_text.size();
    }

    // The tag at `at` (its `<`) when it opens a container.
    bool open_at(std::size_t at)
    {
        if (++m_nodes > m_node_limit) return false;
        auto kind = container_named_at(m_text, at + 1);
        if (!kind) return true;
        const std::string_view rest = m_text.substr(at);
        if (rest.starts_with("<array/>") || rest.starts_with("<dict/>")) return true;
        m_open.push_back(*kind);
        return m_open.size() <= m_limit;
    }

    // Every opening tag whose `<` lies in [from, to): inside skipped markup it still counts.
    bool count_opens(std::size_t from, std::size_t to)
    {
        for (std::size_t at = from; at < to; ++at)
            if (m_text[at] == '<' && !open_at(at)) return false;
        return true;
    }

    std::string_view m_text;
    std::size_t m_limit;
    std::uint64_t m_node_limit;
    std::uint64_t m_nodes = 0;
    std::vector<Container> m_open;
};

// ---- binary --------------------------------------------------------------------------------------

constexpr std::size_t trailer_size = 32;

// An unsigned integer of `width` bytes at `at`, read as libplist 2.2 reads every integer of the
// format: big-endian, and only its last 8 bytes when it is wider (it takes widths up to 2^15).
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

void put_big_endian(std::string& out, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Walks the object table from the top object, depth first with an explicit stack, never deeper than
// the depth limit, reading every marker, length and reference as libplist 2.2 does, against the
// same bounds: objects end where the offset table starts. Whatever libplist would refuse (an
// object, length or reference out of bounds, a reference cycle, a type or width it does not know,
// a key that is no text) refuses the list, so a list that is accepted is counted exactly. A
// container met again elsewhere (shared) is walked once, but counts its nodes at every reference,
// since libplist copies it for each.
class BinaryLimits {
public:
    // Heights are kept in 16 bits and counts in 32: no stack parses a list nested deeper, and no
    // machine holds the nodes of a larger one.
    BinaryLimits(std::string_view bytes, const PlistLimits& limits)
        : m_bytes(bytes), m_depth_limit(std::min<std::size_t>(limits.depth, UINT16_MAX)),
          m_node_limit(std::min<std::uint64_t>(limits.nodes, UINT32_MAX - 1))
    {
    }

    bool within()
    {
        if (m_bytes.size() < 8 + trailer_size) return false;
        m_trailer = m_bytes.size() - trailer_size;
        m_offset_size = static_cast<unsigned char>(m_bytes[m_trailer + 6]);
        m_ref_size = static_cast<unsigned char>(m_bytes[m_trailer + 7]);
        const std::uint64_t count = uint_at(m_bytes, m_trailer + 8, 8);
        m_top = uint_at(m_bytes, m_trailer + 16, 8);
        const std::uint64_t table = uint_at(m_bytes, m_trailer + 24, 8);
        if (m_offset_size == 0 || m_ref_size == 0) return false;
        if (count == 0 || m_top >= count || table < 8 || table >= m_trailer) return false;
        if (count > (m_trailer - table) / m_offset_size) return false;
        m_table = static_cast<std::size_t>(table);
        m_count = count;
        m_state.assign(static_cast<std::size_t>(count), State{});
        return walk(m_top);
    }

    bool has_nul_texts() const { return !m_nul_texts.empty(); }

    // The objects as they are, then each text holding a NUL again as a UTF-16 text of a NUL and
    // then its characters, and an offset table pointing there. libplist 2.2 reads a UTF-16 text
    // whole, but finds a dictionary's key by comparing only up to a NUL, so a key "a\0b" would
    // answer for "a"; led by a NUL, it answers for nothing the readers ask for.
    std::string with_texts_whole() const
    {
        std::string copy(m_bytes.substr(0, m_table));
        std::vector<std::uint64_t> offsets(static_cast<std::size_t>(m_count));
        for (std::size_t i = 0; i < offsets.size(); ++i)
            offsets[i] = uint_at(m_bytes, m_table + i * m_offset_size, m_offset_size);
        for (std::uint64_t index : m_nul_texts) {
            const auto offset = static_cast<std::size_t>(offsets[index]);
            const bool ascii = static_cast<unsigned char>(m_bytes[offset]) >> 4 == 0x5;
            const auto [size, body] = *length_at(offset);
            offsets[index] = copy.size();
            const std::uint64_t units = size + 1;
            if (units < 15) {
                copy.push_back(static_cast<char>(0x60 | units));
            } else {
                copy.push_back(static_cast<char>(0x6F));
                const unsigned log2 = units <= UINT8_MAX ? 0 : units <= UINT16_MAX ? 1 : units <= UINT32_MAX ? 2 : 3;
                copy.push_back(static_cast<char>(0x10 | log2));
                put_big_endian(copy, units, std::size_t{1} << log2);
            }
            copy.append(2, '\0');
            if (!ascii) {
                copy.append(m_bytes.substr(body, static_cast<std::size_t>(size) * 2));
                continue;
            }
            for (std::size_t i = 0; i < size; ++i) {
                copy.push_back('\0');
                copy.push_back(m_bytes[body + i]);
            }
        }
        const std::uint64_t table = copy.size();
        std::size_t width = 1;
        while (width < 8 && (table >> (8 * width)) != 0) ++width;
        for (std::uint64_t offset : offsets) put_big_endian(copy, offset, width);
        copy.append(6, '\0');
        copy.push_back(static_cast<char>(width));
        copy.push_back(m_bytes[m_trailer + 7]);
        put_big_endian(copy, m_count, 8);
        put_big_endian(copy, m_top, 8);
        put_big_endian(copy, table, 8);
        return copy;
    }

    // After a walk that was within: the nodes of the whole list, the texts holding a NUL counted as
    // the UTF-16 texts that with_texts_whole() makes of them.
    std::uint64_t nodes() const { return m_nodes; }
    // After a walk that was not: whether it stopped for the nodes.
    bool over_nodes() const { return m_over_nodes; }

private:
    // One per object of the table: 8 bytes, as a hostile table may hold millions of objects.
    struct State {
        enum : std::uint8_t { Unseen, OnPath, Done } mark = Unseen;
        // For a measured object: the containers on its deepest path down, itself included.
        std::uint16_t height = 0;
        // For a measured object: the nodes libplist makes of it, capped just past the limit.
        std::uint32_t nodes = 0;
    };
    struct Frame {
        std::uint64_t object;
        std::size_t refs;   // where its references start
        std::uint64_t left; // references still to follow
        std::uint64_t keys; // of those, a dictionary's keys still to follow
        std::uint16_t deepest = 0;
        std::uint64_t nodes = 1; // itself and what it references so far
    };
    // The object at an index: a container as a frame to walk, or a leaf with the nodes it counts for.
    struct Object {
        std::optional<Frame> container;
        std::uint64_t leaf_nodes = 0;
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
    // low half of the marker, or when that half is 0xF the integer after it, of any width libplist
    // takes (2^0 to 2^15 bytes, 0x10 to 0x1F), read as it reads one.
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

    // The nodes of a leaf, or nothing when libplist refuses it. A leaf counts one node, and one more
    // for every 64 bytes of text or data libplist copies with it: a long text shared by many
    // references costs by its length, not only its node.
    std::optional<std::uint64_t> leaf_nodes(std::uint64_t index, std::size_t offset)
    {
        const auto marker = static_cast<unsigned char>(m_bytes[offset]);
        const unsigned low = marker & 0x0F;
        const std::size_t room = m_table - offset - 1;
        switch (marker >> 4) {
        case 0x0: // false and true; libplist makes nothing of a null or a fill byte
            if (low == 0x8 || low == 0x9) return 1;
            return std::nullopt;
        case 0x1: { // integers of 1, 2, 4, 8 or 16 bytes
            const std::size_t width = std::size_t{1} << low;
            if (width > room || low > 4) return std::nullopt;
            return 1;
        }
        case 0x2: // reals of 4 or 8 bytes
            if ((low != 2 && low != 3) || (std::size_t{1} << low) > room) return std::nullopt;
            return 1;
        case 0x3: // dates of 8 bytes
            if (low != 3 || 8 > room) return std::nullopt;
            return 1;
        case 0x4:   // data: bytes
        case 0x5:   // ASCII text: bytes
        case 0x6: { // UTF-16 text: two-byte units; libplist 2.2 refuses an empty one
            auto length = length_at(offset);
            if (!length) return std::nullopt;
            const auto [size, body] = *length;
            const std::uint64_t left = m_table - body;
            std::uint64_t bytes = size;
            if (marker >> 4 == 0x6) {
                if (size == 0 || size > left / 2) return std::nullopt;
                bytes = size * 2;
            } else if (size > left) {
                return std::nullopt;
            }
            if (holds_nul(marker >> 4, body, size)) {
                m_nul_texts.push_back(index);
                bytes = (size + 1) * 2;
            }
            return 1 + bytes / 64;
        }
        case 0x8: { // UIDs of 1 to 16 bytes, up to 2^32 - 1
            const std::size_t width = low + 1;
            if (width > room || uint_at(m_bytes, offset + 1, width) > UINT32_MAX) return std::nullopt;
            return 1;
        }
        default:
            return std::nullopt;
        }
    }

    bool holds_nul(unsigned type, std::size_t body, std::uint64_t size) const
    {
        if (type == 0x5) return std::memchr(m_bytes.data() + body, 0, static_cast<std::size_t>(size)) != nullptr;
        if (type != 0x6) return false;
        for (std::size_t at = body; at < body + 2 * size; at += 2)
            if (m_bytes[at] == '\0' && m_bytes[at + 1] == '\0') return true;
        return false;
    }

    std::optional<Object> object(std::uint64_t index)
    {
        auto offset = object_offset(index);
        if (!offset) return std::nullopt;
        const unsigned type = static_cast<unsigned char>(m_bytes[*offset]) >> 4;
        // 0xA array, 0xC set: a list of references; 0xD dictionary: keys, then values. libplist
        // 2.2 knows no 0xB.
        if (type != 0xA && type != 0xC && type != 0xD) {
            auto nodes = leaf_nodes(index, *offset);
            if (!nodes) return std::nullopt;
            return Object{std::nullopt, *nodes};
        }
        auto length = length_at(*offset);
        if (!length) return std::nullopt;
        const auto [size, refs] = *length;
        const std::uint64_t per_entry = type == 0xD ? 2 : 1;
        if (size > (m_table - refs) / m_ref_size / per_entry) return std::nullopt;
        return Object{Frame{index, refs, size * per_entry, type == 0xD ? size : 0}, 0};
    }

    // libplist 2.2 takes only a text as a dictionary's key.
    bool is_text(std::uint64_t index) const
    {
        auto offset = object_offset(index);
        if (!offset) return false;
        const unsigned type = static_cast<unsigned char>(m_bytes[*offset]) >> 4;
        return type == 0x5 || type == 0x6;
    }

    bool walk(std::uint64_t top)
    {
        auto first = object(top);
        if (!first) return false;
        if (!first->container) {
            m_nodes = first->leaf_nodes;
            m_over_nodes = m_nodes > m_node_limit;
            return !m_over_nodes;
        }
        std::vector<Frame> path;
        if (!enter(path, *first->container)) return false;
        while (!path.empty()) {
            Frame& frame = path.back();
            if (frame.left == 0) {
                const auto height = static_cast<std::uint16_t>(frame.deepest + 1);
                // Below the limit here: every addition checks it.
                const auto nodes = static_cast<std::uint32_t>(frame.nodes);
                m_state[frame.object] = State{State::Done, height, nodes};
                path.pop_back();
                if (path.empty()) {
                    m_nodes = nodes;
                    break;
                }
                if (height > path.back().deepest) path.back().deepest = height;
                if (!add_nodes(path.back(), nodes)) return false;
                continue;
            }
            const std::uint64_t child = uint_at(m_bytes, frame.refs, m_ref_size);
            frame.refs += m_ref_size;
            --frame.left;
            if (child >= m_count) return false;
            if (frame.keys > 0) {
                --frame.keys;
                if (!is_text(child)) return false;
            }
            const State seen = m_state[child];
            if (seen.mark == State::OnPath) return false;
            if (seen.mark == State::Done) {
                if (path.size() + seen.height > m_depth_limit) return false;
                if (seen.height > frame.deepest) frame.deepest = seen.height;
                if (!add_nodes(frame, seen.nodes)) return false;
                continue;
            }
            auto next = object(child);
            if (!next) return false;
            if (!next->container) {
                const std::uint64_t nodes = std::min<std::uint64_t>(next->leaf_nodes, UINT32_MAX);
                m_state[child] = State{State::Done, 0, static_cast<std::uint32_t>(nodes)};
                if (!add_nodes(frame, nodes)) return false;
                continue;
            }
            if (!enter(path, *next->container)) return false;
        }
        return true;
    }

    bool enter(std::vector<Frame>& path, const Frame& frame)
    {
        if (path.size() >= m_depth_limit) return false;
        if (frame.nodes > m_node_limit) {
            m_over_nodes = true;
            return false;
        }
        m_state[frame.object].mark = State::OnPath;
        path.push_back(frame);
        return true;
    }

    // Every ancestor's count includes its descendants', so one container past the limit already
    // makes the whole list too large.
    bool add_nodes(Frame& frame, std::uint64_t nodes)
    {
        frame.nodes = saturating_add(frame.nodes, nodes);
        if (frame.nodes > m_node_limit) m_over_nodes = true;
        return !m_over_nodes;
    }

    std::string_view m_bytes;
    std::size_t m_depth_limit;
    std::uint64_t m_node_limit;
    std::size_t m_trailer = 0;
    std::size_t m_table = 0; // where the offset table starts and the objects end
    std::size_t m_offset_size = 0;
    std::size_t m_ref_size = 0;
    std::uint64_t m_count = 0;
    std::uint64_t m_top = 0;
    std::vector<State> m_state;
    std::uint64_t m_nodes = 0;
    bool m_over_nodes = false;
    std::vector<std::uint64_t> m_nul_texts; // indexes of texts holding a NUL
};

// A list that is within, as its reader hands it to libplist, or nothing, with whether it was
// refused for its nodes.
struct Checked {
    std::optional<CheckedPlist> plist;
    bool over_nodes = false;
};

Checked check(std::string_view bytes, const PlistLimits& limits)
{
    if (bytes.starts_with("bplist00")) {
        BinaryLimits binary(bytes, limits);
        if (!binary.within()) return {std::nullopt, binary.over_nodes()};
        std::optional<std::string> copy;
        if (binary.has_nul_texts()) copy = binary.with_texts_whole();
        return {CheckedPlist(bytes, binary.nodes(), std::move(copy)), false};
    }
    XmlDepth xml(bytes, limits.depth, limits.nodes);
    if (!xml.within()) return {std::nullopt, xml.over_nodes()};
    return {CheckedPlist(bytes, xml.nodes(), std::nullopt), false};
}

} // namespace

// libplist unescapes a text part by part, a part ending where a tag, comment or CDATA section
// begins, and moves the rest of the part (its terminating NUL included) down once for every entity,
// from just past the entity's ";". Each "&" is charged the bytes from it to the next "<": never less
// than that move, and more for an "&" that is no entity (it fails at once or stays) or lies where
// nothing is unescaped (a comment, CDATA, a tag).
std::uint64_t xml_entity_moves(std::string_view text)
{
    std::uint64_t moves = 0;
    std::size_t next_tag = 0;
    for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
        if (next_tag <= at) {
            next_tag = text.find('<', at);
            if (next_tag == std::string_view::npos) next_tag = text.size();
        }
        moves = saturating_add(moves, next_tag - at);
    }
    return moves;
}

std::uint64_t plist_node_allowance(std::uint64_t input_bytes)
{
    const std::uint64_t room = (plist_node_limit - plist_nodes_base) / plist_nodes_per_byte;
    if (input_bytes >= room) return plist_node_limit;
    return plist_nodes_base + input_bytes * plist_nodes_per_byte;
}

bool plist_within_limits(std::string_view bytes, const PlistLimits& limits)
{
    return check(bytes, limits).plist.has_value();
}

std::optional<CheckedPlist> plist_checked(std::string_view bytes, const PlistLimits& limits)
{
    return std::move(check(bytes, limits).plist);
}

std::optional<CheckedPlist> plist_checked(std::string_view bytes, PlistBudget& budget)
{
    Checked checked = check(bytes, PlistLimits{plist_depth_limit, budget.m_left});
    if (!checked.plist) {
        if (checked.over_nodes) {
            budget.m_left = 0;
            budget.m_spent = true;
        }
        return std::nullopt;
    }
    budget.m_left -= checked.plist->nodes();
    return std::move(checked.plist);
}

std::optional<CheckedPlist> plist_checked_alone(std::string_view bytes)
{
    PlistBudget budget(plist_node_allowance(bytes.size()));
    return plist_checked(bytes, budget);
}

bool plist_within_allowance(std::string_view bytes)
{
    return plist_checked_alone(bytes).has_value();
}

} // namespace quindal
