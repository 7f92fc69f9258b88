// App lists that name one app dictionary from many entries, as a binary list can at the cost of a
// reference each: parse_app_list and the list_apps route.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/plist.hpp"
#include "device_fixture.hpp"
#include "devices/apps.hpp"
#include "devices/device_library.hpp"
#include "support/peak_memory.hpp"
#include "support/plist_builder.hpp"

namespace quindal {
namespace {

// A binary object's marker with its count, after it as a 4-byte integer past 14.
std::string marker(unsigned type, std::size_t count)
{
    std::string out(1, static_cast<char>(type << 4 | (count < 15 ? count : 0x0F)));
    if (count >= 15) {
        out.push_back(0x12);
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((count >> shift) & 0xFF));
    }
    return out;
}

std::string ascii(std::string_view text)
{
    return marker(0x5, text.size()) + std::string(text);
}

void put_ref(std::string& out, std::size_t ref, unsigned width)
{
    for (unsigned shift = 8 * width; shift > 0; shift -= 8) out.push_back(static_cast<char>((ref >> (shift - 8)) & 0xFF));
}

// An array of `references` one-byte references to one app dictionary, which the offset table names
// under 253 numbers, taken in turn: a byte an entry.
std::string array_naming_one_app(std::size_t references)
{
    // Object 0 is the array, 1 the app, 2 and 3 its key and identifier, 4 to 255 the app again.
    std::string array = marker(0xA, references);
    array.reserve(array.size() + references);
    for (std::size_t i = 0; i < references; ++i) {
        const std::size_t turn = i % 253;
        array.push_back(static_cast<char>(turn == 0 ? 1 : turn + 3));
    }
    const std::string app = marker(0xD, 1) + std::string("\x02\x03", 2);
    return test::binary_plist_with_aliases({array, app, ascii("CFBundleIdentifier"), ascii("com.example.demo")},
                                           std::vector<std::uint64_t>(252, 1), 4, 1);
}

// A dictionary keyed by `keys`, every key naming one app dictionary of `fields` (texts): about 18
// bytes a key.
std::string keys_naming_one_app(const std::vector<std::string>& keys,
                                const std::vector<std::pair<std::string, std::string>>& fields)
{
    // Object 0 is the dictionary, 1 to keys.size() its keys, then the app and its fields.
    const std::size_t app = keys.size() + 1;
    std::string top = marker(0xD, keys.size());
    top.reserve(top.size() + 6 * keys.size());
    for (std::size_t i = 1; i <= keys.size(); ++i) put_ref(top, i, 3);
    for (std::size_t i = 1; i <= keys.size(); ++i) put_ref(top, app, 3);
    std::vector<std::string> objects{top};
    for (const auto& key : keys) objects.push_back(ascii(key));
    std::string dict = marker(0xD, fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) put_ref(dict, app + 1 + 2 * i, 3);
    for (std::size_t i = 0; i < fields.size(); ++i) put_ref(dict, app + 2 + 2 * i, 3);
    objects.push_back(dict);
    for (const auto& [key, value] : fields) {
        objects.push_back(ascii(key));
        objects.push_back(ascii(value));
    }
    return test::binary_plist_with_aliases(objects, {}, 4, 3);
}

std::string distinct_keys_naming_one_app(std::size_t count)
{
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) keys.push_back("k" + std::to_string(i));
    return keys_naming_one_app(keys, {{"CFBundleIdentifier", "com.example.demo"}});
}

std::string apps_answer(const std::expected<std::vector<records::DeviceApp>, CommandError>& apps)
{
    if (!apps) return apps.error().message;
    std::string out = std::to_string(apps->size()) + " apps";
    for (std::size_t i = 0; i < apps->size() && i < 3; ++i) out += " " + (*apps)[i].bundleId + "=" + (*apps)[i].name;
    return out;
}

// What a reading answered in a fresh child, how long it took there and how far its peak rose.
struct Reading {
    std::string answer;
    double seconds = 0;
    std::uint64_t peak_growth = 0;
};

std::optional<Reading> read_in_child(const std::function<std::string()>& read)
{
    auto run = test::run_in_child([&] {
        const auto start = std::chrono::steady_clock::now();
        std::string answer = read();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return std::to_string(took.count()) + "\n" + answer;
    });
    if (!run) return std::nullopt;
    const auto line = run->outcome.find('\n');
    if (line == std::string::npos) return std::nullopt;
    return Reading{run->outcome.substr(line + 1), std::stod(run->outcome.substr(0, line)), run->peak_growth};
}

// What the reader may hold beside a list of `bytes` (common/plist.hpp), which the route stays within.
std::uint64_t memory_bound(std::size_t bytes)
{
    return (32u << 20) + 6 * static_cast<std::uint64_t>(bytes);
}

// The least any reading of a list does: the reader's document, and a look at each entry of its top.
std::string entries_seen(std::string_view list)
{
    auto document = plist::read_in_place(list);
    if (!document) return "unread";
    const plist::Value top = document->root();
    std::size_t apps = 0;
    for (std::size_t i = 0; i < top.size(); ++i) {
        const plist::Value entry = top.is(plist::Kind::Array) ? top.element(i) : top.value_at(i);
        apps += entry.is(plist::Kind::Dict) && (top.is(plist::Kind::Array) || top.key_at(i)) ? 1 : 0;
    }
    return std::to_string(apps);
}

class RepeatedApps : public test::DeviceFakes {};

TEST_F(RepeatedApps, a_list_naming_one_app_millions_of_times_is_read_once_in_time_and_memory_following_its_size)
{
    // Guards against an entry made, a record reserved and the app read for every reference to one
    // app dictionary: 5 MB of one-byte references took a gigabyte and 38 s here, 20 MB never answered.
    const std::string udid = "00008030-001A2B3C4D5E6F70";
    tools({"ideviceinstaller"});
    // The phone route's child finds no device library and the installer tool answers instead.
    test::ScopedVariable tools_base("TEZMAR_TEST_TOOLS_BASE", app_dir().string());
    device_library::set_child_program(std::filesystem::path(TEZMAR_FAKES_DIR) / "quindal_child");
    const auto answer_file = root() / "apps.plist";

    const struct {
        std::string (*list)(std::size_t);
        std::size_t small, large; // entries at about 5 and 20 MB
        int routes;               // parse_app_list, and list_apps too
        const char* why;
    } shapes[] = {
        {array_naming_one_app, 5'000'000, 20'000'000, 2, "an array of one-byte references under 253 numbers"},
        {distinct_keys_naming_one_app, 280'000, 1'120'000, 1,
         "a dictionary of distinct keys naming one app that names itself"},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.why);
        std::optional<Reading> readings[2][2]; // [size][parse_app_list, list_apps]
        std::size_t sizes[2] = {};
        for (int s = 0; s < 2; ++s) {
            const std::size_t entries = s == 0 ? shape.small : shape.large;
            const std::string list = shape.list(entries);
            sizes[s] = list.size();
            test::write_text(answer_file, list);
            scenario({{"ideviceinstaller", {{"phones", {{udid, {{"list", {{"stdoutFile", answer_file.string()}}}}}}}}}});
            const auto least = read_in_child([&] { return entries_seen(list); });
            ASSERT_TRUE(least);
            ASSERT_EQ(least->answer, std::to_string(entries));
            readings[s][0] = read_in_child([&] { return apps_answer(parse_app_list(list)); });
            if (shape.routes > 1) readings[s][1] = read_in_child([&] { return apps_answer(list_apps(udid)); });
            for (int route = 0; route < shape.routes; ++route) {
                const auto& reading = readings[s][route];
                SCOPED_TRACE(std::string(route ? "list_apps" : "parse_app_list") + ", " + std::to_string(list.size() >> 20) + " MiB");
                ASSERT_TRUE(reading);
                EXPECT_EQ(reading->answer, "1 apps com.example.demo=com.example.demo");
                // The reader alone takes seconds over 20 MB in the Debug tree under sanitizers, and
                // more under load: the app list may add a small multiple of it, and the route the
                // tool's output besides. A record and a reading for each entry took 25 times it.
                EXPECT_LT(reading->seconds, (route ? 3 : 2) * least->seconds + (route ? 5.0 : 1.0))
                    << "the reader and a look at each entry took " << least->seconds << " s";
                EXPECT_LT(reading->peak_growth, memory_bound(list.size()))
                    << (reading->peak_growth >> 20) << " MiB for a list of " << (list.size() >> 20) << " MiB";
            }
        }
        // Beyond what the constant hides, each byte more of the list costs no more than the bound's.
        for (int route = 0; route < shape.routes; ++route) {
            const auto growth = static_cast<std::int64_t>(readings[1][route]->peak_growth) -
                                static_cast<std::int64_t>(readings[0][route]->peak_growth);
            EXPECT_LT(growth, 6 * static_cast<std::int64_t>(sizes[1] - sizes[0]))
                << (route ? "list_apps" : "parse_app_list") << ": " << (growth >> 20) << " MiB more for "
                << ((sizes[1] - sizes[0]) >> 20) << " MiB more of list";
        }
    }
}

TEST(SharedAppDictionary, gives_one_app_unless_each_key_names_its_own)
{
    const std::string long_id(200, 'a');
    const struct {
        std::string list;
        std::string answer;
        const char* why;
    } cases[] = {
        {array_naming_one_app(600), "1 apps com.example.demo=com.example.demo", "an array naming it 600 times"},
        {keys_naming_one_app({"com.b", "com.a"}, {{"CFBundleIdentifier", "com.own"}}), "1 apps com.own=com.own",
         "keys naming an app that names itself"},
        {keys_naming_one_app({"com.b", "com.a"}, {}), "2 apps com.a=com.a com.b=com.b",
         "keys naming an app that names nothing: each key an app, named after its key"},
        {keys_naming_one_app({"", "com.b", "com.a"}, {{"CFBundleDisplayName", "Demo"}}), "2 apps com.b=Demo com.a=Demo",
         "a key that names no app before keys that do"},
        {keys_naming_one_app({long_id + "1", long_id + "2"}, {}), "1 apps " + long_id + "=" + long_id,
         "keys that are one identifier once clipped"},
    };
    for (const auto& c : cases) EXPECT_EQ(apps_answer(parse_app_list(c.list)), c.answer) << c.why;
}

} // namespace
} // namespace quindal
