#include "devices/apps_child_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/plist.hpp"

namespace quindal {
// Named apart: the unity build puts this file's helpers beside other files' own.
namespace child_writer {
namespace {

using device_library::PlistObject;
using device_library::PlistType;

// The fewest bytes of 1, 2, 3, 4 or 8 that hold `value`, as libplist picks reference and offset
// widths.
std::uint8_t table_width(std::uint64_t value)
{
    if (value < (1ull << 8)) return 1;
    if (value < (1ull << 16)) return 2;
    if (value < (1ull << 24)) return 3;
    if (value < (1ull << 32)) return 4;
    return 8;
}

void put_big_endian(std::string& out, std::uint64_t value, unsigned width)
{
    for (unsigned shift = width * 8; shift > 0; shift -= 8) out.push_back(static_cast<char>((value >> (shift - 8)) & 0xFF));
}

std::uint64_t big_endian_at(std::string_view bytes, std::size_t at, unsigned width)
{
    std::uint64_t value = 0;
    for (std::size_t i = at; i < at + width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

// An integer object of 1, 2, 4 or 8 bytes; the 8-byte form is read back as signed.
void put_integer(std::string& out, std::uint64_t value)
{
    unsigned log2 = value < (1ull << 8) ? 0 : value < (1ull << 16) ? 1 : value < (1ull << 32) ? 2 : 3;
    out.push_back(static_cast<char>(0x10 | log2));
    put_big_endian(out, value, 1u << log2);
}

// A marker with its count in the low nibble, or 0xF and the count as an integer object after it.
void put_marker(std::string& out, unsigned kind, std::uint64_t count)
{
    out.push_back(static_cast<char>(kind << 4 | (count < 15 ? count : 0x0F)));
    if (count >= 15) put_integer(out, count);
}

void put_double(std::string& out, unsigned kind, double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    out.push_back(static_cast<char>(kind << 4 | 3));
    put_big_endian(out, bits, 8);
}

// The code point of the UTF-8 sequence at the start of `text` and its length, or U+FFFD and 1 for
// a byte that starts none (overlong forms, surrogates and values past U+10FFFF included).
std::pair<char32_t, std::size_t> next_code_point(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (lead < 0x80) return {lead, 1};
    if (length == 0 || text.size() < length) return {0xFFFD, 1};
    char32_t point = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {0xFFFD, 1};
        point = point << 6 | (byte(i) & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {0xFFFD, 1};
    return {point, length};
}

// The key texts written so far and their objects. A phone's app list repeats a few dozen keys in
// every app (millions of entries for 5,000 apps with their store metadata); one object for each
// repetition would be read, and ranked, again by the parent. Open addressing over a table kept at
// most half full, every look-up bounded to a few slots: a key set crafted to collide loses only the
// sharing, the key is then written once more.
class SharedKeys {
public:
    static constexpr std::uint64_t none = UINT64_MAX;

    SharedKeys() : m_slots(1024) {}

    // The object written for `text` before, or `none`.
    std::uint64_t find(std::string_view text, std::uint64_t hash) const
    {
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t probe = 0; probe < max_probes; ++probe) {
            const Slot& slot = m_slots[(hash + probe) & mask];
            if (slot.object == none) return none;
            if (slot.hash == hash && text_of(slot) == text) return slot.object;
        }
        return none;
    }

    void remember(std::string_view text, std::uint64_t hash, std::uint64_t object)
    {
        if ((m_used + 1) * 2 > m_slots.size()) grow();
        Slot slot{hash, object, m_texts.size(), text.size()};
        m_texts.append(text);
        place(slot);
    }

    static std::uint64_t hash_of(std::string_view text)
    {
        // FNV-1a; its spread only decides how much is shared, never how long a look-up takes.
        std::uint64_t hash = 0xcbf29ce484222325ull;
        for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        return hash ^ (hash >> 29);
    }

private:
    static constexpr std::size_t max_probes = 8;

    struct Slot {
        std::uint64_t hash = 0;
        std::uint64_t object = none;
        std::size_t text_at = 0;
        std::size_t length = 0;
    };

    std::string_view text_of(const Slot& slot) const
    {
        return std::string_view(m_texts).substr(slot.text_at, slot.length);
    }

    // Into the first free slot of its run, else over the slot it hashes to: the newer key is
    // the likelier to come again.
    void place(const Slot& slot)
    {
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t probe = 0; probe < max_probes; ++probe) {
            Slot& at = m_slots[(slot.hash + probe) & mask];
            if (at.object == none) {
                at = slot;
                ++m_used;
                return;
            }
        }
        m_slots[slot.hash & mask] = slot;
    }

    void grow()
    {
        std::vector<Slot> old(m_slots.size() * 2);
        old.swap(m_slots);
        m_used = 0;
        for (const Slot& slot : old)
            if (slot.object != none) place(slot);
    }

    std::vector<Slot> m_slots; // a power of two
    std::size_t m_used = 0;
    std::string m_texts; // every remembered key's bytes, end to end
};

class Writer {
public:
    Writer(const PlistTreeApi& api, std::size_t cap) : m_api(api), m_cap(cap) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer()
    {
        if (m_probe != nullptr) m_api.free(m_probe);
    }

    std::optional<std::string> write(PlistObject* root)
    {
        auto count = count_objects(root);
        if (!count) return std::nullopt;
        m_ref_width = table_width(*count);
        m_offsets.reserve(*count);
        // About what an app list takes an object; growing a buffer of tens of megabytes by copies
        // would cost more than the writing.
        m_out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count * 16, m_cap)) + 64);
        m_out = "bplist00";
        // Shared keys make fewer objects than counted; more would mean the tree changed.
        if (!write_objects(root) || m_offsets.size() > *count) return std::nullopt;

        const std::uint64_t table = m_out.size();
        const std::uint8_t offset_width = table_width(table);
        if (table + m_offsets.size() * offset_width + 32 > m_cap) return std::nullopt;
        for (std::uint64_t offset : m_offsets) put_big_endian(m_out, offset, offset_width);
        m_out.append(6, '\0');
        m_out.push_back(static_cast<char>(offset_width));
        m_out.push_back(static_cast<char>(m_ref_width));
        put_big_endian(m_out, m_offsets.size(), 8);
        put_big_endian(m_out, m_offsets.size() - 1, 8); // the root is written last
        put_big_endian(m_out, table, 8);
        return std::move(m_out);
    }

private:
    struct Frame {
        PlistObject* node;
        void* iter; // libplist's iterator over the node's children
        bool dict;
        std::size_t first_ref; // where the node's children's references start in m_refs
    };

    // Owns the open containers' iterators, whatever way the walk ends.
    struct Path {
        std::vector<Frame> frames;
        ~Path()
        {
            for (const Frame& frame : frames) std::free(frame.iter);
        }
    };

    static bool is_container(PlistType type) { return type == PlistType::Array || type == PlistType::Dict; }

    // The next child of the top container (a dictionary's value, its key counted with it), or
    // nothing past the last.
    PlistObject* next_child(const Frame& frame, char** key)
    {
        PlistObject* child = nullptr;
        if (frame.dict)
            m_api.dict_next_item(frame.node, frame.iter, key, &child);
        else
            m_api.array_next_item(frame.node, frame.iter, &child);
        return child;
    }

    bool open(Path& path, PlistObject* node, PlistType type)
    {
        if (path.frames.size() >= plist::depth_limit) return false;
        const bool dict = type == PlistType::Dict;
        void* iter = nullptr;
        (dict ? m_api.dict_new_iter : m_api.array_new_iter)(node, &iter);
        if (iter == nullptr) return false;
        path.frames.push_back(Frame{node, iter, dict, m_refs.size()});
        return true;
    }

    void close(Path& path)
    {
        std::free(path.frames.back().iter);
        path.frames.pop_back();
    }

    // The most objects the tree makes, one a node and one a key; nothing past the depth limit.
    // This first walk reads no value, so a tree that is too deep costs no writing.
    std::optional<std::uint64_t> count_objects(PlistObject* root)
    {
        std::uint64_t count = 1;
        const PlistType root_type = m_api.node_type(root);
        if (!is_container(root_type)) return count;
        Path path;
        if (!open(path, root, root_type)) return std::nullopt;
        while (!path.frames.empty()) {
            const bool dict = path.frames.back().dict;
            PlistObject* child = next_child(path.frames.back(), nullptr);
            if (child == nullptr) {
                close(path);
                continue;
            }
            count += dict ? 2 : 1;
            const PlistType type = m_api.node_type(child);
            if (is_container(type) && !open(path, child, type)) return std::nullopt;
        }
        return count;
    }

    // Children before their container, so a container's references are known when it is written.
    bool write_objects(PlistObject* root)
    {
        const PlistType root_type = m_api.node_type(root);
        if (!is_container(root_type)) return write_leaf(root, root_type);
        Path path;
        if (!open(path, root, root_type)) return false;
        while (!path.frames.empty()) {
            const Frame& frame = path.frames.back();
            char* key = nullptr;
            PlistObject* child = next_child(frame, frame.dict ? &key : nullptr);
            if (frame.dict && child != nullptr) {
                const bool written = key != nullptr && write_key(key);
                std::free(key);
                if (!written) return false;
            }
            if (child == nullptr) {
                if (!write_container(frame)) return false;
                close(path);
                continue;
            }
            const PlistType type = m_api.node_type(child);
            if (is_container(type)) {
                if (!open(path, child, type)) return false;
            } else if (!write_leaf(child, type)) {
                return false;
            }
        }
        return true;
    }

    // Numbers the object about to be written; false once the bytes pass the cap.
    bool start_object()
    {
        if (m_out.size() > m_cap) return false;
        m_offsets.push_back(m_out.size());
        return true;
    }

    // A leaf or key about to be written, as the next child of the open container.
    bool begin_object()
    {
        m_refs.push_back(m_offsets.size());
        return start_object();
    }

    bool write_container(const Frame& frame)
    {
        const std::uint64_t own = m_offsets.size();
        if (!start_object()) return false;
        const auto first = m_refs.begin() + static_cast<std::ptrdiff_t>(frame.first_ref);
        const std::size_t refs = m_refs.size() - frame.first_ref;
        if (frame.dict) {
            // Entries were recorded key, value, key, value; the format wants the keys first.
            put_marker(m_out, 0xD, refs / 2);
            for (std::size_t i = 0; i < refs; i += 2) put_big_endian(m_out, first[i], m_ref_width);
            for (std::size_t i = 1; i < refs; i += 2) put_big_endian(m_out, first[i], m_ref_width);
        } else {
            put_marker(m_out, 0xA, refs);
            for (std::size_t i = 0; i < refs; ++i) put_big_endian(m_out, first[i], m_ref_width);
        }
        // The container now stands where its children were, a child of the one it is in.
        m_refs.resize(frame.first_ref);
        m_refs.push_back(own);
        return true;
    }

    // libplist 2.2 has no length-aware accessor for a key: plist_dict_next_item hands out its
    // text up to the first NUL, after asserting that there is none (a key holding a NUL ends the
    // child, and the parent asks the fallback tool).
    bool write_key(const char* key)
    {
        const std::string_view text(key);
        const std::uint64_t hash = SharedKeys::hash_of(text);
        if (const std::uint64_t shared = m_keys.find(text, hash); shared != SharedKeys::none) {
            m_refs.push_back(shared);
            return true;
        }
        const std::uint64_t own = m_offsets.size();
        if (!begin_object()) return false;
        put_text(text);
        m_keys.remember(text, hash, own);
        return true;
    }

    bool write_leaf(PlistObject* node, PlistType type)
    {
        if (!begin_object()) return false;
        switch (type) {
        case PlistType::Boolean: {
            std::uint8_t value = 0;
            m_api.bool_val(node, &value);
            m_out.push_back(value ? '\x09' : '\x08');
            return true;
        }
        case PlistType::Uint: {
            std::uint64_t value = 0;
            m_api.uint_val(node, &value);
            if (is_sixteen_bytes_wide(node, value)) {
                put_sixteen_byte(value);
            } else {
                put_integer(m_out, value);
            }
            return true;
        }
        case PlistType::Real: {
            double value = 0;
            m_api.real_val(node, &value);
            put_double(m_out, 0x2, value);
            return true;
        }
        case PlistType::Date: {
            auto bits = exact_date(node);
            if (!bits) return false;
            m_out.push_back('\x33');
            put_big_endian(m_out, *bits, 8);
            return true;
        }
        case PlistType::String: {
            std::uint64_t length = 0;
            const char* text = m_api.string_ptr(node, &length);
            if (text == nullptr) return false;
            // libplist's own copy of a text (plist_copy, as libimobiledevice hands the answer over)
            // ends at the first NUL however long the node says it is, so nothing past it is read.
            const std::size_t kept = ::strnlen(text, length);
            put_text(std::string_view(text, kept < length ? kept + 1 : kept));
            return true;
        }
        case PlistType::Data: {
            std::uint64_t length = 0;
            const char* bytes = m_api.data_ptr(node, &length);
            if (bytes == nullptr && length != 0) return false;
            put_marker(m_out, 0x4, length);
            if (length > m_cap) return false;
            m_out.append(bytes, length);
            return true;
        }
        case PlistType::Uid: {
            std::uint64_t value = 0;
            m_api.uid_val(node, &value);
            const unsigned width = value < (1ull << 8) ? 1 : value < (1ull << 16) ? 2 : value < (1ull << 32) ? 4 : 8;
            m_out.push_back(static_cast<char>(0x80 | (width - 1)));
            put_big_endian(m_out, value, width);
            return true;
        }
        default:
            return false;
        }
    }

    // libplist keeps the last 64 bits of an integer and marks one read from 16 bytes as 16 bytes
    // wide (one past 2^63 - 1 read from XML too), which only a comparison shows in 2.2: its
    // plist_new_uint marks nothing. A value below 2^63 is compared in every version (no
    // plist_new_uint marks one of those); one above is read by its sign where the library tells it.
    // One probe serves every integer: plist_set_uint_val marks it as plist_new_uint would.
    bool is_sixteen_bytes_wide(PlistObject* node, std::uint64_t value)
    {
        if (value >> 63 != 0 && m_api.is_negative != nullptr) return m_api.is_negative(node) == 0;
        if (m_probe == nullptr) m_probe = m_api.new_uint(value);
        if (m_probe == nullptr) return false;
        m_api.set_uint(m_probe, value);
        return m_api.compare(node, m_probe) == 0;
    }

    // The tree lost the first 8 bytes. Above a last half with its top bit set they are written as
    // zeros, the unsigned 64-bit value libplist's own writers mean by it; above any other, as 1, so
    // the value reads as the one past 64 bits it was and never as its last 8 bytes alone.
    void put_sixteen_byte(std::uint64_t value)
    {
        m_out.push_back('\x14');
        put_big_endian(m_out, value >> 63 != 0 ? 0 : 1, 8);
        put_big_endian(m_out, value, 8);
    }

    // The date's double, bit for bit, from libplist's own binary form of the lone node: its
    // plist_get_date_val gives 32-bit seconds (every date before 1933 or after 2069 comes out as
    // 1932-12-13) and microseconds cut towards zero (the sign of a date in the last second before
    // 2001 is lost).
    std::optional<std::uint64_t> exact_date(PlistObject* node)
    {
        char* raw = nullptr;
        std::uint32_t length = 0;
        m_api.to_bin(node, &raw, &length);
        if (raw == nullptr) return std::nullopt;
        const std::string_view bytes(raw, length);
        std::optional<std::uint64_t> bits;
        // Header, the one object, its offset, and the 32-byte trailer naming the offset's width
        // and where the table starts.
        if (bytes.size() >= 8 + 9 + 1 + 32 && bytes.starts_with("bplist00")) {
            const std::size_t trailer = bytes.size() - 32;
            const unsigned width = static_cast<unsigned char>(bytes[trailer + 6]);
            const std::uint64_t table = big_endian_at(bytes, trailer + 24, 8);
            std::uint64_t offset = 0;
            if (width >= 1 && width <= 8 && table + width <= trailer) offset = big_endian_at(bytes, table, width);
            if (offset >= 8 && offset + 9 <= table && bytes[offset] == '\x33') bits = big_endian_at(bytes, offset + 1, 8);
        }
        m_api.to_bin_free(raw);
        return bits;
    }

    void put_text(std::string_view text)
    {
        bool ascii = true;
        for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii) {
            put_marker(m_out, 0x5, text.size());
            m_out.append(text);
            return;
        }
        m_units.clear();
        while (!text.empty()) {
            auto [point, length] = next_code_point(text);
            text.remove_prefix(length);
            if (point >= 0x10000) {
                m_units.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
                m_units.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
            } else {
                m_units.push_back(static_cast<char16_t>(point));
            }
        }
        put_marker(m_out, 0x6, m_units.size());
        for (char16_t unit : m_units) put_big_endian(m_out, unit, 2);
    }

    const PlistTreeApi& m_api;
    const std::size_t m_cap;
    std::uint8_t m_ref_width = 1;
    std::string m_out;
    std::vector<std::uint64_t> m_offsets; // every object's offset, by object number
    std::vector<std::uint64_t> m_refs;    // the open containers' children written so far
    std::u16string m_units;
    SharedKeys m_keys;
    PlistObject* m_probe = nullptr; // the integer is_sixteen_bytes_wide compares with, owned
};

} // namespace
} // namespace child_writer

std::optional<std::string> binary_plist_of_tree(const PlistTreeApi& api, device_library::PlistObject* root,
                                                std::size_t cap)
{
    if (root == nullptr) return std::nullopt;
    return child_writer::Writer(api, cap).write(root);
}

} // namespace quindal
