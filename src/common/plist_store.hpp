#pragma once
// How a read property list is kept, and how the binary and XML readers build it. Only the plist
// readers include this.
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/plist.hpp"

namespace quindal::plist::detail {

inline constexpr std::uint8_t has_nul = 1;   // a text holding a NUL
inline constexpr std::uint8_t too_wide = 2;  // an integer past 64 signed bits
inline constexpr std::uint8_t in_list = 4;   // text or data whose bytes are the list's own, not the pool's

// 16 bytes a value: a list of n bytes makes fewer than n values, so the values of any list stay
// within a small multiple of its size.
struct Node {
    Kind kind;
    std::uint8_t flags = 0;
    // Arrays and dictionaries: how many of them lie on this one's deepest path down, itself
    // included, so that a shared container's depth is known wherever it is met again. It fills
    // what would be padding.
    std::uint16_t height = 0;
    // Text and data: their bytes; array: its elements; dictionary: its entries.
    std::uint32_t size = 0;
    // Text and data: where their bytes start in the pool. Array: where its elements start in the
    // links; dictionary: where its keys start, its values following them and then its entries in
    // key order. Integer, boolean, UID: the value; real and date: the double's bits.
    std::uint64_t at = 0;
};
static_assert(sizeof(Node) == 16);

struct Store {
    std::vector<Node> nodes;
    // Node indices and a dictionary's entries in key order, each `link_width` bytes: as few as the
    // largest one needs, so that a list of one-byte references, which can name no more than 256
    // values, costs a byte a reference rather than four.
    std::vector<unsigned char> links;
    std::size_t link_width = 4;
    std::string pool;
    // The bytes of a list read in place, which its data and texts may be left in.
    std::string_view list;
    std::uint32_t root = 0;

    std::string_view bytes_of(const Node& node) const
    {
        return ((node.flags & in_list) != 0 ? list : std::string_view(pool)).substr(node.at, node.size);
    }
    std::uint32_t link(std::uint64_t at) const
    {
        const unsigned char* place = links.data() + at * link_width;
        switch (link_width) {
        case 1:
            return *place;
        case 2: {
            std::uint16_t value;
            std::memcpy(&value, place, 2);
            return value;
        }
        default: {
            std::uint32_t value;
            std::memcpy(&value, place, 4);
            return value;
        }
        }
    }
    void set_link(std::uint64_t at, std::uint32_t value)
    {
        unsigned char* place = links.data() + at * link_width;
        switch (link_width) {
        case 1:
            *place = static_cast<unsigned char>(value);
            break;
        case 2: {
            const auto narrow = static_cast<std::uint16_t>(value);
            std::memcpy(place, &narrow, 2);
            break;
        }
        default:
            std::memcpy(place, &value, 4);
        }
    }
};

// Builds a store; the readers add values bottom up, a container after everything in it.
class Builder {
public:
    // Room for what a list of `input_bytes` bytes is expected to make, so that growing the store
    // does not copy it again and again. Room only: pages never written are never resident.
    void reserve(std::size_t input_bytes, std::size_t nodes, std::size_t links);
    void reserve(std::size_t input_bytes, std::size_t nodes) { reserve(input_bytes, nodes, nodes); }
    // Before any container: no link will exceed `largest` (a node index, or an entry of a
    // dictionary), so links take only the bytes it needs. Four bytes a link otherwise.
    void limit_links(std::uint64_t largest);
    std::uint32_t add_text(std::string_view bytes);
    // A dictionary key: a text, the node of an equal key added shortly before when there is one.
    std::uint32_t add_key(std::string_view bytes);
    // A text whose bytes the caller appends to pool() right after this call; finish_text() then
    // sets its length.
    std::uint32_t start_text();
    void finish_text(std::uint32_t node);
    std::uint32_t add_data(std::string_view bytes);
    // Texts and data may then be left in `list`, which outlives the document: add_in_list() makes
    // one of bytes inside it.
    void read_in_place(std::string_view list) { m_store->list = list; }
    bool in_place() const { return m_store->list.data() != nullptr; }
    std::uint32_t add_in_list(Kind kind, std::string_view bytes);
    std::uint32_t start_data() { return start_text_of(Kind::Data); }
    void finish_data(std::uint32_t node) { finish_text(node); }
    std::uint32_t add_integer(std::int64_t value, bool fits);
    std::uint32_t add_real(Kind kind, double value);
    std::uint32_t add_boolean(bool value);
    std::uint32_t add_uid(std::uint64_t value);
    std::uint32_t add_array(std::span<const std::uint32_t> elements);
    // `keys` must be texts.
    std::uint32_t add_dict(std::span<const std::uint32_t> keys, std::span<const std::uint32_t> values);

    // A container whose size is known before its children are read: open_array or open_dict gives
    // where its links start, set_link() puts each child straight into its place, and close_array
    // or close_dict then makes its value. The children need no gathering elsewhere first.
    std::uint64_t open_array(std::uint32_t size) { return open_links(size); }
    std::uint64_t open_dict(std::uint32_t size) { return open_links(3 * std::uint64_t{size}); }
    void set_link(std::uint64_t at, std::uint32_t node) { m_store->set_link(at, node); }
    std::uint32_t link(std::uint64_t at) const { return m_store->link(at); }
    std::uint32_t close_array(std::uint64_t at, std::uint32_t size, std::uint16_t height = 0);
    // Keys at `at`, values after them.
    std::uint32_t close_dict(std::uint64_t at, std::uint32_t size, std::uint16_t height = 0);

    std::string& pool() { return m_store->pool; }
    const Node& node(std::uint32_t index) const { return m_store->nodes[index]; }
    std::size_t node_count() const { return m_store->nodes.size(); }

    // Orders every dictionary's keys and refuses one that repeats a key.
    std::expected<Document, Fault> finish(std::uint32_t root);

private:
    std::uint32_t start_text_of(Kind kind);
    // Empties the table of recent keys, sized for about `keys` of them.
    void clear_recent_keys(std::uint64_t keys);
    std::uint32_t add(Node node);
    std::uint64_t open_links(std::uint64_t count);
    void put_links(std::uint64_t at, std::span<const std::uint32_t> nodes);

    std::unique_ptr<Store> m_store = std::make_unique<Store>();
    std::vector<std::uint32_t> m_dicts;
    std::vector<std::uint32_t> m_recent_keys; // see add_key
    std::size_t m_input_bytes = 0;
};

} // namespace quindal::plist::detail
