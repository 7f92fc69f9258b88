#include "common/plist.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <numeric>

#include "common/plist_store.hpp"

namespace quindal::plist {
namespace detail {

namespace {

// Keys repeat: an app list names the same few keys millions of times. A small table keeps, per
// hash of a key's text, the two key nodes whose texts last fell there; a key finding an equal text
// shares that node, and any other takes the place of the older of the two. A miss only makes a
// node of its own, so no set of keys can make a look-up cost more than hashing the key and two
// comparisons (there are no chains to flood), and whatever the table misses finish() still ranks
// correctly by sorting. Two places a hash keep two keys falling together from pushing each other
// out at every dictionary.
constexpr std::size_t recent_key_sets = 4096;
constexpr std::uint32_t no_key = UINT32_MAX;

// The node of an equal text in the table, or nothing, with `node` then put in the older place.
std::optional<std::uint32_t> recent_key(std::vector<std::uint32_t>& table, const Store& store, std::string_view text,
                                        std::uint32_t node)
{
    const std::size_t sets = table.size() / 2; // a power of two
    std::uint32_t* set = &table[2 * (std::hash<std::string_view>{}(text) & (sets - 1))];
    for (int way = 0; way < 2; ++way) {
        if (set[way] == no_key || store.bytes_of(store.nodes[set[way]]) != text) continue;
        const std::uint32_t found = set[way];
        set[way] = set[0];
        set[0] = found;
        return found;
    }
    set[1] = set[0];
    set[0] = node;
    return std::nullopt;
}

} // namespace

void Builder::reserve(std::size_t input_bytes, std::size_t nodes, std::size_t links)
{
    m_input_bytes = input_bytes;
    m_dicts.reserve(std::min<std::size_t>(nodes, 16));
    // A list read in place copies only what it must convert.
    if (!in_place()) m_store->pool.reserve(input_bytes);
    m_store->nodes.reserve(nodes);
    m_store->links.reserve(links * m_store->link_width);
}

void Builder::limit_links(std::uint64_t largest)
{
    m_store->link_width = largest <= UINT8_MAX ? 1 : largest <= UINT16_MAX ? 2 : 4;
}

std::uint32_t Builder::add(Node node)
{
    m_store->nodes.push_back(node);
    return static_cast<std::uint32_t>(m_store->nodes.size() - 1);
}

std::uint32_t Builder::start_text_of(Kind kind)
{
    return add(Node{kind, 0, 0, 0, m_store->pool.size()});
}

std::uint32_t Builder::start_text()
{
    return start_text_of(Kind::Text);
}

void Builder::finish_text(std::uint32_t index)
{
    Node& node = m_store->nodes[index];
    node.size = static_cast<std::uint32_t>(m_store->pool.size() - node.at);
    if (node.kind == Kind::Text && m_store->bytes_of(node).find('\0') != std::string_view::npos) node.flags |= has_nul;
}

std::uint32_t Builder::add_text(std::string_view bytes)
{
    const std::uint32_t index = start_text();
    m_store->pool.append(bytes);
    finish_text(index);
    return index;
}

void Builder::clear_recent_keys(std::uint64_t keys)
{
    // A small document's few keys need no more than a small table, which many small documents
    // then do not each clear.
    m_recent_keys.assign(2 * std::clamp<std::uint64_t>(std::bit_ceil(keys), 16, recent_key_sets), no_key);
}

std::uint32_t Builder::add_key(std::string_view bytes)
{
    const auto next = static_cast<std::uint32_t>(m_store->nodes.size());
    // A key takes a dozen bytes of XML at least.
    if (m_recent_keys.empty()) clear_recent_keys(m_input_bytes / 16 + 1);
    if (auto found = recent_key(m_recent_keys, *m_store, bytes, next)) return *found;
    return add_text(bytes);
}

std::uint32_t Builder::add_data(std::string_view bytes)
{
    const std::uint32_t index = start_data();
    m_store->pool.append(bytes);
    finish_data(index);
    return index;
}

std::uint32_t Builder::add_in_list(Kind kind, std::string_view bytes)
{
    Node node{kind, in_list, 0, static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint64_t>(bytes.data() - m_store->list.data())};
    if (kind == Kind::Text && bytes.find('\0') != std::string_view::npos) node.flags |= has_nul;
    return add(node);
}

std::uint32_t Builder::add_integer(std::int64_t value, bool fits)
{
    return add(Node{Kind::Integer, fits ? std::uint8_t{0} : too_wide, 0, 0, static_cast<std::uint64_t>(value)});
}

std::uint32_t Builder::add_real(Kind kind, double value)
{
    return add(Node{kind, 0, 0, 0, std::bit_cast<std::uint64_t>(value)});
}

std::uint32_t Builder::add_boolean(bool value)
{
    return add(Node{Kind::Boolean, 0, 0, 0, value ? 1u : 0u});
}

std::uint32_t Builder::add_uid(std::uint64_t value)
{
    return add(Node{Kind::Uid, 0, 0, 0, value});
}

std::uint64_t Builder::open_links(std::uint64_t count)
{
    auto& links = m_store->links;
    const std::uint64_t at = links.size() / m_store->link_width;
    links.resize(links.size() + count * m_store->link_width);
    return at;
}

std::uint32_t Builder::close_array(std::uint64_t at, std::uint32_t size, std::uint16_t height)
{
    return add(Node{Kind::Array, 0, height, size, at});
}

std::uint32_t Builder::close_dict(std::uint64_t at, std::uint32_t size, std::uint16_t height)
{
    const std::uint32_t index = add(Node{Kind::Dict, 0, height, size, at});
    if (size > 1) m_dicts.push_back(index);
    return index;
}

void Builder::put_links(std::uint64_t at, std::span<const std::uint32_t> nodes)
{
    if (m_store->link_width == sizeof(std::uint32_t)) {
        if (!nodes.empty()) std::memcpy(m_store->links.data() + at * sizeof(std::uint32_t), nodes.data(), nodes.size_bytes());
        return;
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) set_link(at + i, nodes[i]);
}

std::uint32_t Builder::add_array(std::span<const std::uint32_t> elements)
{
    const auto size = static_cast<std::uint32_t>(elements.size());
    const std::uint64_t at = open_array(size);
    put_links(at, elements);
    return close_array(at, size);
}

std::uint32_t Builder::add_dict(std::span<const std::uint32_t> keys, std::span<const std::uint32_t> values)
{
    const auto size = static_cast<std::uint32_t>(keys.size());
    const std::uint64_t at = open_dict(size);
    put_links(at, keys);
    put_links(at + size, values);
    return close_dict(at, size);
}

std::expected<Document, Fault> Builder::finish(std::uint32_t root)
{
    Store& store = *m_store;
    store.root = root;
    if (!m_dicts.empty()) {
        // Every key text ranked once for the whole document, so that each dictionary then sorts
        // small integers. Key nodes are first matched to an earlier node of the same text through
        // the table of recent keys, so that a list naming a few keys millions of times, each its
        // own node, sorts those few texts only.
        constexpr std::uint32_t unranked = UINT32_MAX;
        // A key matched to an earlier node of its text holds that node's index, marked, until the
        // texts are ranked; stores of 2^31 values and more rank every key node by its text.
        constexpr std::uint32_t alias = 1u << 31;
        const bool can_alias = store.nodes.size() < alias;
        std::vector<std::uint32_t> rank(store.nodes.size(), unranked);
        // The tables below sized to the keys the document holds.
        std::uint64_t all_keys = 0;
        std::uint32_t largest = 0;
        for (std::uint32_t dict : m_dicts) {
            all_keys += store.nodes[dict].size;
            largest = std::max(largest, store.nodes[dict].size);
        }
        std::vector<std::uint32_t> keys;
        keys.reserve(std::min<std::uint64_t>({all_keys, store.nodes.size(), 1u << 16}));
        clear_recent_keys(all_keys);
        for (std::uint32_t dict : m_dicts) {
            const Node& node = store.nodes[dict];
            for (std::uint32_t i = 0; i < node.size; ++i) {
                const std::uint32_t key = store.link(node.at + i);
                if (rank[key] != unranked) continue;
                auto earlier = can_alias ? recent_key(m_recent_keys, store, store.bytes_of(store.nodes[key]), key)
                                         : std::nullopt;
                if (earlier) {
                    rank[key] = alias | *earlier;
                } else {
                    rank[key] = 0;
                    keys.push_back(key);
                }
            }
        }
        std::vector<std::uint32_t>().swap(m_recent_keys);
        std::sort(keys.begin(), keys.end(), [&](std::uint32_t a, std::uint32_t b) {
            return store.bytes_of(store.nodes[a]) < store.bytes_of(store.nodes[b]);
        });
        std::uint32_t next = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i > 0 && store.bytes_of(store.nodes[keys[i]]) != store.bytes_of(store.nodes[keys[i - 1]])) ++next;
            rank[keys[i]] = next;
        }
        std::vector<std::uint32_t>().swap(keys);
        // The node an alias names was ranked itself, never marked.
        if (can_alias)
            for (std::uint32_t& value : rank)
                if (value != unranked && (value & alias) != 0) value = rank[value & ~alias];
        // Each dictionary's entries by their keys' ranks, sorted here and then written to their
        // place in the links.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> entries; // rank, entry
        entries.reserve(largest);
        for (std::uint32_t dict : m_dicts) {
            const Node& node = store.nodes[dict];
            entries.clear();
            for (std::uint32_t i = 0; i < node.size; ++i) entries.emplace_back(rank[store.link(node.at + i)], i);
            std::sort(entries.begin(), entries.end());
            for (std::uint32_t i = 0; i < node.size; ++i) {
                if (i > 0 && entries[i].first == entries[i - 1].first) return std::unexpected(Fault::RepeatedKey);
                store.set_link(node.at + 2 * std::uint64_t{node.size} + i, entries[i].second);
            }
        }
    }
    return Document(std::move(m_store));
}

} // namespace detail

using detail::Node;

namespace {

const Node* node_of(const detail::Store* store, std::uint32_t index)
{
    return store == nullptr ? nullptr : &store->nodes[index];
}

} // namespace

std::optional<Kind> Value::kind() const
{
    if (m_store == nullptr) return std::nullopt;
    return m_store->nodes[m_index].kind;
}

std::optional<std::string_view> Value::text() const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Text || (node->flags & detail::has_nul) != 0) return std::nullopt;
    return m_store->bytes_of(*node);
}

std::optional<std::string_view> Value::text_bytes() const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Text) return std::nullopt;
    return m_store->bytes_of(*node);
}

std::optional<std::string_view> Value::data() const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Data) return std::nullopt;
    return m_store->bytes_of(*node);
}

std::optional<std::int64_t> Value::integer() const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Integer || (node->flags & detail::too_wide) != 0) return std::nullopt;
    return static_cast<std::int64_t>(node->at);
}

std::optional<bool> Value::boolean() const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Boolean) return std::nullopt;
    return node->at != 0;
}

std::optional<double> Value::real() const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Real) return std::nullopt;
    return std::bit_cast<double>(node->at);
}

std::optional<double> Value::date() const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Date) return std::nullopt;
    return std::bit_cast<double>(node->at);
}

std::optional<std::uint64_t> Value::uid() const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Uid) return std::nullopt;
    return node->at;
}

std::size_t Value::size() const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || (node->kind != Kind::Array && node->kind != Kind::Dict)) return 0;
    return node->size;
}

Value Value::element(std::size_t index) const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Array || index >= node->size) return {};
    return Value(m_store, m_store->link(node->at + index));
}

Value Value::operator[](std::string_view key) const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Dict || node->size == 0) return {};
    auto key_text = [&](std::uint32_t entry) { return m_store->bytes_of(m_store->nodes[m_store->link(node->at + entry)]); };
    if (node->size == 1) return key_text(0) == key ? value_at(0) : Value{};
    // Binary search over the entries in key order.
    const std::uint64_t order = node->at + 2 * std::uint64_t{node->size};
    std::uint32_t low = 0;
    std::uint32_t high = node->size;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (key_text(m_store->link(order + middle)) < key)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == node->size) return {};
    const std::uint32_t entry = m_store->link(order + low);
    if (key_text(entry) != key) return {};
    return value_at(entry);
}

std::optional<std::string_view> Value::key_at(std::size_t index) const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Dict || index >= node->size) return std::nullopt;
    return Value(m_store, m_store->link(node->at + index)).text();
}

Value Value::value_at(std::size_t index) const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Dict || index >= node->size) return {};
    return Value(m_store, m_store->link(node->at + node->size + index));
}

Document::Document(std::unique_ptr<const detail::Store> store) : m_store(std::move(store)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Value Document::root() const
{
    return Value(m_store.get(), m_store->root);
}

std::expected<Document, Fault> read(std::string_view bytes)
{
    if (is_binary(bytes)) return read_binary(bytes);
    return read_xml(bytes);
}

bool is_binary(std::string_view bytes)
{
    return bytes.starts_with("bplist00");
}

std::optional<std::string> text_of(const Value& value)
{
    auto text = value.text();
    if (!text) return std::nullopt;
    return std::string(*text);
}

} // namespace quindal::plist
