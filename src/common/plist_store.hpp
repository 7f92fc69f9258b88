#pragma once
// How a read property list is kept, and how the binary and XML readers build it. Only the plist
// readers include this.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/plist.hpp"

namespace quindal::plist::detail {

inline constexpr std::uint8_t has_nul = 1;   // a text holding a NUL
inline constexpr std::uint8_t too_wide = 2;  // an integer past 64 signed bits

// 16 bytes a value: a list of n bytes makes fewer than n values, so the values of any list stay
// within a small multiple of its size.
struct Node {
    Kind kind;
    std::uint8_t flags = 0;
    // Text and data: their bytes; array: its elements; dictionary: its entries.
    std::uint32_t size = 0;
    // Text and data: where their bytes start in the pool. Array: where its elements start in the
    // links; dictionary: where its keys start, its values following them and then its entries in
    // key order. Integer, boolean, UID: the value; real and date: the double's bits.
    std::uint64_t at = 0;
};

struct Store {
    std::vector<Node> nodes;
    std::vector<std::uint32_t> links;
    std::string pool;
    std::uint32_t root = 0;

    std::string_view bytes_of(const Node& node) const { return std::string_view(pool).substr(node.at, node.size); }
};

// Builds a store; the readers add values bottom up, a container after everything in it.
class Builder {
public:
    // Room for what a list of `input_bytes` bytes is expected to make, so that growing the store
    // does not copy it again and again.
    void reserve(std::size_t input_bytes, std::size_t nodes);
    std::uint32_t add_text(std::string_view bytes);
    // A dictionary key: a text, which may be the node of an equal key added before.
    std::uint32_t add_key(std::string_view bytes) { return add_text(bytes); }
    // A text whose bytes the caller appends to pool() right after this call; finish_text() then
    // sets its length.
    std::uint32_t start_text();
    void finish_text(std::uint32_t node);
    std::uint32_t add_data(std::string_view bytes);
    std::uint32_t start_data() { return start_text_of(Kind::Data); }
    void finish_data(std::uint32_t node) { finish_text(node); }
    std::uint32_t add_integer(std::int64_t value, bool fits);
    std::uint32_t add_real(Kind kind, double value);
    std::uint32_t add_boolean(bool value);
    std::uint32_t add_uid(std::uint64_t value);
    std::uint32_t add_array(std::span<const std::uint32_t> elements);
    // `keys` must be texts.
    std::uint32_t add_dict(std::span<const std::uint32_t> keys, std::span<const std::uint32_t> values);

    std::string& pool() { return m_store->pool; }
    const Node& node(std::uint32_t index) const { return m_store->nodes[index]; }

    // Orders every dictionary's keys and refuses one that repeats a key.
    std::expected<Document, Fault> finish(std::uint32_t root);

private:
    std::uint32_t start_text_of(Kind kind);
    std::uint32_t add(Node node);

    std::unique_ptr<Store> m_store = std::make_unique<Store>();
    std::vector<std::uint32_t> m_dicts;
};

} // namespace quindal::plist::detail
