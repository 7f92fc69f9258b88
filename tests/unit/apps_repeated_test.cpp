// App lists out of all proportion to a phone's: one app dictionary or one text named from many
// entries, as a binary list can at the cost of a reference each, and more apps than any phone
// holds; parse_app_list and the list_apps route.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/plist.hpp"
#include "device_fixture.hpp"
#include "devices/apps.hpp"
#include "devices/device_library.hpp"
#include "main/commands.hpp"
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
    // The identifier's clipping looks at up to its 200 characters' bytes, at all of them here: a
    // look at the app for every key costs hundreds of bytes a key.
    return keys_naming_one_app(keys, {{"CFBundleIdentifier", "com.example.demo" + std::string(65'536, '\x01')}});
}

// A text of `units` UTF-16 units, each the character `c`, as a binary list writes a text that is
// not ASCII.
std::string utf16_text(std::size_t units, char16_t c)
{
    std::string out = marker(0x6, units);
    out.reserve(out.size() + 2 * units);
    for (std::size_t i = 0; i < units; ++i) {
        out.push_back(static_cast<char>(c >> 8));
        out.push_back(static_cast<char>(c & 0xFF));
    }
    return out;
}

// An array of `apps` apps of their own identifiers whose store metadata's fields name the one text
// `text` (an object), and with `names` the apps' other fields too: one metadata dictionary for all
// the apps, or one each.
std::string apps_naming_one_text(std::size_t apps, const std::string& text, bool one_metadata, bool names)
{
    std::vector<std::string> objects(1); // the array, made last
    const auto add = [&](std::string object) {
        objects.push_back(std::move(object));
        return objects.size() - 1;
    };
    std::map<std::string, std::size_t> keys;
    const auto key = [&](const std::string& name) {
        auto found = keys.find(name);
        return found != keys.end() ? found->second : keys[name] = add(ascii(name));
    };
    const auto dict = [](const std::vector<std::pair<std::size_t, std::size_t>>& entries) {
        std::string out = marker(0xD, entries.size());
        for (const auto& entry : entries) put_ref(out, entry.first, 3);
        for (const auto& entry : entries) put_ref(out, entry.second, 3);
        return out;
    };
    const std::size_t shared = add(text);
    const std::size_t account_info = add(dict({{key("apple-id"), shared}, {key("AppleID"), shared}, {key("DSPersonID"), shared}}));
    const std::size_t download_info = add(dict({{key("accountInfo"), account_info}}));
    std::vector<std::pair<std::size_t, std::size_t>> metadata{{key("com.apple.iTunesStore.downloadInfo"), download_info}};
    for (const char* name : {"apple-id", "AppleID", "DSPersonID", "storefrontCountryCode", "s", "itemId",
                             "softwareVersionExternalIdentifier", "bundleShortVersionString"})
        metadata.emplace_back(key(name), shared);
    const std::size_t one = one_metadata ? add(dict(metadata)) : 0;
    std::string array = marker(0xA, apps);
    for (std::size_t i = 0; i < apps; ++i) {
        const std::size_t id = add(ascii("com.example.app" + std::to_string(i)));
        const std::size_t own = one_metadata ? one : add(dict(metadata));
        std::vector<std::pair<std::size_t, std::size_t>> app{{key("CFBundleIdentifier"), id}, {key("iTunesMetadata"), own}};
        if (names)
            for (const char* name : {"CFBundleDisplayName", "CFBundleShortVersionString", "ApplicationType", "SignerIdentity"})
                app.emplace_back(key(name), shared);
        put_ref(array, add(dict(app)), 3);
    }
    objects[0] = std::move(array);
    return test::binary_plist_with_aliases(objects, {}, 4, 3);
}

// An XML list of `apps` apps that give nothing but their own identifiers, 68 bytes each.
std::string minimal_apps_xml(std::size_t apps)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
    out.reserve(out.size() + 68 * apps + 20);
    for (std::size_t i = 0; i < apps; ++i)
        out += "<dict><key>CFBundleIdentifier</key><string>a" + std::to_string(1'000'000 + i) +
               "</string></dict>\n";
    return out + "</array>\n</plist>\n";
}

const std::string refusal = "В полученном списке больше 20\u00a0000 приложений — столько на iPhone не бывает.";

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

double processor_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What a reading answered in a fresh child and the processor time it took there: the machine's
// load moves it less than the time on the clock.
std::optional<std::pair<std::string, double>> processor_time_in_child(const std::function<std::string()>& read)
{
    auto run = test::run_in_child([&] {
        const double start = processor_seconds();
        std::string answer = read();
        return std::to_string(processor_seconds() - start) + "\n" + answer;
    });
    if (!run) return std::nullopt;
    const auto line = run->outcome.find('\n');
    if (line == std::string::npos) return std::nullopt;
    return std::pair{run->outcome.substr(line + 1), std::stod(run->outcome.substr(0, line))};
}

// What a reading gave, short: the apps, the first one's identifier and name length, and how many
// apps took anything of their store metadata.
std::string apps_summary(const std::expected<std::vector<records::DeviceApp>, CommandError>& apps)
{
    if (!apps) return apps.error().message;
    std::size_t from_metadata = 0;
    for (const auto& app : *apps)
        from_metadata += app.appStoreId || app.storeCountry || app.accountDsid || app.accountEmailFull ||
                                 app.externalVersionId
                             ? 1
                             : 0;
    std::string out = std::to_string(apps->size()) + " apps";
    if (!apps->empty()) out += ", " + apps->front().bundleId + " named in " + std::to_string(apps->front().name.size()) + " bytes";
    return out + ", " + std::to_string(from_metadata) + " with store fields";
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
        std::size_t small, large; // entries
        int routes;               // parse_app_list, and list_apps too
        const char* why;
    } shapes[] = {
        // 5 and 20 MB.
        {array_naming_one_app, 5'000'000, 20'000'000, 2, "an array of one-byte references under 253 numbers"},
        // 2.5 and 10 MB: the sanitizer build reads a distinct key in 25 us, and with 20 MB of them a
        // reading on two loaded cores ran past the hang guard.
        {distinct_keys_naming_one_app, 140'000, 560'000, 1,
         "a dictionary of distinct keys naming one app that names itself by a long text"},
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
    // Guards against the choice of apps going wrong where entries share a dictionary: an app for
    // each entry naming one that names itself, one app for keys that must each name their own.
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

std::string ascii_text(std::size_t chars)
{
    return ascii(std::string(chars, 'A'));
}

std::string cyrillic_text(std::size_t chars)
{
    return utf16_text(chars, u'Ж');
}

std::string zeros_text(std::size_t chars)
{
    return ascii(std::string(chars, '0'));
}

// "A" and control characters, written as UTF-16 so that the reader walks them as clipping does.
std::string letter_then_controls(std::size_t chars)
{
    std::string out = utf16_text(chars, u'\x01');
    out[out.size() - 2 * chars + 1] = 'A';
    return out;
}

TEST(SharedMetadata, a_text_named_from_the_fields_of_every_app_costs_its_length_once)
{
    // Guards against a metadata dictionary read again for every app naming it, a field's text
    // copied, lower-cased or walked whole before its length is looked at, and a name, version or
    // signer clipped again for every app naming it: 1,985 apps sharing one dictionary whose fields
    // name one 64 KB text took 34 s, 50 apps naming one 5 MB text 85 s.
    const struct {
        std::size_t apps;
        bool one_metadata;
        std::string (*text)(std::size_t chars);
        std::size_t chars[2]; // of the short text and the long one: names from the short one are as long
        std::size_t name_bytes; // of the apps' names; 0: the text is not their name
        const char* why;
    } shapes[] = {
        {2'000, true, ascii_text, {200, 65'536}, 200, "apps sharing one metadata dictionary whose fields name one text of 64 KB"},
        {48, false, cyrillic_text, {200, 1'048'576}, 400,
         "apps of their own metadata dictionaries naming one text of a million characters, none of them ASCII"},
        // Reading the dictionary for each app would cost its few fields' bounded texts, not the
        // text's length: but as many times as there are apps.
        {app_count_limit, true, cyrillic_text, {1, 160}, 0,
         "the most apps sharing one metadata dictionary whose fields name one text of the most an address holds"},
        {500, false, zeros_text, {1, 1'048'576}, 0,
         "apps of their own metadata dictionaries whose number fields name one text of a million digits"},
        {48, false, letter_then_controls, {1, 1'048'576}, 1,
         "apps of their own metadata dictionaries naming, as their name, version and signer too, one letter and a "
         "million control characters, which clipping drops as it walks them"},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.why);
        double least[2] = {}, read[2] = {};
        for (int s = 0; s < 2; ++s) {
            const std::size_t chars = shape.chars[s];
            const std::string list =
                apps_naming_one_text(shape.apps, shape.text(chars), shape.one_metadata, shape.name_bytes > 0);
            // The least of three runs: the machine's load adds to a run, never takes from it.
            for (int run = 0; run < 3; ++run) {
                const auto seen = processor_time_in_child([&] { return entries_seen(list); });
                ASSERT_TRUE(seen);
                ASSERT_EQ(seen->first, std::to_string(shape.apps));
                const auto reading = processor_time_in_child([&] { return apps_summary(parse_app_list(list)); });
                ASSERT_TRUE(reading) << "no answer in time for a text of " << chars << " characters";
                // The name is the text's first 200 characters, or the identifier; the text is no
                // value of a store field.
                const std::size_t name_bytes = shape.name_bytes ? shape.name_bytes : 16;
                EXPECT_EQ(reading->first, std::to_string(shape.apps) + " apps, com.example.app0 named in " +
                                              std::to_string(name_bytes) + " bytes, 0 with store fields");
                least[s] = run == 0 ? seen->second : std::min(least[s], seen->second);
                read[s] = run == 0 ? reading->second : std::min(read[s], reading->second);
            }
        }
        // From the short text to the long one, the same apps and records: the reading grows as the
        // reader's does (the reader and a look at each entry), which holds the text once, beyond
        // twice what the apps cost with the short text. A reading of the text for each app grows by
        // the apps times its length.
        EXPECT_LT(read[1], 2 * read[0] + 3 * std::max(0.0, least[1] - least[0]))
            << "the reading took " << read[0] << " s and " << read[1] << " s, the reader " << least[0] << " s and "
            << least[1] << " s";
    }
}

TEST(SharedIdentifier, an_identifier_many_entries_name_is_clipped_once)
{
    // Guards against an identifier clipped again for every dictionary naming it, each time walking
    // the control characters ahead of it: a million entries naming one led by 790 took 24-34 s,
    // against 2.4-4 s with one.
    const std::size_t entries = 100'000;
    const struct {
        std::vector<std::string> ids; // taken in turn by the entries
        std::string answer;
        const char* why;
    } shapes[] = {
        {{"com.heldout.app"}, "1 apps, com.heldout.app named in 15 bytes, 0 with store fields", "one identifier"},
        {{"com.heldout.app", "com.heldout.other"}, "2 apps, com.heldout.app named in 15 bytes, 0 with store fields",
         "two identifiers in turn"},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.why);
        double read[2] = {};
        for (int s = 0; s < 2; ++s) {
            // Object 0 is the array, 1 the key, then the identifiers, then an app dictionary per entry.
            std::vector<std::string> objects{marker(0xA, entries), ascii("CFBundleIdentifier")};
            for (const auto& id : shape.ids) objects.push_back(ascii(std::string(s == 0 ? 1 : 790, '\x01') + id));
            for (std::size_t i = 0; i < entries; ++i) {
                put_ref(objects[0], objects.size(), 3);
                std::string app = marker(0xD, 1);
                put_ref(app, 1, 3);
                put_ref(app, 2 + i % shape.ids.size(), 3);
                objects.push_back(std::move(app));
            }
            const std::string list = test::binary_plist_with_aliases(objects, {}, 4, 3);
            for (int run = 0; run < 2; ++run) {
                const auto reading = processor_time_in_child([&] { return apps_summary(parse_app_list(list)); });
                ASSERT_TRUE(reading);
                EXPECT_EQ(reading->first, shape.answer);
                read[s] = run == 0 ? reading->second : std::min(read[s], reading->second);
            }
        }
        // The long identifier is clipped once, as the short one is: the lists cost alike. Clipping
        // it for each entry walks 800 bytes an entry, several times the list.
        EXPECT_LT(read[1], 2 * read[0]) << "the reading took " << read[0] << " s and " << read[1] << " s";
    }
}

TEST(AppCountLimit, a_list_naming_more_apps_than_the_limit_is_refused_one_at_the_limit_read)
{
    // Guards against a list of more distinct apps than any phone holds read whole into records and
    // an answer, the two rows past the limit; and against refusing a list that repeats an app, or
    // keys that each name an app, as if it named more apps than it does.
    std::string repeating = minimal_apps_xml(app_count_limit);
    repeating.insert(repeating.rfind("</array>"),
                     "<dict><key>CFBundleIdentifier</key><string>a1000000</string></dict>\n");
    std::vector<std::string> keys;
    for (std::size_t i = 0; i <= app_count_limit; ++i) keys.push_back("com.example.k" + std::to_string(i));
    const struct {
        std::string list;
        std::string answer;
        const char* why;
    } cases[] = {
        {minimal_apps_xml(app_count_limit), "20000 apps, a1000000 named in 8 bytes, 0 with store fields",
         "as many apps as the limit"},
        {repeating, "20000 apps, a1000000 named in 8 bytes, 0 with store fields",
         "the limit's apps and one of them again"},
        {minimal_apps_xml(app_count_limit + 1), refusal, "one app past the limit"},
        {keys_naming_one_app(keys, {}), refusal, "keys one past the limit naming one app that names none"},
        {keys_naming_one_app(keys, {{"CFBundleIdentifier", "com.own"}}), "1 apps, com.own named in 7 bytes, 0 with store fields",
         "keys one past the limit naming one app that names itself"},
    };
    for (const auto& c : cases) {
        const auto apps = parse_app_list(c.list);
        EXPECT_EQ(apps_summary(apps), c.answer) << c.why;
        if (!apps) {
            EXPECT_EQ(apps.error().code, "invalid_response") << c.why;
        }
    }
}

class ManyApps : public test::DeviceFakes {};

TEST_F(ManyApps, the_route_refuses_a_list_of_hundreds_of_thousands_of_apps_in_the_readers_memory)
{
    // Guards against a record, an account entry and an answer made for each of hundreds of
    // thousands of distinct apps: a 16 MB list of 250,405 took 1,086 MB and 59 s.
    const std::string udid = "00008030-001A2B3C4D5E6F70";
    tools({"ideviceinstaller"});
    test::ScopedVariable tools_base("TEZMAR_TEST_TOOLS_BASE", app_dir().string());
    device_library::set_child_program(std::filesystem::path(TEZMAR_FAKES_DIR) / "quindal_child");
    const auto answer_file = root() / "apps.plist";
    scenario({{"ideviceinstaller", {{"phones", {{udid, {{"list", {{"stdoutFile", answer_file.string()}}}}}}}}}});

    const std::size_t apps[2] = {62'500, 250'000}; // lists of about 4 and 16 MiB
    std::uint64_t bytes[2] = {}, peaks[2] = {};
    for (int s = 0; s < 2; ++s) {
        // The list is made in the fresh process alone, and the whole route measured there: the
        // child and the tool, the reading, the answer as the page gets it. Blocks freed go back to
        // use at once, as without sanitizers.
        const auto run = test::run_in_fresh_process(
            std::to_string(apps[s]) + " apps", [&] { test::write_text(answer_file, minimal_apps_xml(apps[s])); },
            [&] {
                const auto answered = answer(list_apps(udid));
                const std::string size = std::to_string(std::filesystem::file_size(answer_file));
                if (answered) return size + "\nan answer of " + std::to_string(json::dump(*answered).size()) + " bytes";
                return size + "\n" + json::dump(answered.error());
            },
            test::Quarantine::Off);
        ASSERT_TRUE(run) << apps[s] << " apps";
        // No assertion may end the test here: the fresh process passes this way before its own call.
        const auto line = run->outcome.find('\n');
        bytes[s] = line == std::string::npos ? 0 : std::stoull(run->outcome.substr(0, line));
        peaks[s] = run->peak_growth;
        EXPECT_EQ(run->outcome.substr(line + 1), json::dump(to_json(CommandError::make("invalid_response", refusal))))
            << apps[s] << " apps";
        EXPECT_LT(peaks[s], memory_bound(bytes[s])) << (peaks[s] >> 20) << " MiB for a list of " << (bytes[s] >> 20) << " MiB";
    }
    // Each byte more of the list costs no more than the reader's bound: records and answers for
    // each app cost some sixty times the list.
    const auto growth = static_cast<std::int64_t>(peaks[1]) - static_cast<std::int64_t>(peaks[0]);
    EXPECT_LT(growth, 6 * (static_cast<std::int64_t>(bytes[1]) - static_cast<std::int64_t>(bytes[0])))
        << (growth >> 20) << " MiB more for " << ((bytes[1] - bytes[0]) >> 20) << " MiB more of list";
}

} // namespace
} // namespace quindal
