#include <algorithm>
#include <array>
#include <bitset>
#include <cstdlib>
#include <memory>
#include <random>
#include <type_traits>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "common/base64.hpp"
#include "common/plist_depth.hpp"
#include "devices/apps.hpp"
#include "install/install_flow.hpp"
#include "support/plist_builder.hpp"

namespace quindal {
namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

Plist parse_binary(std::string_view bytes)
{
    plist_t node = nullptr;
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
    return Plist(node);
}

void put_big_endian(std::string& out, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<char>(i < 8 ? (value >> (8 * i)) & 0xFF : 0));
}

std::uint64_t utf16_units(std::string_view utf8)
{
    std::uint64_t units = 0;
    for (char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// The nodes of the tree libplist returned, a text or data counted as the guard counts one: a node,
// and one more for every 64 bytes it held in the bytes parsed. libplist hands every text back as
// UTF-8: one of plain ASCII without a NUL was ASCII there, any other UTF-16 (RandomList writes them
// so, and the guard has a text holding a NUL rewritten as UTF-16). Keys are texts short enough to
// be a node each, rewritten or not.
std::uint64_t tree_nodes(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_ARRAY: {
        std::uint64_t nodes = 1;
        for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i)
            nodes += tree_nodes(plist_array_get_item(node, i));
        return nodes;
    }
    case PLIST_DICT: {
        std::uint64_t nodes = 1;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        for (;;) {
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, nullptr, &value);
            if (value == nullptr) break;
            nodes += 1 + tree_nodes(value);
        }
        std::free(iter);
        return nodes;
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* start = plist_get_string_ptr(node, &length);
        const std::string_view text(start, length);
        const bool ascii = std::all_of(text.begin(), text.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte != 0 && byte < 0x80;
        });
        return 1 + (ascii ? length : 2 * utf16_units(text)) / 64;
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        plist_get_data_ptr(node, &length);
        return 1 + length / 64;
    }
    default:
        return 1;
    }
}

// A binary list laid out at random from a seed, as libplist 2.2 reads one: every length written in
// its short form or after a 0x10..0x1F integer of 2^0..2^15 bytes (the bytes before the last 8
// random, as libplist skips them), references and offsets 1 to 16 bytes wide, objects shared by
// many references and placed in any order, texts ASCII (some holding a NUL) and UTF-16, data,
// integers of every width libplist takes, reals, dates, UIDs, booleans, arrays, sets and
// dictionaries. What the tree may grow to is kept small, so that libplist builds it quickly.
class RandomList {
public:
    explicit RandomList(std::uint64_t seed) : m_random(seed) {}

    std::string make()
    {
        static constexpr std::size_t ref_sizes[] = {1, 2, 3, 4, 8, 9, 16};
        m_ref_size = ref_sizes[below(std::size(ref_sizes))];
        const std::size_t count = 20 + below(120);
        while (m_objects.size() + 1 < count) add_object();
        add_container(0xA, 40, 10000);
        return lay_out();
    }

    std::bitset<16> length_widths; // log2 of each width a length was written in after its marker
    std::size_t nul_texts = 0;
    std::size_t wide_refs = 0;

private:
    std::uint64_t below(std::uint64_t bound)
    {
        return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(m_random);
    }
    bool chance(unsigned percent) { return below(100) < percent; }

    // An integer `width` bytes wide holding `value` in its last 8, anything before them.
    void put_integer(std::string& out, std::uint64_t value, std::size_t width)
    {
        for (std::size_t i = 8; i < width; ++i) out.push_back(static_cast<char>(below(256)));
        put_big_endian(out, value, std::min<std::size_t>(width, 8));
    }

    void put_length(std::string& out, unsigned type, std::uint64_t length)
    {
        if (length < 15 && chance(50)) {
            out.push_back(static_cast<char>(type << 4 | length));
            return;
        }
        unsigned smallest = length <= UINT8_MAX ? 0 : length <= UINT16_MAX ? 1 : 2;
        const unsigned log2 = chance(70) ? smallest : smallest + static_cast<unsigned>(below(16 - smallest));
        length_widths.set(log2);
        out.push_back(static_cast<char>(type << 4 | 0x0F));
        out.push_back(static_cast<char>(0x10 | log2));
        put_integer(out, length, std::size_t{1} << log2);
    }

    // Mostly short, as real texts are.
    std::uint64_t text_length(std::uint64_t most)
    {
        return chance(75) ? below(std::min<std::uint64_t>(most, 40) + 1) : below(most + 1);
    }

    // An ASCII text, or a UTF-16 one holding at least one unit past ASCII or a NUL.
    std::string text_object(std::uint64_t most, bool& short_enough)
    {
        std::string out;
        if (chance(50)) {
            std::string text;
            for (std::uint64_t i = text_length(most); i > 0; --i) text.push_back(static_cast<char>(0x20 + below(0x5F)));
            if (!text.empty() && chance(20)) {
                text[below(text.size())] = '\0';
                ++nul_texts;
            }
            put_length(out, 0x5, text.size());
            out += text;
            short_enough = text.size() < 31;
            return out;
        }
        std::vector<std::uint16_t> units;
        for (std::uint64_t i = 1 + text_length(most); i > 0; --i) {
            switch (below(5)) {
            case 0: units.push_back(static_cast<std::uint16_t>(0x20 + below(0x5F))); break;
            case 1: units.push_back(static_cast<std::uint16_t>(0x400 + below(0x100))); break;
            case 2: units.push_back(static_cast<std::uint16_t>(0x4E00 + below(0x5000))); break;
            case 3: units.push_back(0); break;
            default:
                units.push_back(static_cast<std::uint16_t>(0xD800 + below(0x400)));
                units.push_back(static_cast<std::uint16_t>(0xDC00 + below(0x400)));
            }
        }
        if (std::all_of(units.begin(), units.end(), [](std::uint16_t u) { return u >= 0x20 && u < 0x80; }))
            units.front() = 0x44F;
        put_length(out, 0x6, units.size());
        for (auto unit : units) put_big_endian(out, unit, 2);
        short_enough = units.size() < 31;
        return out;
    }

    std::uint64_t key()
    {
        if (!m_keys.empty() && chance(60)) return m_keys[below(m_keys.size())];
        bool short_enough = false;
        std::string text;
        while (!short_enough) text = text_object(30, short_enough);
        return push(std::move(text), 1);
    }

    std::uint64_t push(std::string object, std::uint64_t nodes)
    {
        m_objects.push_back(std::move(object));
        m_nodes.push_back(nodes);
        return m_objects.size() - 1;
    }

    void add_object()
    {
        std::string out;
        switch (below(9)) {
        case 0: {
            bool short_enough = false;
            out = text_object(3000, short_enough);
            const std::uint64_t index = push(std::move(out), 1);
            if (short_enough) m_keys.push_back(index);
            return;
        }
        case 1: {
            const std::uint64_t length = text_length(3000);
            put_length(out, 0x4, length);
            for (std::uint64_t i = 0; i < length; ++i) out.push_back(static_cast<char>(below(256)));
            break;
        }
        case 2: {
            const unsigned log2 = static_cast<unsigned>(below(5));
            out.push_back(static_cast<char>(0x10 | log2));
            for (std::size_t i = 0; i < (std::size_t{1} << log2); ++i) out.push_back(static_cast<char>(below(256)));
            break;
        }
        case 3:
            out.push_back(chance(50) ? 0x22 : 0x23);
            out.append(out.back() == 0x22 ? 4 : 8, '\x40');
            break;
        case 4:
            out.push_back(0x33);
            out.append(8, '\x41');
            break;
        case 5: {
            const std::size_t width = 1 + below(16);
            out.push_back(static_cast<char>(0x80 | (width - 1)));
            put_integer(out, below(std::size_t{1} << std::min<std::size_t>(8 * width, 32)), width);
            break;
        }
        case 6:
            out.push_back(chance(50) ? 0x08 : 0x09);
            break;
        default:
            add_container(std::array<unsigned, 3>{0xA, 0xC, 0xD}[below(3)], chance(15) ? 20 : 6, 3000);
            return;
        }
        push(std::move(out), 1);
    }

    // A container of up to `most` entries over earlier objects, making at most `budget` nodes.
    void add_container(unsigned type, std::uint64_t most, std::uint64_t budget)
    {
        std::vector<std::uint64_t> keys;
        std::vector<std::uint64_t> values;
        std::uint64_t nodes = 1;
        for (std::uint64_t i = below(most + 1); i > 0 && !m_objects.empty(); --i) {
            const std::uint64_t value = below(m_objects.size());
            const std::uint64_t entry = m_nodes[value] + (type == 0xD ? 1 : 0);
            if (nodes + entry > budget) continue;
            if (type == 0xD) keys.push_back(key());
            values.push_back(value);
            nodes += entry;
        }
        std::string out;
        put_length(out, type, values.size());
        for (auto ref : keys) put_ref(out, ref);
        for (auto ref : values) put_ref(out, ref);
        push(std::move(out), nodes);
    }

    void put_ref(std::string& out, std::uint64_t ref)
    {
        if (m_ref_size > 8) ++wide_refs;
        put_integer(out, ref, m_ref_size);
    }

    std::string lay_out()
    {
        std::vector<std::size_t> order(m_objects.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), m_random);
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets(m_objects.size());
        for (std::size_t index : order) {
            offsets[index] = out.size();
            out += m_objects[index];
        }
        const std::uint64_t table = out.size();
        std::size_t needed = 1;
        while ((table >> (8 * needed)) != 0) ++needed;
        static constexpr std::size_t wider[] = {0, 1, 4, 8, 12};
        const std::size_t offset_size = std::max(needed, wider[below(std::size(wider))]);
        for (auto offset : offsets) put_integer(out, offset, offset_size);
        out.append(6, '\0');
        out.push_back(static_cast<char>(offset_size));
        out.push_back(static_cast<char>(m_ref_size));
        put_big_endian(out, m_objects.size(), 8);
        put_big_endian(out, m_objects.size() - 1, 8);
        put_big_endian(out, table, 8);
        return out;
    }

    std::mt19937_64 m_random;
    std::size_t m_ref_size = 1;
    std::vector<std::string> m_objects;
    std::vector<std::uint64_t> m_nodes; // what libplist makes of each, to keep the tree small
    std::vector<std::uint64_t> m_keys;  // texts short enough to be keys
};

TEST(PlistWalk, counts_the_nodes_of_the_tree_libplist_returns_for_random_lists)
{
    // Guards against the guard reading a length, offset or reference otherwise than libplist 2.2,
    // so that it counts a long text or data as one node, or refuses what libplist reads.
    std::bitset<16> length_widths;
    std::size_t nul_texts = 0;
    std::size_t wide_refs = 0;
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        RandomList list(seed);
        const std::string bytes = list.make();
        length_widths |= list.length_widths;
        nul_texts += list.nul_texts;
        wide_refs += list.wide_refs;
        auto checked = plist_checked(bytes);
        ASSERT_TRUE(checked) << "seed " << seed;
        Plist tree = parse_binary(checked->bytes());
        ASSERT_TRUE(tree) << "seed " << seed;
        EXPECT_EQ(checked->nodes(), tree_nodes(tree.get())) << "seed " << seed;
    }
    // The run covered what it is meant to.
    EXPECT_TRUE(length_widths.all()) << length_widths;
    EXPECT_GT(nul_texts, 0u);
    EXPECT_GT(wide_refs, 0u);
}

// One array holding the objects after it, 4-byte references, for lists of a few objects.
std::string array_of(std::initializer_list<std::string> objects)
{
    std::vector<std::string> all{std::string(1, static_cast<char>(0xA0 | objects.size()))};
    for (std::uint32_t i = 1; i <= objects.size(); ++i) put_big_endian(all.front(), i, 4);
    all.insert(all.end(), objects);
    return test::binary_plist_of_objects(all);
}

TEST(PlistWalk, refuses_what_libplist_refuses)
{
    const std::string eight(8, '\x01');
    // Its first 8 bytes read 0, its last 8 bytes 5.
    const std::string wide_past_the_objects =
        array_of({std::string("\x5F\x14", 2) + std::string(15, '\0') + "\x05" + "abcd"});
    const struct {
        std::string bytes;
        const char* why;
    } cases[] = {
        {array_of({std::string(1, '\0')}), "a null"},
        {array_of({"\x0F"}), "a fill byte"},
        {array_of({"\xB0"}), "an ordered set, which libplist 2.2 does not know"},
        {array_of({"\x70"}), "an unknown type"},
        {array_of({"\x60"}), "an empty UTF-16 text"},
        {array_of({"\x15" + eight + eight + eight + eight}), "an integer of 32 bytes"},
        {array_of({"\x21\x01\x02"}), "a real of 2 bytes"},
        {array_of({"\x32\x01\x02\x03\x04"}), "a date of 4 bytes"},
        {array_of({std::string("\x84\x01\0\0\0\0", 6)}), "a UID past 2^32 - 1"},
        {array_of({"\x13\x01\x02"}), "an integer running into the offset table"},
        {array_of({"\x5F\x50\x05" "abcde"}), "a length that is no integer"},
        {wide_past_the_objects, "a length in a wide field, read from its last 8 bytes, past the objects"},
        {array_of({"\x5F\x15" + eight}), "a length field running into the offset table"},
        {test::binary_plist_of_objects({std::string("\xD1\0\0\0\x01\0\0\0\x01", 9), "\x10\x01"}),
         "a dictionary key that is no text"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(plist_checked(c.bytes)) << c.why;
        EXPECT_FALSE(parse_binary(c.bytes)) << "libplist reads " << c.why;
    }
}

// 20 arrays, each referring twice to the next, the last twice to 4,096 bytes of data whose length
// is written as a 16-byte integer: 4,418 bytes, of which libplist makes 2^20 copies of the data.
std::string shared_data_with_wide_length()
{
    std::vector<std::string> objects;
    for (std::uint32_t level = 0; level < 20; ++level) {
        std::string array = "\xA2";
        put_big_endian(array, level + 1, 4);
        put_big_endian(array, level + 1, 4);
        objects.push_back(array);
    }
    std::string data("\x4F\x14", 2);
    put_big_endian(data, 4096, 16);
    objects.push_back(data + std::string(4096, 'd'));
    return test::binary_plist_of_objects(objects);
}

TEST(PlistWalk, readers_refuse_a_shared_data_whose_length_is_written_wide)
{
    // Guards against a length written in a field wider than 8 bytes counting as one node, so that
    // a few kilobytes made libplist copy gigabytes.
    const std::string expanding = shared_data_with_wide_length();
    ASSERT_EQ(expanding.size(), 4418u);
    ASSERT_FALSE(plist_within_limits(expanding));

    auto installed = install::parse_installed_entries(expanding, "com.example.demo");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(),
              CommandError::make("invalid_response", "Не удалось проверить наличие приложения на iPhone."));

    // In one app's metadata inside an XML app list of a hundred apps: the list and the metadata
    // parsed from it share one allowance, which that blob alone would spend, so the list is refused.
    std::string body;
    for (int i = 0; i < 100; ++i) {
        const std::string id = "com.example.app" + std::to_string(100 + i);
        body += "<key>" + id + "</key><dict><key>CFBundleIdentifier</key><string>" + id +
                "</string><key>iTunesMetadata</key><data>" +
                base64_encode(i == 50 ? expanding : test::binary_plist_of(json::Json{{"itemId", 1000 + i}})) +
                "</data></dict>";
    }
    auto apps = parse_app_list("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
                               "</dict></plist>");
    ASSERT_FALSE(apps);
    EXPECT_EQ(apps.error(), CommandError::make("invalid_response", "Не удалось разобрать список приложений."));
}

} // namespace
} // namespace quindal
