// The program's own property-list reader against libplist 2.2, the reader it replaces: every list
// libplist reads is read with the same values, except where the reader refuses on purpose (a
// repeated key, nesting past the limit, an offset into the header) or keeps more (a text holding
// a NUL, an integer past 64 signed bits).
#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <set>
#include <type_traits>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "common/plist.hpp"
#include "common/text.hpp"
#include "plist_shown.hpp"
#include "support/plist_builder.hpp"

namespace quindal {
namespace {

using plist::Fault;
using plist::Kind;
using namespace std::string_literals;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// What libplist 2.2 makes of the bytes, as the program handed them to it: binary after the magic,
// XML otherwise.
Plist libplist_read(std::string_view bytes)
{
    plist_t node = nullptr;
    if (bytes.starts_with("bplist00"))
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
    else
        plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
    return Plist(node);
}

// What the comparison met that only one side can say.
struct Tally {
    std::size_t values = 0;
    std::size_t nul_texts = 0;
    std::size_t nul_keys = 0;
    std::size_t wide_integers = 0; // past 64 signed bits: no value here, the last 8 bytes in libplist
};

std::string_view before_nul(std::string_view text)
{
    return text.substr(0, std::min(text.size(), text.find('\0')));
}

// Where libplist's tree and the reader's value first differ, or nothing when they agree.
std::optional<std::string> difference(plist_t theirs, const plist::Value& ours, const std::string& at, Tally& tally)
{
    ++tally.values;
    auto differs = [&](const std::string& what) { return std::optional<std::string>(what + " at " + at); };
    switch (plist_get_node_type(theirs)) {
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* start = plist_get_string_ptr(theirs, &length);
        const std::string_view text(start, length);
        const auto bytes = ours.text_bytes();
        if (!bytes) return differs("not a text");
        if (bytes->find('\0') == std::string_view::npos) {
            if (*bytes != text || ours.text() != text) return differs("text");
        } else {
            // libplist cuts an ASCII text at the NUL (a UTF-16 one it keeps whole); here it is kept
            // whole and unusable.
            ++tally.nul_texts;
            if (ours.text() || before_nul(*bytes) != before_nul(text)) return differs("text holding a NUL");
        }
        return std::nullopt;
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* start = plist_get_data_ptr(theirs, &length);
        if (ours.data() != std::string_view(start, length)) return differs("data");
        return std::nullopt;
    }
    case PLIST_UINT: {
        std::uint64_t value = 0;
        plist_get_uint_val(theirs, &value);
        if (!ours.is(Kind::Integer)) return differs("not an integer");
        if (const auto mine = ours.integer()) {
            if (static_cast<std::uint64_t>(*mine) != value) return differs("integer");
        } else {
            ++tally.wide_integers;
        }
        return std::nullopt;
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(theirs, &value);
        const auto mine = ours.real();
        if (!mine || !(*mine == value || (std::isnan(*mine) && std::isnan(value)))) return differs("real");
        return std::nullopt;
    }
    case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(theirs, &value);
        if (ours.boolean() != (value != 0)) return differs("boolean");
        return std::nullopt;
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t micro = 0;
        plist_get_date_val(theirs, &seconds, &micro);
        const auto mine = ours.date();
        if (!mine || std::fabs(*mine - (seconds + micro / 1e6)) > 1e-3) return differs("date");
        return std::nullopt;
    }
    case PLIST_UID: {
        std::uint64_t value = 0;
        plist_get_uid_val(theirs, &value);
        if (ours.uid() != value) return differs("UID");
        return std::nullopt;
    }
    case PLIST_ARRAY: {
        const std::uint32_t size = plist_array_get_size(theirs);
        if (!ours.is(Kind::Array) || ours.size() != size) return differs("array");
        for (std::uint32_t i = 0; i < size; ++i)
            if (auto found = difference(plist_array_get_item(theirs, i), ours.element(i), at + "/" + std::to_string(i), tally))
                return found;
        return std::nullopt;
    }
    case PLIST_DICT: {
        if (!ours.is(Kind::Dict) || ours.size() != plist_dict_get_size(theirs)) return differs("dictionary");
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(theirs, &iter);
        std::optional<std::string> found;
        for (std::size_t i = 0; !found; ++i) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(theirs, iter, &key, &value);
            if (value == nullptr) break;
            const std::unique_ptr<char, decltype(&std::free)> owned(key, &std::free);
            const auto mine = ours.key_at(i);
            if (!mine)
                ++tally.nul_keys; // libplist hands the key back cut at its NUL
            else if (*mine != key)
                found = differs("key " + std::to_string(i));
            else if (!ours[*mine].same_as(ours.value_at(i)))
                found = differs("look-up of key " + std::string(key));
            if (!found) found = difference(value, ours.value_at(i), at + "/" + key, tally);
        }
        std::free(iter);
        return found;
    }
    default:
        return differs("a kind the reader does not make");
    }
}

// The first difference between libplist's reading of `bytes` and the reader's, or nothing; both
// must read it.
std::optional<std::string> compare_readings(std::string_view bytes, Tally& tally)
{
    Plist theirs = libplist_read(bytes);
    if (!theirs) return "libplist refuses it";
    auto ours = plist::read(bytes);
    if (!ours) return "the reader refuses it, fault " + std::to_string(static_cast<int>(ours.error()));
    if (auto differs = difference(theirs.get(), ours->root(), "", tally)) return differs;
    // Read again leaving its texts and data in its bytes: the same values.
    Tally again;
    auto in_place = plist::read_in_place(bytes);
    if (!in_place) return "the reader refuses it in place, fault " + std::to_string(static_cast<int>(in_place.error()));
    if (auto differs = difference(theirs.get(), in_place->root(), "", again)) return "in place: " + *differs;
    return std::nullopt;
}

void put_big_endian(std::string& out, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<char>(i < 8 ? (value >> (8 * i)) & 0xFF : 0));
}

// UTF-16 units of proper pairs as UTF-8.
std::string utf8_of(const std::vector<std::uint16_t>& units)
{
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        append_utf8(out, c);
    }
    return out;
}

// A binary list laid out at random from a seed, as libplist 2.2 reads one: every length written in
// its short form or after a 0x10..0x1F integer of 2^0..2^15 bytes (the bytes before the last 8
// random, as libplist skips them), references and offsets 1 to 16 bytes wide, objects shared by
// many references and placed in any order, texts ASCII (some holding a NUL) and UTF-16, data,
// integers of every width libplist takes, reals, dates, UIDs, booleans, arrays, sets and
// dictionaries. Key objects are reused across dictionaries; in one list in four a dictionary may
// name a key twice, which `repeats_key` then says of the objects reachable from the top. What
// libplist's copying tree may grow to is kept small, so that it builds it quickly.
class RandomList {
public:
    explicit RandomList(std::uint64_t seed) : m_random(seed) {}

    std::string make()
    {
        static constexpr std::size_t ref_sizes[] = {1, 2, 3, 4, 8, 9, 16};
        m_ref_size = ref_sizes[below(std::size(ref_sizes))];
        m_repeats_allowed = chance(25);
        const std::size_t count = 20 + below(120);
        while (m_objects.size() + 1 < count) add_object();
        add_container(0xA, 40, 10000);
        repeats_key = reachable_dict_repeats(m_objects.size() - 1);
        return lay_out();
    }

    bool repeats_key = false;
    std::bitset<16> length_widths; // log2 of each width a length was written in after its marker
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

    // An ASCII text, or a UTF-16 one holding at least one unit past ASCII or a NUL; `text` is what
    // it reads as.
    std::string text_object(std::uint64_t most, bool& short_enough, std::string& text)
    {
        std::string out;
        if (chance(50)) {
            text.clear();
            for (std::uint64_t i = text_length(most); i > 0; --i) text.push_back(static_cast<char>(0x20 + below(0x5F)));
            if (!text.empty() && chance(20)) text[below(text.size())] = '\0';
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
        text = utf8_of(units);
        // libplist asserts on a key holding a NUL it did not cut, as a UTF-16 one is.
        short_enough = units.size() < 31 && std::find(units.begin(), units.end(), 0) == units.end();
        return out;
    }

    std::uint64_t key()
    {
        if (!m_keys.empty() && chance(60)) return m_keys[below(m_keys.size())];
        bool short_enough = false;
        std::string object;
        std::string text;
        while (!short_enough) object = text_object(30, short_enough, text);
        const std::uint64_t index = push(std::move(object), 1);
        m_texts[index] = text;
        return index;
    }

    std::uint64_t push(std::string object, std::uint64_t nodes)
    {
        m_objects.push_back(std::move(object));
        m_nodes.push_back(nodes);
        m_refs.emplace_back();
        m_dict_keys.emplace_back();
        return m_objects.size() - 1;
    }

    void add_object()
    {
        std::string out;
        switch (below(9)) {
        case 0: {
            bool short_enough = false;
            std::string text;
            out = text_object(3000, short_enough, text);
            const std::uint64_t index = push(std::move(out), 1);
            m_texts[index] = text;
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
        std::set<std::string> names;
        std::uint64_t nodes = 1;
        for (std::uint64_t i = below(most + 1); i > 0 && !m_objects.empty(); --i) {
            const std::uint64_t value = below(m_objects.size());
            const std::uint64_t entry = m_nodes[value] + (type == 0xD ? 1 : 0);
            if (nodes + entry > budget) continue;
            if (type == 0xD) {
                const std::uint64_t name = key();
                if (!names.insert(m_texts[name]).second && !m_repeats_allowed) continue;
                keys.push_back(name);
            }
            values.push_back(value);
            nodes += entry;
        }
        std::string out;
        put_length(out, type, values.size());
        for (auto ref : keys) put_ref(out, ref);
        for (auto ref : values) put_ref(out, ref);
        const std::uint64_t index = push(std::move(out), nodes);
        m_refs[index] = values;
        for (auto ref : keys) m_dict_keys[index].push_back(m_texts[ref]);
        if (type == 0xD) m_refs[index].insert(m_refs[index].end(), keys.begin(), keys.end());
    }

    bool reachable_dict_repeats(std::uint64_t top) const
    {
        std::vector<bool> seen(m_objects.size());
        std::vector<std::uint64_t> todo{top};
        while (!todo.empty()) {
            const std::uint64_t object = todo.back();
            todo.pop_back();
            if (seen[object]) continue;
            seen[object] = true;
            const std::set<std::string> names(m_dict_keys[object].begin(), m_dict_keys[object].end());
            if (names.size() != m_dict_keys[object].size()) return true;
            todo.insert(todo.end(), m_refs[object].begin(), m_refs[object].end());
        }
        return false;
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
    bool m_repeats_allowed = false;
    std::vector<std::string> m_objects;
    std::vector<std::uint64_t> m_nodes;                 // what libplist makes of each, to keep the tree small
    std::vector<std::vector<std::uint64_t>> m_refs;     // of a container: what it refers to
    std::vector<std::vector<std::string>> m_dict_keys;  // of a dictionary: its keys' texts in order
    std::map<std::uint64_t, std::string> m_texts;       // of a text: what it reads as
    std::vector<std::uint64_t> m_keys;                  // texts short enough to be keys
};

TEST(PlistReader, reads_random_binary_lists_with_the_values_libplist_reads)
{
    // Guards against the reader taking a length, integer, offset or reference width, a shared
    // object or a text otherwise than libplist 2.2, the reader the program used before.
    std::bitset<16> length_widths;
    std::size_t wide_refs = 0;
    std::size_t compared = 0;
    std::size_t repeating = 0;
    Tally tally;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        RandomList list(seed);
        const std::string bytes = list.make();
        length_widths |= list.length_widths;
        wide_refs += list.wide_refs;
        if (list.repeats_key) {
            ++repeating;
            ASSERT_TRUE(libplist_read(bytes)) << "seed " << seed;
            for (auto reading : {plist::read, plist::read_in_place}) {
                auto ours = reading(bytes);
                ASSERT_FALSE(ours) << "seed " << seed << ": a dictionary repeating a key is read";
                EXPECT_EQ(ours.error(), Fault::RepeatedKey) << "seed " << seed;
            }
            continue;
        }
        ++compared;
        EXPECT_EQ(compare_readings(bytes, tally), std::nullopt) << "seed " << seed;
    }
    // The run covered what it is meant to.
    EXPECT_TRUE(length_widths.all()) << length_widths;
    EXPECT_GT(wide_refs, 0u);
    EXPECT_GT(compared, 250u);
    EXPECT_GT(repeating, 10u);
    EXPECT_GT(tally.nul_texts, 0u);
    EXPECT_GT(tally.nul_keys, 0u);
    EXPECT_GT(tally.wide_integers, 0u);
}

// Random trees built through libplist, written by its own writers.
class LibplistTree {
public:
    explicit LibplistTree(std::uint64_t seed) : m_random(seed) {}

    plist_t make(int depth = 0)
    {
        switch (below(depth > 4 ? 8 : 10)) {
        case 0:
        case 1:
            return plist_new_string(text().c_str());
        case 2: {
            std::string bytes;
            for (auto n = below(40); n > 0; --n) bytes.push_back(static_cast<char>(below(256)));
            return plist_new_data(bytes.data(), bytes.size());
        }
        case 3: {
            static constexpr std::int64_t edges[] = {0, 1, -1, 255, 256, 65535, 65536, INT32_MAX, -2147483648LL,
                                                     4294967296LL, INT64_MAX, INT64_MIN};
            std::int64_t value = 0;
            switch (below(4)) {
            case 0: value = edges[below(std::size(edges))]; break;
            case 1: value = -static_cast<std::int64_t>(below(100000)); break;
            case 2: value = static_cast<std::int64_t>(m_random() >> 1); break;
            default: value = static_cast<std::int64_t>(below(70000));
            }
            return plist_new_uint(static_cast<std::uint64_t>(value));
        }
        case 4:
            return plist_new_real(static_cast<double>(static_cast<std::int64_t>(below(200000)) - 100000) / 8.0);
        case 5:
            return plist_new_bool(chance(50));
        case 6:
            return plist_new_date(static_cast<std::int32_t>(below(1000000000)), 0);
        case 7:
            return plist_new_string("");
        case 8: {
            plist_t array = plist_new_array();
            for (auto n = below(6); n > 0; --n) plist_array_append_item(array, make(depth + 1));
            return array;
        }
        default: {
            plist_t dict = plist_new_dict();
            for (std::uint64_t i = below(6); i > 0; --i)
                plist_dict_set_item(dict, (text() + std::to_string(i)).c_str(), make(depth + 1));
            return dict;
        }
        }
    }

private:
    std::uint64_t below(std::uint64_t bound)
    {
        return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(m_random);
    }
    bool chance(unsigned percent) { return below(100) < percent; }

    // ASCII, the characters XML escapes, Cyrillic, CJK and a character past the BMP.
    std::string text()
    {
        static constexpr const char* pieces[] = {"a", "Z", " ", "&", "<", ">", "\"", "'", "&amp;", "Ж", "中",
                                                 "\xF0\x9F\x98\x80", "]]>", "\t", "\n"};
        std::string out;
        for (auto n = below(14); n > 0; --n) out += chance(50) ? std::string(1, static_cast<char>('a' + below(26)))
                                                              : pieces[below(std::size(pieces))];
        return out;
    }

    std::mt19937_64 m_random;
};

TEST(PlistReader, reads_what_libplist_writes_in_both_forms_as_libplist_reads_it)
{
    // Guards against the reader decoding an escape, a character past ASCII or the BMP, a negative
    // or wide integer, or a nested container otherwise than libplist does in its own lists.
    Tally tally;
    for (std::uint64_t seed = 1; seed <= 1500; ++seed) {
        LibplistTree tree(seed);
        Plist root(tree.make());
        for (bool binary : {false, true}) {
            char* out = nullptr;
            std::uint32_t length = 0;
            if (binary)
                plist_to_bin(root.get(), &out, &length);
            else
                plist_to_xml(root.get(), &out, &length);
            ASSERT_NE(out, nullptr) << "seed " << seed;
            const std::string bytes(out, length);
            std::free(out);
            EXPECT_EQ(compare_readings(bytes, tally), std::nullopt) << "seed " << seed << (binary ? " binary" : " XML");
        }
    }
    EXPECT_GT(tally.values, 5000u);
}

std::string xml(std::string_view body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + std::string(body) + "</plist>";
}

TEST(PlistReader, reads_the_xml_forms_libplist_takes_as_it_reads_them)
{
    const struct {
        std::string text;
        const char* why;
    } cases[] = {
        {xml("<string>be<!-- a &bogus; comment -->fore</string>"), "a comment inside a text"},
        {xml("<string>a &amp;<!--x--> &lt;b&gt;</string>"), "entities on both sides of a comment"},
        {xml("<string>x<![CDATA[<&amp;>]]>y</string>"), "CDATA kept as it stands"},
        {xml("<string><![CDATA[]]></string>"), "empty CDATA"},
        {xml("<string>&#65;&#x41;&#x1F600;&#1080;&#x800;</string>"), "numeric character references"},
        {xml("<string>&quot;&apos;&amp;&lt;&gt;</string>"), "the five named entities"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><true/></plist>",
         "a DOCTYPE"},
        {"<?xml version=\"1.0\"?><!-- before --><plist><string>v</string></plist>", "a comment before the top"},
        {"<plist><dict><key>a</key><integer>1</integer></dict></plist>", "no XML declaration"},
        {"<dict><key>a</key><string>b</string></dict>", "no <plist> around the value"},
        {xml("<dict a=\"1\" b='x'><key c=\"&gt;\">k</key><string d=\"e\">v</string></dict>"), "attributes on tags"},
        {xml("<dict ><key>k</key ><string>v</string\n></dict\t>"), "whitespace before closing tags"},
        {xml("<array><string/><true/><false/><data/><integer/><dict/><array/></array>"), "empty elements"},
        {xml("<array><integer>+5</integer><integer>-5</integer><integer>0x1F</integer><integer>-0x10</integer>"
             "<integer>017</integer><integer> 42 </integer><integer>9223372036854775807</integer>"
             "<integer>-9223372036854775808</integer><integer>12abc</integer><integer>abc</integer></array>"),
         "integers signed, hexadecimal, octal, spaced, and cut at what is no digit"},
        {xml("<array><data> SGVs\n\tbG8= </data><data>SG!!Vs*bG8=</data><data>SGVsbA</data>"
             "<data>QQ==QQ==</data></array>"),
         "data with whitespace, junk, a cut group and padding inside"},
        {xml("<array><real>1.5</real><real>-2e3</real><real>0</real><real>  7.25</real></array>"), "reals"},
        {xml("<array><date>2024-01-02T03:04:05Z</date><date>2001-01-01T00:00:00Z</date></array>"), "dates"},
        {xml("<dict><key>a&amp;b</key><string>1</string><key></key><string>2</string></dict>"),
         "an escaped key and an empty one"},
        {xml("<dict><key>Ж&#x1F600;</key><string>中</string></dict>"), "keys past ASCII"},
        {xml("<string>v</string>") + "<junk", "what follows the top value is not read"},
        {xml("<array><array><array/></array><dict><key>x</key><array><dict/></array></dict></array>"),
         "nested containers"},
        {xml("<array><key>x</key><string>y</string></array>"), "a key where a value stands, read as a text"},
    };
    Tally tally;
    for (const auto& c : cases) EXPECT_EQ(compare_readings(c.text, tally), std::nullopt) << c.why;
}

// One array holding the objects after it, 4-byte references, for lists of a few objects.
std::string array_of(std::initializer_list<std::string> objects)
{
    std::vector<std::string> all{std::string(1, static_cast<char>(0xA0 | objects.size()))};
    for (std::uint32_t i = 1; i <= objects.size(); ++i) put_big_endian(all.front(), i, 4);
    all.insert(all.end(), objects);
    return test::binary_plist_of_objects(all);
}

std::string array_object(std::initializer_list<std::uint32_t> refs)
{
    std::string out(1, static_cast<char>(0xA0 | refs.size()));
    for (auto ref : refs) put_big_endian(out, ref, 4);
    return out;
}

// libplist's reading in the notation of plist_shown.hpp, or "refused".
std::string libplist_shown(std::string_view bytes)
{
    Plist read = libplist_read(bytes);
    return read ? test::shown(read.get()) : "refused";
}

// A binary UTF-16 text object of these units.
std::string utf16_object(const std::vector<std::uint16_t>& units)
{
    std::string out(1, static_cast<char>(0x60 | units.size()));
    for (auto unit : units) put_big_endian(out, unit, 2);
    return out;
}

TEST(PlistReader, reads_utf16_texts_as_libplist_reads_them_lone_surrogates_included)
{
    // UTF-16's own rules, and what libplist 2.2 makes of a lone surrogate, which has no character:
    // kept, so that a text reads as it did there. Every row is libplist's reading too.
    const std::string smile = "\xF0\x9F\x98\x80"; // U+1F600, the pair D83D DE00
    const struct {
        std::vector<std::uint16_t> units;
        std::string utf8;
        const char* why;
    } cases[] = {
        {{0x0416, 0x0443, 0x043A}, "\xD0\x96\xD1\x83\xD0\xBA", "units that are no surrogates, a character each"},
        {{0xD83D, 0xDE00}, smile, "a high surrogate and the low one after it: one character past U+FFFF"},
        {{0xD800, 0xDC00, 0xDBFF, 0xDFFF}, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "the first and the last character a pair can give"},
        {{0x0041, 0x0000, 0x0042}, "A\0B"s, "a NUL, kept whole"},
        {{0xFEFF, 0x0041, 0xFFFF}, "\xEF\xBB\xBF" "A" "\xEF\xBF\xBF", "a byte-order mark and a noncharacter, kept"},
        {{0xDE00, 0x0041}, "A", "a low surrogate with no high one before it gives nothing"},
        {{0x0041, 0xD83D}, "A", "a high surrogate the text ends after gives nothing"},
        {{0xD83D}, "", "a text of one lone surrogate is an empty text"},
        {{0xD83D, 0x0041, 0x0000, 0xDE00}, "A\0"s + smile,
         "units between a high surrogate and the next low one: written first, the pair after them"},
        {{0xD83D, 0xD83D, 0xDE00}, "",
         "a high surrogate after a high one: neither gives anything, and the low one after them is alone"},
        {{0xD83D, 0xD83D, 0xD83D, 0xDE00}, smile, "the third high surrogate of a run pairs afresh"},
        {{0xD83D, 0xDE00, 0xDE00}, smile, "a pair, then a low surrogate alone"},
    };
    for (const auto& c : cases) {
        const std::string bytes = array_of({utf16_object(c.units)});
        EXPECT_EQ(libplist_shown(bytes), "[\"" + test::shown_bytes(c.utf8) + "\"]") << c.why;
        auto ours = plist::read(bytes);
        ASSERT_TRUE(ours) << c.why;
        EXPECT_EQ(ours->root().element(0).text_bytes(), c.utf8) << c.why;
    }
}

TEST(PlistReader, refuses_what_libplist_refuses_and_on_purpose_a_little_more)
{
    const std::string eight(8, '\x01');
    // Its first 8 bytes read 0, its last 8 bytes 5.
    const std::string wide_past_the_objects =
        array_of({std::string("\x5F\x14", 2) + std::string(15, '\0') + "\x05" + "abcd"});
    // A dictionary of two entries both keyed by object 1, the first true, the second false.
    const std::string repeated_binary_key = test::binary_plist_of_objects(
        {std::string("\xD2\0\0\0\x01\0\0\0\x01\0\0\0\x02\0\0\0\x03", 17), "\x51k", "\x09", "\x08"});
    // The top object's offset is 0: libplist reads "plis" from the magic as a UTF-16 text of two
    // units, U+706C U+6973.
    std::string offset_into_magic = test::binary_plist_of_objects({"\x09"});
    offset_into_magic[offset_into_magic.size() - 32 - 4 + 3] = '\0';
    std::string cut = test::deep_binary_arrays(3);
    cut.resize(cut.size() - 1);
    const struct {
        std::string bytes;
        const char* libplist; // what libplist reads, where the refusal is on purpose
        Fault fault;
        const char* why;
    } cases[] = {
        {array_of({std::string(1, '\0')}), "refused", Fault::Malformed, "a null"},
        {array_of({"\x0F"}), "refused", Fault::Malformed, "a fill byte"},
        {array_of({"\xB0"}), "refused", Fault::Malformed, "an ordered set, which libplist 2.2 does not know"},
        {array_of({"\x70"}), "refused", Fault::Malformed, "an unknown type"},
        {array_of({"\x60"}), "refused", Fault::Malformed, "an empty UTF-16 text"},
        {array_of({"\x15" + eight + eight + eight + eight}), "refused", Fault::Malformed, "an integer of 32 bytes"},
        {array_of({"\x21\x01\x02"}), "refused", Fault::Malformed, "a real of 2 bytes"},
        {array_of({"\x32\x01\x02\x03\x04"}), "refused", Fault::Malformed, "a date of 4 bytes"},
        {array_of({std::string("\x84\x01\0\0\0\0", 6)}), "refused", Fault::Malformed, "a UID past 2^32 - 1"},
        {array_of({"\x13\x01\x02"}), "refused", Fault::Malformed, "an integer running into the offset table"},
        {array_of({"\x5F\x50\x05" "abcde"}), "refused", Fault::Malformed, "a length that is no integer"},
        {wide_past_the_objects, "refused", Fault::Malformed, "a length in a wide field, read from its last 8 bytes, past the objects"},
        {array_of({"\x5F\x15" + eight}), "refused", Fault::Malformed, "a length field running into the offset table"},
        {test::binary_plist_of_objects({std::string("\xD1\0\0\0\x01\0\0\0\x01", 9), "\x10\x01"}), "refused",
         Fault::Malformed, "a dictionary key that is no text"},
        {test::binary_plist_of_objects({array_object({0})}), "refused", Fault::Malformed, "an array holding itself"},
        {test::binary_plist_of_objects({array_object({1}), array_object({2}), array_object({1})}), "refused",
         Fault::Malformed, "a longer cycle"},
        {test::binary_plist_of_objects({array_object({1})}), "refused", Fault::Malformed, "a reference past the table"},
        {test::binary_plist_of_objects({array_object({})}, 1), "refused", Fault::Malformed, "a top object past the table"},
        {cut, "refused", Fault::Malformed, "a cut trailer"},
        {"bplist00", "refused", Fault::Malformed, "only the magic"},
        {repeated_binary_key, R"({"k":true,"k":false})", Fault::RepeatedKey,
         "a binary dictionary naming one key twice (libplist keeps both entries)"},
        {offset_into_magic, R"("\xE7\x81\xAC\xE6\xA5\xB3")", Fault::Malformed,
         "an object offset naming the header (libplist reads the bytes there as an object)"},
        {xml("<dict><key>a</key><string>1</string><key>b</key><true/><key>a</key><string>2</string></dict>"),
         R"({"a":"2","b":true})", Fault::RepeatedKey, "an XML dictionary naming one key twice (libplist keeps the last)"},
        {xml("<dict><key>a</key><dict><key>x</key><true/><key>x</key><true/></dict></dict>"), R"({"a":{"x":true}})",
         Fault::RepeatedKey, "a repeated key in an inner dictionary"},
        {xml("<foo>1</foo>"), "refused", Fault::Malformed, "an unknown tag"},
        {xml("<array><string>a</string></dict>"), "refused", Fault::Malformed, "a close of the other kind"},
        {xml("<string>&bogus;</string>"), "refused", Fault::Malformed, "an unknown entity"},
        {xml("<string>&#0;</string>"), "refused", Fault::Malformed, "a character reference to NUL"},
        {xml("<string>&#x110000;</string>"), "refused", Fault::Malformed, "a character reference past Unicode"},
        {xml("<string>a & b</string>"), "refused", Fault::Malformed, "an ampersand without its semicolon"},
        {xml("text<string>a</string>"), "refused", Fault::Malformed, "text outside the tags"},
        {xml("<string>a</string"), "refused", Fault::Malformed, "an unclosed closing tag"},
        {xml("<dict><string>a</string></dict>"), "refused", Fault::Malformed, "a value without its key"},
        {xml("<array><string>a</string>"), "refused", Fault::Malformed, "an array never closed"},
        {xml("<string>a<!-- x</string>"), "refused", Fault::Malformed, "a comment never closed"},
        {"", "refused", Fault::Malformed, "nothing"},
        {"not a plist", "refused", Fault::Malformed, "not a plist"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(libplist_shown(c.bytes), c.libplist) << c.why;
        auto ours = plist::read(c.bytes);
        ASSERT_FALSE(ours) << c.why;
        EXPECT_EQ(ours.error(), c.fault) << c.why;
    }
}

// Binary bytes of these objects (object 0 the top), 4-byte references and offsets, whose offset
// table then names the object each of `aliases` gives again, under the numbers after theirs.
std::string with_aliases(const std::vector<std::string>& objects, const std::vector<std::uint64_t>& aliases)
{
    return test::binary_plist_with_aliases(objects, aliases);
}

// A top array holding a chain of `height` arrays (numbers 2 on) and then an array (number 1)
// holding the same chain again under another number of its first offset, one level deeper.
std::string chain_met_again_deeper(std::uint32_t height)
{
    std::vector<std::string> objects{array_object({2, 1}), array_object({2 + height})};
    for (std::uint32_t level = 0; level < height; ++level)
        objects.push_back(level + 1 < height ? array_object({3 + level}) : array_object({}));
    return with_aliases(objects, {2});
}

TEST(PlistReader, reads_a_binary_object_once_per_offset_whichever_numbers_name_it)
{
    // Guards against a value kept per object number, so that an offset named under thousands of
    // numbers is read, links and texts copied, once for each of them.
    const std::string shared_text = "\x5F\x10\x28" + std::string(40, 't');
    // A text of 200 bytes whose bytes start with a text of 197: 403 bytes of objects read from
    // 212, which only objects laid over one another give.
    const std::string overlapping = with_aliases(
        {array_object({1, 2}), "\x5F\x10\xC8" + std::string("\x5F\x10\xC5", 3) + std::string(197, 'o')}, {1});
    std::string second_inside = overlapping;
    // Object 2 is named at the inner text's offset, three bytes into object 1.
    const std::size_t table = second_inside.size() - 32 - 3 * 4;
    second_inside.replace(table + 8, 4, std::string("\0\0\0\x14", 4));
    const struct {
        std::string bytes;
        std::optional<Fault> fault;
        const char* why;
    } cases[] = {
        {with_aliases({array_object({1, 2}), shared_text}, {1}), std::nullopt, "a text under two numbers"},
        {with_aliases({array_object({1, 3}), array_object({2, 2}), shared_text}, {1}), std::nullopt,
         "an array under two numbers"},
        {with_aliases({array_object({1})}, {0}), Fault::Malformed, "an array holding itself under another number"},
        {with_aliases({array_object({1}), array_object({2})}, {0}), Fault::Malformed,
         "a longer cycle back through another number"},
        {chain_met_again_deeper(254), std::nullopt, "a chain met again one level deeper, at the limit"},
        {chain_met_again_deeper(255), Fault::TooDeep, "a chain met again one level deeper, past the limit"},
        {second_inside, Fault::Malformed, "objects laid over one another past the objects' bytes"},
    };
    for (const auto& c : cases) {
        auto document = plist::read(c.bytes);
        if (c.fault) {
            ASSERT_FALSE(document) << c.why;
            EXPECT_EQ(document.error(), *c.fault) << c.why;
            continue;
        }
        ASSERT_TRUE(document) << c.why << ": fault " << static_cast<int>(document.error());
        // The top's two elements: one value whichever number named it.
        const plist::Value top = document->root();
        ASSERT_EQ(top.size(), 2u) << c.why;
        if (top.element(0).is(Kind::Text)) {
            EXPECT_TRUE(top.element(0).same_as(top.element(1))) << c.why;
            EXPECT_EQ(top.element(1).text(), std::string(40, 't')) << c.why;
        } else {
            // The array, met first as itself and then inside another: one value both times.
            const plist::Value inner = top.element(1).is(Kind::Array) && top.element(1).size() == 1
                                           ? top.element(1).element(0)
                                           : top.element(1);
            EXPECT_TRUE(top.element(0).same_as(inner)) << c.why;
        }
    }
    // libplist reads the overlapping texts; the refusal is on purpose.
    EXPECT_TRUE(libplist_read(second_inside));
}

TEST(PlistReader, a_binary_list_read_in_place_leaves_its_data_and_one_byte_texts_in_its_bytes)
{
    // Guards against a list read in place still copying its data, the bulk of an app list, or
    // leaving in it a text that had to be converted.
    const auto ref = [](char number) { return std::string("\0\0\0", 3) + number; };
    const std::string bytes = test::binary_plist_of_objects({
        "\xD3" + ref(1) + ref(2) + ref(3) + ref(4) + ref(5) + ref(6), // {data: …, text: …, wide: …}
        "\x54" "data", "\x54" "text", "\x54" "wide",
        std::string("\x46\x00\x01\x02\xFF\xFE\x7F", 7),           // six bytes of data
        std::string("\x55pl\0in", 6),                               // a one-byte text holding a NUL
        "\x63\x04\x16\x04\x43\x04\x3A",                          // "Жук" in UTF-16
    });
    const auto inside = [&](std::string_view part) {
        return part.data() >= bytes.data() && part.data() + part.size() <= bytes.data() + bytes.size();
    };
    auto copied = plist::read(bytes);
    auto in_place = plist::read_in_place(bytes);
    ASSERT_TRUE(copied && in_place);
    const plist::Value top = in_place->root();
    ASSERT_EQ(top.size(), 3u);
    auto data = top["data"].data();
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, std::string_view("\x00\x01\x02\xFF\xFE\x7F", 6));
    EXPECT_TRUE(inside(*data)) << "the data is the list's own bytes";
    EXPECT_FALSE(inside(*copied->root()["data"].data())) << "a list read as usual keeps a copy";
    EXPECT_EQ(top["text"].text(), std::nullopt) << "a text holding a NUL is still unusable";
    EXPECT_TRUE(top["text"].is(Kind::Text));
    EXPECT_EQ(top["wide"].text(), "Жук");
    EXPECT_FALSE(inside(*top["wide"].text())) << "a UTF-16 text is converted, so copied";
    EXPECT_TRUE(inside(*top.key_at(0))) << "keys too";
    // An XML list has no bytes to leave its values in: it reads as it always does.
    auto xml = plist::read_in_place("<plist><data>AAEC</data></plist>");
    ASSERT_TRUE(xml);
    EXPECT_EQ(xml->root().data(), std::string_view("\x00\x01\x02", 3));
}

TEST(PlistReader, an_integer_past_64_signed_bits_has_no_value_rather_than_its_last_8_bytes)
{
    // Guards against an item id of 2^120 + 123456789 reading as the App Store id 123456789.
    auto sixteen = [](std::uint64_t high, std::uint64_t low) {
        std::string object = "\x14";
        put_big_endian(object, high, 8);
        put_big_endian(object, low, 8);
        return array_of({object});
    };
    const struct {
        std::string bytes;
        std::optional<std::int64_t> value;
        const char* why;
    } cases[] = {
        {sixteen(std::uint64_t{1} << 56, 123456789), std::nullopt, "2^120 + 123456789 in 16 bytes"},
        {sixteen(0, 123456789), 123456789, "a small value in 16 bytes"},
        {sixteen(UINT64_MAX, static_cast<std::uint64_t>(-5)), -5, "a negative value in 16 bytes"},
        {sixteen(0, static_cast<std::uint64_t>(-5)), std::nullopt, "2^64 - 5 in 16 bytes"},
        {sixteen(UINT64_MAX, 5), std::nullopt, "-2^64 + 5 in 16 bytes"},
        {xml("<array><integer>18446744073709551615</integer></array>"), std::nullopt, "2^64 - 1 in XML"},
        {xml("<array><integer>9223372036854775808</integer></array>"), std::nullopt, "2^63 in XML"},
        {xml("<array><integer>-9223372036854775808</integer></array>"), INT64_MIN, "-2^63 in XML"},
        {xml("<array><integer>-9223372036854775809</integer></array>"), std::nullopt, "-2^63 - 1 in XML"},
        {xml("<array><integer>99999999999999999999999</integer></array>"), std::nullopt, "past 64 bits in XML"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(libplist_read(c.bytes)) << c.why;
        auto ours = plist::read(c.bytes);
        ASSERT_TRUE(ours) << c.why;
        const plist::Value integer = ours->root().element(0);
        EXPECT_TRUE(integer.is(Kind::Integer)) << c.why;
        EXPECT_EQ(integer.integer(), c.value) << c.why;
    }
}

constexpr std::size_t limit = plist::depth_limit;

// Objects from `first` on: a chain of `depth` arrays, each holding the next, the last empty.
std::vector<std::string> chain_after(std::vector<std::string> objects, std::uint32_t depth)
{
    const auto first = static_cast<std::uint32_t>(objects.size());
    for (std::uint32_t i = 0; i + 1 < depth; ++i) objects.push_back(array_object({first + i + 1}));
    objects.push_back(array_object({}));
    return objects;
}

TEST(PlistReader, reads_nesting_to_the_limit_and_refuses_one_past_it_in_both_forms)
{
    // Guards against a list nested deep enough to overflow a recursive reader's stack, and against a
    // shared object measured once at the depth it was first met.
    const struct {
        std::string bytes;
        bool read;
        const char* why;
    } cases[] = {
        {test::deep_xml_arrays(limit), true, "XML at the limit"},
        {test::deep_xml_arrays(limit + 1), false, "XML one past it"},
        {test::xml_plist_of(json::Json{{"a", test::nested_arrays(limit - 1)}}), true,
         "XML with a dictionary on top, at the limit"},
        {test::xml_plist_of(json::Json{{"a", test::nested_arrays(limit)}}), false, "XML with a dictionary on top, past it"},
        {test::deep_binary_arrays(limit), true, "binary at the limit"},
        {test::deep_binary_arrays(limit + 1), false, "binary one past it"},
        {test::binary_plist_of(json::Json{{"a", "text"}, {"b", test::nested_arrays(limit - 1)}}), true,
         "binary, under a dictionary's second value, at the limit"},
        {test::binary_plist_of(json::Json{{"a", "text"}, {"b", test::nested_arrays(limit)}}), false,
         "binary, under a dictionary's second value, past it"},
        {test::binary_plist_of_objects(chain_after({array_object({1, 1})}, limit - 1)), true,
         "an array referred to twice at the limit"},
        {test::binary_plist_of_objects(chain_after({array_object({2, 1}), array_object({2})}, limit - 2)), true,
         "a shared chain met again one level deeper, then at the limit"},
        {test::binary_plist_of_objects(chain_after({array_object({2, 1}), array_object({2})}, limit - 1)), false,
         "a shared chain read first, met again one level deeper past the limit"},
        {test::binary_plist_of_objects(chain_after({array_object({1, 2}), array_object({2})}, limit - 1)), false,
         "a shared chain read first at its deeper place, past the limit"},
    };
    for (const auto& c : cases) {
        // libplist nests without a bound: one past the limit is a refusal on purpose.
        EXPECT_TRUE(libplist_read(c.bytes)) << c.why;
        auto ours = plist::read(c.bytes);
        EXPECT_EQ(static_cast<bool>(ours), c.read) << c.why;
        if (!c.read && !ours) {
            EXPECT_EQ(ours.error(), Fault::TooDeep) << c.why;
        }
    }
}

TEST(PlistReader, refuses_the_300000_deep_reproducer_in_both_forms_without_recursing)
{
    for (const std::string& bytes : {test::deep_xml_arrays(300000), test::deep_binary_arrays(300000)}) {
        auto ours = plist::read(bytes);
        ASSERT_FALSE(ours);
        EXPECT_EQ(ours.error(), Fault::TooDeep);
    }
}

} // namespace
} // namespace quindal
