// The readers of property lists from outside, each through the program's own reader: the device
// answer, the app list with its metadata, the installed-app check and the package's lists.
#include <malloc.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "appstore/package_verify.hpp"
#include "common/base64.hpp"
#include "common/plist.hpp"
#include "device_fixture.hpp"
#include "device_lib_fixture.hpp"
#include "devices/apps.hpp"
#include "devices/device_library.hpp"
#include "devices/listing.hpp"
#include "install/install_flow.hpp"
#include "platform/thread.hpp"
#include "support/ipa_builder.hpp"
#include "support/peak_memory.hpp"
#include "support/plist_builder.hpp"
#include "support/plist_shapes.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

using json::Json;

constexpr std::size_t limit = plist::depth_limit;

// What a reader may hold while it answers a list of `input` bytes, whatever its widths and sharing
// (common/plist.hpp says why the reader stays within it), the bytes themselves included, as a
// package's lists are read from the package into memory first; 32 MB covers the allocator's and
// AddressSanitizer's own (its quarantine keeps freed blocks resident), so the bound holds in the
// Debug test tree as in a release build.
std::uint64_t memory_bound(std::size_t input)
{
    return (32u << 20) + 4 * static_cast<std::uint64_t>(input);
}

std::string repeat(std::string_view piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string xml_document(std::string_view body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + std::string(body) + "</plist>";
}

void put_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A binary object's marker with its count, after it as a 4-byte integer past 14.
std::string marker(unsigned type, std::size_t count)
{
    std::string out(1, static_cast<char>(type << 4 | (count < 15 ? count : 0x0F)));
    if (count >= 15) {
        out.push_back(0x12);
        put_u32(out, static_cast<std::uint32_t>(count));
    }
    return out;
}

// One binary array object with these 4-byte references.
std::string array_object(const std::vector<std::uint32_t>& refs)
{
    std::string out = marker(0xA, refs.size());
    for (auto ref : refs) put_u32(out, ref);
    return out;
}

// Each reader of outside property lists, with a list nesting `depth` deep in both forms.
class DeepPlistCallers : public test::TempHome {
protected:
    static std::string encoded(const Json& value, bool binary)
    {
        return binary ? test::binary_plist_of(value) : test::xml_plist_of(value);
    }
};

TEST_F(DeepPlistCallers, every_reader_takes_the_limit_and_refuses_one_past_it_with_its_own_text)
{
    // Guards against a property list deep enough to overflow a recursive reader ending the program.
    const std::string udid = "00008030-001A2B3C4D5E6F70";
    records::DownloadRequest request{"Demo", "com.example.demo", "123", {}, {}, {}};
    for (bool binary : {false, true}) {
        for (std::size_t depth : {limit, limit + 1}) {
            const bool within = depth <= limit;
            SCOPED_TRACE(std::string(binary ? "binary" : "XML") + " at depth " + std::to_string(depth));

            // Package metadata: a dictionary holding the deep value beside its item id.
            const Json metadata = {{"itemId", 123}, {"deep", test::nested_arrays(depth - 1)}};
            test::IpaSpec spec;
            spec.metadata = false;
            spec.binary_plists = binary;
            spec.files.push_back({"iTunesMetadata.plist", encoded(metadata, binary)});
            const auto package = root() / "deep.ipa";
            test::write_ipa(package, spec);
            auto verified = downloads::verify_ipa_metadata(package, request);
            if (within)
                EXPECT_EQ(verified, std::nullopt) << *verified;
            else
                EXPECT_EQ(verified, std::optional<std::string>("Не удалось прочитать метаданные IPA."));

            // The phone's properties as ideviceinfo prints them.
            const std::string answer = encoded(Json{{"DeviceName", "Anna"}, {"deep", test::nested_arrays(depth - 1)}}, binary);
            auto info = devices::device_info(udid, &answer);
            EXPECT_EQ(info.accessible, within);
            EXPECT_EQ(info.name, within ? "Anna" : "iPhone");

            // The app list, keyed by bundle id, one app holding the deep value.
            const Json app = {{"CFBundleIdentifier", "com.example.demo"},
                              {"Path", "/var/App.app"},
                              {"deep", test::nested_arrays(depth - 2)}};
            auto apps = parse_app_list(encoded(Json{{"com.example.demo", app}}, binary));
            if (within) {
                ASSERT_TRUE(apps) << apps.error().message;
                ASSERT_EQ(apps->size(), 1u);
                EXPECT_EQ(apps->front().bundleId, "com.example.demo");
            } else {
                EXPECT_EQ(apps.error(), CommandError::make("invalid_response", "Не удалось разобрать список приложений."));
            }

            // The installer's list of installed apps, as the confirmation reads it.
            auto installed = install::parse_installed_entries(encoded(Json::array({app}), binary), "com.example.demo");
            if (within)
                EXPECT_EQ(installed, true);
            else
                EXPECT_EQ(installed.error(), CommandError::make("invalid_response",
                                                                "Не удалось проверить наличие приложения на iPhone."));
        }
    }
}

TEST_F(DeepPlistCallers, a_list_at_the_limit_parses_and_frees_on_a_small_thread_stack)
{
    // The command workers and the verification's helpers run on default stacks (8 MiB, or 2 MiB
    // where the limit is unlimited); a small fraction of that takes the deepest list accepted.
    const std::string xml = test::deep_xml_arrays(limit);
    const std::string binary = test::deep_binary_arrays(limit);
    bool xml_read = false;
    bool binary_read = false;
    auto ran = platform::run_on_sized_thread(256 * 1024, [&] {
        xml_read = install::parse_installed_entries(xml, "x").has_value();
        binary_read = install::parse_installed_entries(binary, "x").has_value();
    });
    ASSERT_TRUE(ran);
    EXPECT_TRUE(xml_read);
    EXPECT_TRUE(binary_read);
}

class NulInPlistText : public test::TempHome {};

TEST_F(NulInPlistText, each_reader_treats_a_text_or_key_holding_nul_as_unusable_and_lives)
{
    // Guards against libplist 2.2 asserting, and so ending the program, on a U+0000 inside a string or key.
    const std::string udid = "00008030-001A2B3C4D5E6F70";
    const std::string nul("\0", 1);
    // Each reader's outcome as one line of text.
    auto device = [&](const std::string& bytes) {
        auto info = devices::device_info(udid, &bytes);
        return info.accessible ? "phone " + info.name : std::string("silent");
    };
    auto apps = [](const std::string& bytes) {
        auto list = parse_app_list(bytes);
        if (!list) return list.error().message;
        std::string out = "apps:";
        for (const auto& app : *list) out += " " + app.bundleId + "=" + app.name;
        return out;
    };
    auto store_ids = [](const std::string& bytes) {
        auto list = parse_app_list(bytes);
        if (!list) return list.error().message;
        std::string out = "ids:";
        for (const auto& app : *list) out += " " + app.bundleId + "=" + app.appStoreId.value_or("none");
        return out;
    };
    auto installed = [](const std::string& bytes) {
        auto found = install::parse_installed_entries(bytes, "com.example.demo");
        if (!found) return found.error().message;
        return std::string(*found ? "installed" : "not installed");
    };
    auto package = [&](const std::string& bytes) {
        test::IpaSpec spec;
        spec.metadata = false;
        spec.files.push_back({"iTunesMetadata.plist", bytes});
        test::write_ipa(root() / "nul.ipa", spec);
        records::DownloadRequest request{"Demo", "com.example.demo", "123", {}, {}, {}};
        return downloads::verify_ipa_metadata(root() / "nul.ipa", request).value_or("verified");
    };
    const Json app = {{"CFBundleIdentifier", "com.example.demo"}, {"CFBundleName", "Demo"}, {"Path", "/var/App.app"}};
    auto with = [](Json value, const std::string& key, const Json& member) {
        value[key] = member;
        return value;
    };
    const std::string no_app = "apps: com.example.other=Other";
    const Json other = {{"CFBundleIdentifier", "com.example.other"}, {"CFBundleName", "Other"}};
    const struct {
        std::function<std::string(const std::string&)> read;
        Json document;
        std::string outcome;
        const char* why;
        std::optional<std::string> xml_outcome = std::nullopt; // when XML reads otherwise
    } cases[] = {
        {device, {{"DeviceName", "An" + nul + "na"}}, "phone Anna", "the phone's name loses the control character"},
        {device, {{"DeviceName", "Anna"}, {"x" + nul + "y", 1}}, "phone Anna", "a key beside the phone's name"},
        {apps, {{"com.example.demo", with(app, "CFBundleDisplayName", "De" + nul + "mo")}}, "apps: com.example.demo=Demo",
         "a display name falls back to the bundle name"},
        {apps, Json::array({with(app, "CFBundleIdentifier", "com.example" + nul + ".demo"), other}), no_app,
         "an app whose identifier holds it is skipped"},
        {apps, {{"com.example" + nul + ".demo", {{"CFBundleName", "Demo"}}}, {"com.example.other", other}}, no_app,
         "a keyed entry naming itself nowhere else is skipped"},
        {apps, {{"com.example" + nul + ".key", app}}, "apps: com.example.demo=Demo",
         "a keyed entry naming itself inside is kept"},
        {apps, Json::array({with(app, "x" + nul + "y", 1)}), "apps: com.example.demo=Demo", "a key inside an app"},
        {apps, Json::array({{{"CFBundleIdentifier" + nul + ".x", "com.example.demo"}}, other}), no_app,
         "a key holding it is not the key before it"},
        {store_ids, Json::array({with(app, "iTunesMetadata", {{"itemId", "1234" + nul + " 56789"}})}),
         "ids: com.example.demo=none", "an item id holding it is no id"},
        {store_ids, Json::array({with(app, "iTunesMetadata", {{"itemId", "1234"}, {"x" + nul + "y", 1}})}),
         "ids: com.example.demo=1234", "a key beside the item id in an app's metadata"},
        {installed, Json::array({with(app, "CFBundleIdentifier", "com.example.demo" + nul)}), "not installed",
         "an identifier holding it matches no app"},
        {installed, Json::array({with(app, "x" + nul + "y", 1)}), "installed", "a key beside the identifier"},
        {package, {{"itemId", "123" + nul}}, "ID скачанного пакета не совпадает с выбранным приложением.",
         "an item id holding it is another id"},
        {package, {{"itemId", 123}, {"x" + nul + "y", 1}}, "verified", "a key beside the item id"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(test::binary_plist_of(c.document)), c.outcome) << "binary: " << c.why;
        EXPECT_EQ(c.read(test::binary_plist_of(c.document, test::NulTexts::Ascii)), c.outcome)
            << "binary ASCII: " << c.why;
        // XML holds the NUL as a raw byte (the character reference is refused), kept whole as in
        // the binary form: a text holding it is unusable as a text, and so is a key.
        EXPECT_EQ(c.read(test::xml_plist_of(c.document)), c.xml_outcome.value_or(c.outcome)) << "XML: " << c.why;
    }
}

class NulThroughThePhoneRoute : public test::DeviceLibHome {};

TEST_F(NulThroughThePhoneRoute, list_apps_reads_a_phone_answer_holding_nul_through_its_child)
{
    // Guards against a phone's app list with a U+0000 in a name or key ending the program once the
    // child has handed it on.
    const std::string nul("\0", 1);
    install_fake_library();
    test::ScopedVariable tools_base("TEZMAR_TEST_TOOLS_BASE", app_dir().string());
    test::ScopedVariable tools_scenario("TEZMAR_FAKE_SCENARIO", (root() / "tools.json").string());
    test::link_fake("ideviceinstaller", tools_bin() / "ideviceinstaller");
    device_library::set_child_program(std::filesystem::path(TEZMAR_FAKES_DIR) / "quindal_child");
    const Json other = {{"CFBundleName", "Other"}};
    const struct {
        Json answer;
        std::vector<std::string> apps;
        bool through_child;
        const char* why;
    } cases[] = {
        // Texts past ASCII, which the child's binary answer keeps in UTF-16 whole; an ASCII one
        // libplist cuts at the NUL before the child sees it.
        {{{"com.example.demo", {{"CFBundleDisplayName", "Дe" + nul + "mo"}, {"CFBundleName", "Demo"}}}},
         {"com.example.demo=Demo"},
         true,
         "a display name holding it falls back to the bundle name"},
        // libplist 2.2 hands a key out only through a call that asserts it holds no NUL, so the
        // child ends and the installer's listing of the same answer is read instead.
        {{{"com.exampleé" + nul + ".demo", {{"CFBundleName", "Demo"}}}, {"com.example.other", other}},
         {"com.example.other=Other"},
         false,
         "a key holding it names no app"},
    };
    for (const auto& c : cases) {
        const auto answer = root() / "apps.plist";
        test::write_text(answer, test::binary_plist_of(c.answer));
        set_scenario({{"phones", {{test::phone_udid, {{"appsFile", answer.string()}}}}}});
        std::filesystem::remove(root() / "tools.log");
        test::write_text(root() / "tools.json",
                         json::dump(Json{{"log", (root() / "tools.log").string()},
                                         {"ideviceinstaller",
                                          {{"syntax", "legacy"},
                                           {"phones", {{test::phone_udid, {{"list", {{"phoneAnswerFile", answer.string()}}}}}}}}}}));
        auto apps = list_apps(test::phone_udid);
        ASSERT_TRUE(apps) << c.why << ": " << apps.error().message;
        std::vector<std::string> read;
        for (const auto& app : *apps) read.push_back(app.bundleId + "=" + app.name);
        EXPECT_EQ(read, c.apps) << c.why;
        EXPECT_EQ(!std::filesystem::exists(root() / "tools.log"), c.through_child) << c.why;
    }
}

TEST(AppListBudget, real_lists_with_metadata_in_every_app_are_read_whole)
{
    // Lists of real density, every app's metadata read from data or as a dictionary: each app's own
    // metadata is read, none is lost to a limit on the list's values.
    auto metadata = [](int i) {
        Json dict = {{"itemId", 100000000 + i}, {"bundleShortVersionString", "1.0"}, {"apple-id", "buyer@example.com"}};
        for (int k = 0; k < 290; ++k) dict["k" + std::to_string(k)] = i * 1000 + k; // about 600 nodes, as a phone's
        return dict;
    };
    constexpr int count = 300;
    std::string as_data = "<dict>";
    Json as_dict = Json::object();
    for (int i = 0; i < count; ++i) {
        const std::string id = "com.example.app" + std::to_string(i);
        std::string attributes;
        Json app = Json::object();
        for (int k = 0; k < 28; ++k) {
            attributes += "<key>Attribute" + std::to_string(k) + "</key><string>value " + std::to_string(k) + "</string>";
            app["Attribute" + std::to_string(k)] = "value " + std::to_string(k);
        }
        as_data += "<key>" + id + "</key><dict><key>CFBundleIdentifier</key><string>" + id + "</string>" + attributes +
                   "<key>iTunesMetadata</key><data>" + base64_encode(test::binary_plist_of(metadata(i))) +
                   "</data></dict>";
        app["CFBundleIdentifier"] = id;
        app["iTunesMetadata"] = metadata(i);
        as_dict[id] = app;
    }
    const std::string data_list = xml_document(as_data + "</dict>");
    const struct {
        std::string list;
        const char* why;
    } cases[] = {
        {data_list, "XML, metadata as data"},
        {test::xml_plist_of(as_dict), "XML, metadata as dictionaries"},
        {test::binary_plist_of(as_dict), "binary, metadata as dictionaries"},
    };
    for (const auto& c : cases) {
        auto apps = parse_app_list(c.list);
        ASSERT_TRUE(apps) << c.why << ": " << apps.error().message;
        ASSERT_EQ(apps->size(), static_cast<std::size_t>(count)) << c.why;
        // Every app's own metadata was read: its store id is its number's.
        for (const auto& app : *apps)
            EXPECT_EQ(app.appStoreId, std::to_string(100000000 + std::stoi(app.bundleId.substr(15)))) << c.why;
    }
}

class ExpandingPlistReaders : public test::DeviceFakes {};

TEST_F(ExpandingPlistReaders, each_reader_answers_a_small_list_of_shared_objects_in_memory_following_its_size)
{
    // Guards against a few hundred bytes of shared binary objects costing hundreds of megabytes, as
    // when every reference was copied.
    const std::string udid = "00008030-001A2B3C4D5E6F70";
    const struct {
        Json expanding;
        const char* why;
    } cases[] = {
        {{{"$doubling", 21}}, "4,194,303 values if copied"},
        {{{"$doubling", 64}}, "2^65 values if copied"},
    };
    tools({"idevice_id", "ideviceinfo", "ideviceinstaller"});
    // The phone route's child finds no device library and the installer tool answers instead.
    test::ScopedVariable tools_base("TEZMAR_TEST_TOOLS_BASE", app_dir().string());
    device_library::set_child_program(std::filesystem::path(TEZMAR_FAKES_DIR) / "quindal_child");
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto folder = root() / std::to_string(round++);
        std::filesystem::create_directories(folder);
        const Json app = {{"CFBundleIdentifier", "com.example.demo"}, {"Path", "/var/App.app"}, {"more", c.expanding}};
        const std::string info = test::binary_plist_of(Json{{"DeviceName", "Anna"}, {"more", c.expanding}});
        const std::string apps = test::binary_plist_of(Json::array({app}));
        const std::string metadata = test::binary_plist_of(Json{{"itemId", 123}, {"more", c.expanding}});
        test::write_text(folder / "info.plist", info);
        // The app list and the installed-app check both read this answer.
        test::write_text(folder / "apps.plist", apps);
        test::IpaSpec spec;
        spec.metadata = false;
        spec.files.push_back({"iTunesMetadata.plist", metadata});
        test::write_ipa(folder / "expanding.ipa", spec);

        const Json listing = {{"stdoutFile", (folder / "apps.plist").string()}};
        scenario({{"idevice_id", {{"udids", {udid}}}},
                  {"ideviceinfo", {{"phones", {{udid, {{"stdoutFile", (folder / "info.plist").string()}}}}}}},
                  {"ideviceinstaller", {{"phones", {{udid, {{"list", listing}}}}}}}});

        // Each reader's answer in one line, read in a child whose peak is its own.
        auto run = test::run_in_child([&] {
            std::string answers;
            auto devices = devices::list_devices();
            if (!devices || devices->size() != 1) return std::string("no device list");
            answers += "device: " + std::string(devices->front().accessible ? "read" : "unread") + " " +
                       devices->front().name + "\n";
            auto listed = list_apps(udid);
            answers += "apps: " + (listed ? std::to_string(listed->size()) : listed.error().message) + "\n";
            auto installed = install::find_installed_app(udid, "com.example.demo");
            answers += "installed: " + (installed ? std::string(*installed ? "yes" : "no") : installed.error().message) + "\n";
            records::DownloadRequest request{"Demo", "com.example.demo", "123", {}, {}, {}};
            answers += "package: " + downloads::verify_ipa_metadata(folder / "expanding.ipa", request).value_or("verified");
            return answers;
        });
        ASSERT_TRUE(run);
        EXPECT_EQ(run->outcome, "device: read Anna\n"
                                "apps: 1\n"
                                "installed: yes\n"
                                "package: verified");
        EXPECT_LT(run->peak_growth, memory_bound(info.size() + 2 * apps.size() + metadata.size()));
    }
}

// 20 arrays, each referring twice to the next, the last twice to 4,096 bytes of data whose length
// is written as a 16-byte integer: 4,418 bytes, of which a copying reader makes 2^20 copies.
std::string shared_data_with_wide_length()
{
    std::vector<std::string> objects;
    for (std::uint32_t level = 0; level < 20; ++level) objects.push_back(array_object({level + 1, level + 1}));
    std::string data("\x4F\x14", 2);
    data += std::string(14, '\0') + std::string("\x10\x00", 2) + std::string(4096, 'd');
    objects.push_back(data);
    return test::binary_plist_of_objects(objects);
}

// A binary app list of `entries` references to one app dictionary whose store metadata is `blob`.
std::string shared_metadata_list(const std::string& blob, std::size_t entries)
{
    auto ascii = [](std::string_view text) { return marker(0x5, text.size()) + std::string(text); };
    std::string app = marker(0xD, 2);
    for (std::uint32_t ref : {2u, 4u, 3u, 5u}) put_u32(app, ref);
    return test::binary_plist_of_objects({array_object(std::vector<std::uint32_t>(entries, 1)), app,
                                          ascii("CFBundleIdentifier"), ascii("com.example.demo"),
                                          ascii("iTunesMetadata"), marker(0x4, blob.size()) + blob});
}

// An XML app list of `apps` apps, each with its own copy of `blob` as its store metadata, but for
// app `other`, whose metadata is `other_blob`.
std::string copied_metadata_list(const std::string& blob, std::size_t apps, std::size_t other = SIZE_MAX,
                                 const std::string& other_blob = {})
{
    // Encoded once: thousands of encodings took a quarter of the sanitizer build's fresh process.
    const std::string text = base64_encode(blob);
    std::string body = "<array>";
    body.reserve(apps * (text.size() + 120));
    for (std::size_t i = 0; i < apps; ++i)
        body += "<dict><key>CFBundleIdentifier</key><string>com.example.app" + std::to_string(i) +
                "</string><key>iTunesMetadata</key><data>" + (i == other ? base64_encode(other_blob) : text) +
                "</data></dict>";
    return xml_document(body + "</array>");
}

// The app list's answer in one line: how many apps, and their store ids.
std::string apps_and_ids(std::string_view list)
{
    auto apps = parse_app_list(list);
    if (!apps) return apps.error().message;
    std::map<std::string, std::size_t> ids;
    for (const auto& app : *apps) ++ids[app.appStoreId.value_or("none")];
    std::string out = std::to_string(apps->size()) + " apps;";
    for (const auto& [id, count] : ids) out += " " + std::to_string(count) + "x " + id;
    return out;
}

// A binary app list of `apps` apps, each with a data object of its own holding `blob` as its
// store metadata.
std::string binary_list_with_metadata_data(const std::string& blob, std::size_t apps)
{
    auto ascii = [](std::string_view text) { return marker(0x5, text.size()) + std::string(text); };
    std::vector<std::string> objects{std::string(), ascii("CFBundleIdentifier"), ascii("iTunesMetadata")};
    std::vector<std::uint32_t> entries;
    for (std::size_t i = 0; i < apps; ++i) {
        const auto at = static_cast<std::uint32_t>(objects.size());
        objects.push_back(ascii("com.example.app" + std::to_string(i)));
        objects.push_back(marker(0x4, blob.size()) + blob);
        std::string app = marker(0xD, 2);
        for (std::uint32_t ref : {1u, 2u, at, at + 1}) put_u32(app, ref);
        objects.push_back(app);
        entries.push_back(at + 2);
    }
    objects[0] = array_object(entries);
    return test::binary_plist_of_objects(objects);
}

TEST(AppListBudget, reading_a_phone_of_5000_apps_peaks_within_32_mb_and_a_few_times_the_answer)
{
    // Guards against every store metadata blob's document being kept until the whole list is read,
    // which made a list of blobs cost several times its size.
    Json fields = {{"itemId", 123}, {"bundleShortVersionString", "1.0"}, {"apple-id", "buyer@example.com"}};
    for (int k = 0; k < 290; ++k) fields["k" + std::to_string(k)] = 1000 + k; // about 600 nodes, as a phone's
    const std::string blob = test::binary_plist_of(fields);
    constexpr std::size_t apps = 5000;
    // `factor` times the answer, beside 32 MB: a list whose bulk is its blobs is read a blob at a
    // time, so beside a binary answer it holds its records and one blob's document, well within
    // the answer's size again, where every blob's document kept takes twice that (93 MiB for an
    // answer of 42 in the test tree); an XML answer's blobs are decoded beside it first.
    const struct {
        std::function<std::string()> list;
        std::uint64_t factor;
        const char* why;
    } cases[] = {
        {[&] { return binary_list_with_metadata_data(blob, apps); }, 1, "binary, metadata as data"},
        {[&] { return copied_metadata_list(blob, apps); }, 2, "XML, metadata as data"},
        {[] { return test::app_list_with_metadata(apps, 600, true); }, 4, "binary, metadata as dictionaries"},
        {[] { return test::app_list_with_metadata(apps, 600, false); }, 4, "XML, metadata as dictionaries"},
    };
    // Fewer apps would hide the kept documents under the 32 MB, and each fresh process of the
    // sanitizer build takes 16-31 s of processor time to make and read its list: on two loaded
    // cores, more than the usual hang guard.
    constexpr auto guard = 5 * test::HANG_GUARD;
    for (const auto& c : cases) {
        // In a fresh process of its own, the list made there; blocks freed go back to use at once,
        // as without sanitizers, so that blobs' documents let go of show apart from those kept.
        std::string list;
        auto run = test::run_in_fresh_process(
            c.why, [&] { list = c.list(); },
            [&] {
                auto read = parse_app_list(list);
                if (!read) return read.error().message;
                std::size_t ids = 0;
                for (const auto& app : *read) ids += app.appStoreId ? 1 : 0;
                return std::to_string(read->size()) + " apps, " + std::to_string(ids) + " store ids; answer of " +
                       std::to_string(list.size());
            },
            test::Quarantine::Off, guard);
        ASSERT_TRUE(run) << c.why;
        // No assertion may end the test here: the fresh process passes this way before its own call.
        const std::size_t size_at = run->outcome.find("; answer of ");
        EXPECT_EQ(run->outcome.substr(0, size_at), "5000 apps, 5000 store ids") << c.why;
        const std::uint64_t size = size_at == std::string::npos ? 0 : std::stoull(run->outcome.substr(size_at + 12));
        const std::uint64_t bound = (32u << 20) + c.factor * size;
        EXPECT_LT(run->peak_growth, bound) << c.why << ": " << (run->peak_growth >> 20) << " MiB for an answer of "
                                           << (size >> 20) << " MiB";
    }
}

// An XML list of `apps` apps whose name, version and signer are each `chars` characters of four
// bytes, 200 of which their records keep.
std::string apps_of_long_texts(std::size_t apps, std::size_t chars)
{
    std::string body = "<array>";
    for (std::size_t i = 0; i < apps; ++i) {
        std::string text;
        for (std::size_t c = 0; c < chars; ++c) text += "\xF0\x9F\x98" + std::string(1, static_cast<char>(0x80 + (i + c) % 64));
        body += "<dict><key>CFBundleIdentifier</key><string>com.example.app" + std::to_string(i) +
                "</string><key>CFBundleDisplayName</key><string>" + text +
                "</string><key>CFBundleShortVersionString</key><string>" + text +
                "</string><key>SignerIdentity</key><string>" + text + "</string></dict>";
    }
    return xml_document(body + "</array>");
}

TEST(AppListBudget, an_xml_list_of_texts_clipped_for_the_records_holds_no_clipping_besides_them)
{
    // Guards against each clipped name, version and signer of an XML list remembered beside its
    // record, though no text of an XML list is met twice: 20,000 apps whose texts each drop 30
    // characters to their clipping peaked at 195 MB against 143 MB.
    constexpr std::size_t apps = 5000;
    const std::size_t chars[2] = {200, 230}; // clipping keeps the first whole, drops 120 bytes of the second
    std::uint64_t growth[2] = {};
    for (int s = 0; s < 2; ++s) {
        std::string list;
        auto run = test::run_in_fresh_process(
            std::to_string(chars[s]), [&] { list = apps_of_long_texts(apps, chars[s]); },
            [&] {
                auto read = parse_app_list(list);
                if (!read) return read.error().message;
                return std::to_string(read->size()) + " apps, named in " + std::to_string(read->front().name.size()) +
                       " bytes";
            },
            test::Quarantine::Off);
        ASSERT_TRUE(run);
        // No assertion may end the test here: the fresh process passes this way before its own call.
        EXPECT_EQ(run->outcome, "5000 apps, named in 800 bytes");
        growth[s] = run->peak_growth;
    }
    // The longer texts cost what they add to the list, read into its document (1.7 to 2.9 MB
    // here): less than half of what remembering each clipping holds, 800 bytes three times an app.
    const std::uint64_t remembered = apps * 3 * 800;
    EXPECT_LT(growth[1], growth[0] + remembered / 2)
        << (growth[0] >> 10) << " KiB for texts kept whole, " << (growth[1] >> 10) << " KiB for texts clipped";
}

TEST(SharedPlistObjects, each_reader_answers_lists_whose_shared_objects_a_copying_reader_multiplied)
{
    // Guards against a list, or the metadata read from it, costing what its shared objects would be
    // copied into rather than its own size: a blob shared by every entry is read once, a blob
    // copied into every app once per app.
    const std::string wide = shared_data_with_wide_length();
    ASSERT_EQ(wide.size(), 4418u);
    const std::string doubling_20 = test::binary_plist_of(Json{{"itemId", 1}, {"m", {{"$doubling", 20}}}});
    const std::string doubling_12 = test::binary_plist_of(Json{{"itemId", 1}, {"m", {{"$doubling", 12}}}});
    const std::string plain = test::binary_plist_of(Json{{"itemId", 7}});
    const struct {
        std::string list;
        std::function<std::string(const std::string&)> read;
        std::string answer;
        const char* why;
    } cases[] = {
        {wide, [](const std::string& list) {
             auto found = install::parse_installed_entries(list, "com.example.demo");
             return found ? std::string(*found ? "installed" : "not installed") : found.error().message;
         },
         "not installed", "shared data with a wide length, as the installed apps"},
        {copied_metadata_list(plain, 100, 50, wide), apps_and_ids, "100 apps; 99x 7 1x none",
         "that data as one app's metadata among a hundred"},
        {shared_metadata_list(doubling_20, 16), apps_and_ids, "1 apps; 1x 1",
         "16 entries of a binary list sharing a blob of 2^21 values if copied"},
        {shared_metadata_list(doubling_12, 2000), apps_and_ids, "1 apps; 1x 1",
         "2,000 entries sharing one blob"},
        {copied_metadata_list(doubling_12, 32), apps_and_ids, "32 apps; 32x 1", "32 XML apps each with a copy of a blob"},
        {xml_document("<string>" + repeat("&amp;", 800000) + "</string>"), apps_and_ids,
         "Неожиданный формат списка приложений.", "800,000 entities in one text: read, and no app list"},
    };
    for (const auto& c : cases) {
        auto run = test::run_in_child([&] { return c.read(c.list); });
        ASSERT_TRUE(run) << c.why;
        EXPECT_EQ(run->outcome, c.answer) << c.why;
        EXPECT_LT(run->peak_growth, memory_bound(c.list.size())) << c.why;
    }
}

TEST(SharedPlistObjects, a_phone_answer_of_800000_entities_in_one_text_is_read_in_one_pass)
{
    // Guards against a text's entities each moving the rest of the text: 800,000 "&amp;" in one
    // 4 MB text took most of a minute.
    const std::string many =
        xml_document("<dict><key>DeviceName</key><string>" + repeat("&amp;", 800000) + "</string></dict>");
    auto run = test::run_in_child([&] {
        const auto info = devices::device_info("00008030-001A2B3C4D5E6F70", &many);
        std::string answer = info.accessible ? "read " + std::to_string(info.name.size()) : "unread";
        auto installed = install::parse_installed_entries(many, "x");
        return answer + "; " + (installed ? std::string("installed?") : installed.error().message);
    });
    ASSERT_TRUE(run);
    // The name is clipped as any long name is; a dictionary is no list of installed apps.
    EXPECT_EQ(run->outcome, "read 200; Некорректный ответ проверки приложения.");
    EXPECT_LT(run->peak_growth, memory_bound(many.size()));
}

class PackageLists : public test::TempHome {};

TEST_F(PackageLists, metadata_of_a_million_references_to_one_value_is_read_in_memory_following_its_size)
{
    // Guards against a few kilobytes of package inflating to a 4 MB list of a million references to
    // one text, each copied into a value of its own.
    std::string dict = marker(0xD, 2);
    for (std::uint32_t ref : {1u, 2u, 3u, 4u}) put_u32(dict, ref);
    const std::string metadata = test::binary_plist_of_objects(
        {dict, marker(0x5, 6) + "itemId", marker(0x5, 4) + "more", std::string("\x11\x00\x7b", 3),
         array_object(std::vector<std::uint32_t>(1'000'000, 5)), marker(0x5, 64) + std::string(64, 't')});
    ASSERT_LT(metadata.size(), downloads::package_plist_limit);
    test::IpaSpec spec;
    spec.metadata = false;
    spec.files.push_back({"iTunesMetadata.plist", metadata});
    const auto package = root() / "inflating.ipa";
    test::write_ipa(package, spec);
    ASSERT_LT(std::filesystem::file_size(package), 64u << 10);

    auto run = test::run_in_child([&] {
        records::DownloadRequest request{"Demo", "com.example.demo", "123", {}, {}, {}};
        return downloads::verify_ipa_metadata(package, request).value_or("verified");
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->outcome, "verified");
    EXPECT_LT(run->peak_growth, memory_bound(metadata.size()));
}

class HostileLists : public test::TempHome {};

TEST_F(HostileLists, each_shape_is_answered_through_its_reader_in_memory_following_its_size)
{
    // Guards against the shapes that made libplist 2.2 quadratic or copy shared objects: arrays read
    // by index, repeated keys, many keys in one dictionary, shared arrays doubling at every level,
    // thousands of apps with large metadata, one object named under thousands of numbers, lists of
    // one-byte references; and the markup that made expat slow: a comment of many slices, a DTD's
    // attribute defaults, attributes by the hundred thousand. No timing is asserted here
    // (bench/plist_shapes.cpp measures it); the hang guard of run_in_child ends a reader that
    // never answers.
    const auto shapes = test::hostile_shapes(root());
    ASSERT_EQ(shapes.size(), 23u);
    for (const auto& shape : shapes) {
        // Memory this process freed but still holds would be reused by the child unseen.
        ::malloc_trim(0);
        auto run = test::run_in_child(shape.answer);
        ASSERT_TRUE(run) << shape.name;
        EXPECT_EQ(run->outcome, shape.expected) << shape.name;
        EXPECT_LT(run->peak_growth, memory_bound(shape.input_bytes)) << shape.name << ", " << shape.input_bytes << " bytes";
    }
}

} // namespace
} // namespace quindal
