#include "common/plist.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "common/plist_store.hpp"

namespace quindal::plist {
namespace detail {

void Builder::reserve(std::size_t input_bytes, std::size_t nodes)
{
    m_store->pool.reserve(input_bytes);
    m_store->nodes.reserve(nodes);
    m_store->links.reserve(nodes);
}

std::uint32_t Builder::add(Node node)
{
    m_store->nodes.push_back(node);
    return static_cast<std::uint32_t>(m_store->nodes.size() - 1);
}

std::uint32_t Builder::start_text_of(Kind kind)
{
    return add(Node{kind, 0, 0, m_store->pool.size()});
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

std::uint32_t Builder::add_data(std::string_view bytes)
{
    const std::uint32_t index = start_data();
    m_store->pool.append(bytes);
    finish_data(index);
    return index;
}

std::uint32_t Builder::add_integer(std::int64_t value, bool fits)
{
    return add(Node{Kind::Integer, fits ? std::uint8_t{0} : too_wide, 0, static_cast<std::uint64_t>(value)});
}

std::uint32_t Builder::add_real(Kind kind, double value)
{
    return add(Node{kind, 0, 0, std::bit_cast<std::uint64_t>(value)});
}

std::uint32_t Builder::add_boolean(bool value)
{
    return add(Node{Kind::Boolean, 0, 0, value ? 1u : 0u});
}

std::uint32_t Builder::add_uid(std::uint64_t value)
{
    return add(Node{Kind::Uid, 0, 0, value});
}

std::uint32_t Builder::add_array(std::span<const std::uint32_t> elements)
{
    auto& links = m_store->links;
    const std::uint64_t at = links.size();
    links.insert(links.end(), elements.begin(), elements.end());
    return add(Node{Kind::Array, 0, static_cast<std::uint32_t>(elements.size()), at});
}

std::uint32_t Builder::add_dict(std::span<const std::uint32_t> keys, std::span<const std::uint32_t> values)
{
    auto& links = m_store->links;
    const std::uint64_t at = links.size();
    links.insert(links.end(), keys.begin(), keys.end());
    links.insert(links.end(), values.begin(), values.end());
    // Room for the entries in key order, filled once every key is known.
    links.resize(links.size() + keys.size());
    const std::uint32_t index = add(Node{Kind::Dict, 0, static_cast<std::uint32_t>(keys.size()), at});
    if (keys.size() > 1) m_dicts.push_back(index);
    return index;
}

std::expected<Document, Fault> Builder::finish(std::uint32_t root)
{
    Store& store = *m_store;
    store.root = root;
    if (!m_dicts.empty()) {
        // Every key text ranked once for the whole document, so a key shared by many dictionaries
        // is compared by its bytes only here, and each dictionary then sorts small integers.
        constexpr std::uint32_t unranked = UINT32_MAX;
        std::vector<std::uint32_t> rank(store.nodes.size(), unranked);
        std::vector<std::uint32_t> keys;
        for (std::uint32_t dict : m_dicts) {
            const Node& node = store.nodes[dict];
            for (std::uint32_t i = 0; i < node.size; ++i) {
                const std::uint32_t key = store.links[node.at + i];
                if (rank[key] == unranked) {
                    rank[key] = 0;
                    keys.push_back(key);
                }
            }
        }
        std::sort(keys.begin(), keys.end(), [&](std::uint32_t a, std::uint32_t b) {
            return store.bytes_of(store.nodes[a]) < store.bytes_of(store.nodes[b]);
        });
        std::uint32_t next = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i > 0 && store.bytes_of(store.nodes[keys[i]]) != store.bytes_of(store.nodes[keys[i - 1]])) ++next;
            rank[keys[i]] = next;
        }
        for (std::uint32_t dict : m_dicts) {
            const Node& node = store.nodes[dict];
            const auto keys_at = store.links.begin() + static_cast<std::ptrdiff_t>(node.at);
            const auto order = keys_at + 2 * static_cast<std::ptrdiff_t>(node.size);
            std::iota(order, order + node.size, 0u);
            std::sort(order, order + node.size,
                      [&](std::uint32_t a, std::uint32_t b) { return rank[keys_at[a]] < rank[keys_at[b]]; });
            for (std::uint32_t i = 1; i < node.size; ++i)
                if (rank[keys_at[order[i]]] == rank[keys_at[order[i - 1]]]) return std::unexpected(Fault::RepeatedKey);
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
    return Value(m_store, m_store->links[node->at + index]);
}

Value Value::operator[](std::string_view key) const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Dict || node->size == 0) return {};
    const std::uint32_t* keys = m_store->links.data() + node->at;
    const std::uint32_t* order = keys + 2 * std::size_t{node->size};
    auto key_text = [&](std::uint32_t entry) { return m_store->bytes_of(m_store->nodes[keys[entry]]); };
    if (node->size == 1) return key_text(0) == key ? value_at(0) : Value{};
    const std::uint32_t* found = std::lower_bound(
        order, order + node->size, key, [&](std::uint32_t entry, std::string_view wanted) { return key_text(entry) < wanted; });
    if (found == order + node->size || key_text(*found) != key) return {};
    return value_at(*found);
}

std::optional<std::string_view> Value::key_at(std::size_t index) const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Dict || index >= node->size) return std::nullopt;
    return Value(m_store, m_store->links[node->at + index]).text();
}

Value Value::value_at(std::size_t index) const
{
    const Node* node = node_of(m_store, m_index);
    if (node == nullptr || node->kind != Kind::Dict || index >= node->size) return {};
    return Value(m_store, m_store->links[node->at + node->size + index]);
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
    if (bytes.starts_with("bplist00")) return read_binary(bytes);
    return read_xml(bytes);
}

std::optional<std::string> text_of(const Value& value)
{
    auto text = value.text();
    if (!text) return std::nullopt;
    return std::string(*text);
}

} // namespace quindal::plist
