#include "common/plist_depth.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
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

std::uint64_t big_endian(std::string_view bytes, std::size_t at, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Walks the object table from the top object, depth first with an explicit stack, never deeper than
// the depth limit. Every offset and reference is checked against the object area; a container met
// again on the path it is on is a cycle and refused; one met again elsewhere (shared) is walked
// once, but counts its nodes at every reference, since libplist copies it for each.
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
        m_area_end = m_bytes.size() - trailer_size;
        const std::size_t trailer = m_area_end;
        m_offset_size = static_cast<unsigned char>(m_bytes[trailer + 6]);
        m_ref_size = static_cast<unsigned char>(m_bytes[trailer + 7]);
        const std::uint64_t count = big_endian(m_bytes, trailer + 8, 8);
        const std::uint64_t top = big_endian(m_bytes, trailer + 16, 8);
        m_table = big_endian(m_bytes, trailer + 24, 8);
        if (m_offset_size < 1 || m_offset_size > 8 || m_ref_size < 1 || m_ref_size > 8) return false;
        if (count == 0 || top >= count || m_table < 8 || m_table > m_area_end) return false;
        if (count > (m_area_end - m_table) / m_offset_size) return false;
        m_count = count;
        m_state.assign(static_cast<std::size_t>(count), State{});
        return walk(top);
    }

    // After a walk that was within: the nodes of the whole list.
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
        const std::uint64_t offset = big_endian(m_bytes, static_cast<std::size_t>(m_table + index * m_offset_size),
                                                m_offset_size);
        if (offset < 8 || offset >= m_area_end) return std::nullopt;
        return static_cast<std::size_t>(offset);
    }

    // The element count of the object whose marker is at `offset`, and where its body starts: the
    // low half of the marker, or the integer after it when that half is 0xF.
    std::optional<std::pair<std::uint64_t, std::size_t>> length_at(std::size_t offset) const
    {
        std::uint64_t size = static_cast<unsigned char>(m_bytes[offset]) & 0x0F;
        std::size_t body = offset + 1;
        if (size == 0x0F) {
            if (body >= m_area_end) return std::nullopt;
            const auto size_marker = static_cast<unsigned char>(m_bytes[body]);
            if ((size_marker >> 4) != 0x1 || (size_marker & 0x0F) > 3) return std::nullopt;
            const std::size_t width = std::size_t{1} << (size_marker & 0x0F);
            if (width > m_area_end - body - 1) return std::nullopt;
            size = big_endian(m_bytes, body + 1, width);
            body += 1 + width;
        }
        return std::pair{size, body};
    }

    // A leaf counts one node, and one more for every 64 bytes of text or data libplist copies with
    // it: a long text shared by many references costs by its length, not only its node.
    std::uint64_t leaf_nodes(std::size_t offset) const
    {
        const unsigned type = static_cast<unsigned char>(m_bytes[offset]) >> 4;
        // 0x4 data and 0x5 ASCII text count bytes, 0x6 UTF-16 text two-byte units.
        if (type < 0x4 || type > 0x6) return 1;
        auto length = length_at(offset);
        if (!length) return 1; // libplist refuses it
        const std::uint64_t room = m_area_end - std::min(length->second, m_area_end);
        std::uint64_t bytes = std::min(length->first, room);
        if (type == 0x6) bytes = std::min(bytes * 2, room);
        return 1 + bytes / 64;
    }

    std::optional<Object> object(std::uint64_t index) const
    {
        auto offset = object_offset(index);
        if (!offset) return std::nullopt;
        const unsigned type = static_cast<unsigned char>(m_bytes[*offset]) >> 4;
        // 0xA array, 0xB ordered set, 0xC set: a list of references; 0xD dictionary: keys, then values.
        if (type < 0xA || type > 0xD) return Object{std::nullopt, leaf_nodes(*offset)};
        auto length = length_at(*offset);
        if (!length) return std::nullopt;
        const auto [size, refs] = *length;
        const std::uint64_t per_entry = type == 0xD ? 2 : 1;
        if (refs > m_area_end || size > (m_area_end - refs) / m_ref_size / per_entry) return std::nullopt;
        return Object{Frame{index, refs, size * per_entry}, 0};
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
            const std::uint64_t child = big_endian(m_bytes, frame.refs, m_ref_size);
            frame.refs += m_ref_size;
            --frame.left;
            if (child >= m_count) return false;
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
    std::size_t m_area_end = 0;
    std::size_t m_offset_size = 0;
    std::size_t m_ref_size = 0;
    std::uint64_t m_table = 0;
    std::uint64_t m_count = 0;
    std::vector<State> m_state;
    std::uint64_t m_nodes = 0;
    bool m_over_nodes = false;
};

// The count of a list that is within, or nothing, with whether it was refused for its nodes.
struct Counted {
    std::optional<std::uint64_t> nodes;
    bool over_nodes = false;
};

Counted count_within(std::string_view bytes, const PlistLimits& limits)
{
    if (bytes.starts_with("bplist00")) {
        BinaryLimits binary(bytes, limits);
        if (binary.within()) return {binary.nodes(), false};
        return {std::nullopt, binary.over_nodes()};
    }
    XmlDepth xml(bytes, limits.depth, limits.nodes);
    if (xml.within()) return {xml.nodes(), false};
    return {std::nullopt, xml.over_nodes()};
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
    return count_within(bytes, limits).nodes.has_value();
}

bool plist_within_budget(std::string_view bytes, PlistBudget& budget)
{
    const Counted counted = count_within(bytes, PlistLimits{plist_depth_limit, budget.m_left});
    if (!counted.nodes) {
        if (counted.over_nodes) {
            budget.m_left = 0;
            budget.m_spent = true;
        }
        return false;
    }
    budget.m_left -= *counted.nodes;
    return true;
}

bool plist_within_allowance(std::string_view bytes)
{
    PlistBudget budget(plist_node_allowance(bytes.size()));
    return plist_within_budget(bytes, budget);
}

} // namespace quindal
