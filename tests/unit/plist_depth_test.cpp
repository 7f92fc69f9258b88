/*
 * Exercises the checks that stand between property lists from outside and libplist, which walks
 * nested lists by recursion and makes a node for each reference to a shared object. Helpers build
 * XML text and raw binary objects by hand, and tables of cases give them to plist_within_limits
 * with the expected verdict. Fixtures then send such lists through the readers of phone
 * properties, app lists, installed apps and package metadata, and compare each answer with that
 * reader's own error text. Where memory matters, the reading runs in a child process that returns
 * one line of text and its peak growth. The last part models how libplist 2.2 decodes entities and
 * holds both the charge made for them and libplist itself against that model.
 */
#include <cstring>
#include <functional>
#include <random>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "appstore/package_verify.hpp"
#include "common/base64.hpp"
#include "common/plist_depth.hpp"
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
#include "support/temp_home.hpp"

namespace quindal {
namespace {

using json::Json;

constexpr std::size_t limit = plist_depth_limit;

// The space is reserved up front because the callers ask for as many as 800,000 copies; an empty
// piece or zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The body goes in exactly as given, with nothing escaped or balanced, so a case can pass stray
// closes, comments and broken entities straight to the check.
std::string xml_document(std::string_view body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + std::string(body) + "</plist>";
}

// Writes the highest byte first, the order binary property lists use for lengths, references and
// offsets: 1000 becomes 00 00 03 E8.
void put_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A binary object's marker with its count, after it as a 4-byte integer past 14.
std::string marker(unsigned type, std::size_t count)
{
    // The type fills the high four bits and the count the low four, where 15 means that the real
    // count follows. An array of 3 is the single byte A3; an array of 1000 is AF, then 12 for a
    // four-byte integer, then 00 00 03 E8. A count of exactly 15 already needs the long form.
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

// Binary bytes that libplist makes exactly `nodes` nodes of, from a few thousand references: the
// top array refers to one array of a thousand nodes again and again, then to an empty array.
std::string expanding_to(std::uint64_t nodes)
{
    // Object 1 is an array with 999 references to the empty array, so each reference to it makes
    // 1000 nodes, and a direct reference to object 2 makes one. The top array is the remaining
    // node, hence nodes - 1. For 2003 nodes the top holds two references to object 1 and two to
    // object 2: 1 + 2000 + 2. Zero must not be passed, because nodes - 1 would wrap.
    std::vector<std::uint32_t> top(static_cast<std::size_t>((nodes - 1) / 1000), 1);
    top.insert(top.end(), static_cast<std::size_t>((nodes - 1) % 1000), 2);
    return test::binary_plist_of_objects({array_object(top), array_object(std::vector<std::uint32_t>(999, 2)),
                                          array_object({})});
}

// An array referring `times` times to one array that refers a thousand times to a text of 6,400
// bytes: a few kilobytes that libplist copies into `times` thousand texts.
std::string shared_long_text(std::size_t times)
{
    // Counted by nodes alone this is small: 1 + 1001 for each time. The binary table divides the
    // node limit by 101001, which is one array and a thousand texts at 101 each, matching one node
    // plus one more for every 64 of the 6,400 bytes. The list there has only about a hundredth of
    // the limit in nodes, so its refusal depends on the text's length being charged.
    return test::binary_plist_of_objects({array_object(std::vector<std::uint32_t>(times, 1)),
                                          array_object(std::vector<std::uint32_t>(1000, 2)),
                                          marker(0x5, 6400) + std::string(6400, 'x')});
}

// Objects 1..depth: a chain of `depth` arrays, each holding the next, the last empty.
std::vector<std::string> chain_after(std::vector<std::string> objects, std::uint32_t depth)
{
    // The chain starts right after the objects passed in, which must refer to it by that index.
    // With one object given and a depth of 3, object 1 refers to 2, object 2 refers to 3, and
    // object 3 is empty. Comparing i + 1 with depth, not i with depth - 1, keeps a depth of 0 from
    // wrapping; it still adds the one empty array.
    const auto first = static_cast<std::uint32_t>(objects.size());
    for (std::uint32_t i = 0; i + 1 < depth; ++i) objects.push_back(array_object({first + i + 1}));
    objects.push_back(array_object({}));
    return objects;
}

TEST(PlistDepth, xml_counts_open_containers_and_cannot_be_talked_into_fewer)
{
    // Opens and closes are kept apart so that cases can put misleading text between them. Each
    // repeated piece below really nests one level deeper, so the true depth is limit + 1, the
    // smallest that must be refused.
    const std::string opens = repeat("<array>", limit + 1);
    const std::string closes = repeat("</array>", limit + 1);
    // The misleading closes sit where a parser sees no end of an array. A count that lowered
    // itself for them would go up and down between 0 and 1 and accept the text. The 1000 closes
    // before the first open test the other end: a count allowed below zero would begin at -1000
    // and miss the limit by almost as much.
    const struct {
        std::string text;
        bool within;
        const char* why;
    } cases[] = {
        {test::deep_xml_arrays(limit), true, "at the limit"},
        {test::deep_xml_arrays(limit + 1), false, "one past the limit"},
        {test::xml_plist_of(test::nested_arrays(limit, Json::array({Json::array(), Json::object()}))), true,
         "<array/> and <dict/> at the bottom open nothing"},
        {test::xml_plist_of(Json{{"a", test::nested_arrays(limit - 1)}}), true, "dictionaries count as arrays do"},
        {test::xml_plist_of(Json{{"a", test::nested_arrays(limit)}}), false, "a dictionary on top of the limit"},
        {xml_document(repeat("<array></array>", 10000)), true, "many containers side by side"},
        {xml_document(repeat("<array><!--</array>-->", limit + 1) + closes), false, "closes inside comments"},
        {xml_document(repeat("<array><![CDATA[</array>]]>", limit + 1) + closes), false, "closes inside CDATA"},
        {xml_document(repeat("<array><?x </array>?>", limit + 1) + closes), false,
         "closes inside processing instructions"},
        {xml_document(repeat("<array><!DOCTYPE x [</array>]>", limit + 1) + closes), false,
         "closes inside a declaration's brackets"},
        {xml_document(repeat("<array a=\"</array>\">", limit + 1) + closes), false, "closes inside attribute values"},
        {xml_document(repeat("<array></dict>", limit + 1) + closes), false, "a close of the other kind"},
        {xml_document(repeat("</array>", 1000) + opens + closes), false, "closes before any open"},
        {xml_document(repeat("<array >", limit + 1) + closes), false, "an open written with a blank"},
        {xml_document(repeat("<array />", limit + 1)), false, "only <array/> exactly is empty"},
        {xml_document("<!--" + opens + "-->"), false, "opens inside a comment still count: the count errs high"},
        {xml_document(repeat("<arrays>", limit + 1)), true, "a longer tag name is no container"},
        {test::deep_xml_arrays(300000), false, "the 300,000-deep reproducer"},
        {"", true, "nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(plist_within_limits(c.text), c.within) << c.why;
}

TEST(PlistDepth, binary_walks_the_object_table_with_its_references_checked)
{
    // One byte short is enough: the trailer is the last 32 bytes, so each of its fields is now
    // read from the wrong place.
    std::string cut = test::deep_binary_arrays(3);
    cut.resize(cut.size() - 1);
    std::string wide_offsets = test::deep_binary_arrays(3);
    // Counted from the end, 26 is byte 6 of the 32-byte trailer, which gives the width of an
    // offset table entry. Nine bytes is wider than a 64-bit offset can be.
    wide_offsets[wide_offsets.size() - 26] = 9;
    // Two objects have two four-byte entries, so 32 + 8 bytes from the end is the highest byte of
    // the first one. Setting it to 7F moves the top object's offset past two billion, far beyond
    // the few bytes there are.
    std::string far_offset = test::deep_binary_arrays(2);
    // The first entry of the offset table, just before the second one and the 32-byte trailer.
    far_offset[far_offset.size() - 32 - 8] = '\x7f';
    // Claims 2,147,483,647 references in an object of six bytes. The count has to be compared with
    // the bytes left before anything is read or reserved for it. The literal holds no zero byte,
    // so appending it as a C string loses nothing.
    std::string lying_count = test::binary_plist_of_objects({std::string(1, static_cast<char>(0xAF)) + "\x12\x7f\xff\xff\xff"});
    // Cases pair a list at the limit with one just past it, so a change that moves a bound by one
    // shows up. In the shared array cases object 0 refers to object 2 directly and again through
    // object 1, and the direct way comes first. A walk that only marked object 2 as seen would
    // miss the longer way: a chain of limit - 1 reaches the limit directly but limit + 1 through
    // object 1. The 64 doubling levels would make 2^65 - 1 nodes, more than a 64-bit count can
    // hold, so adding up without a stop could wrap to a small number.
    const struct {
        std::string bytes;
        bool within;
        const char* why;
    } cases[] = {
        {test::deep_binary_arrays(limit), true, "at the limit"},
        {test::deep_binary_arrays(limit + 1), false, "one past the limit"},
        {test::deep_binary_arrays(100000), false, "the 100,000-deep reproducer"},
        {test::binary_plist_of(Json{{"a", test::nested_arrays(limit - 1)}, {"b", "text"}, {"c", 5}}), true,
         "a dictionary's values are followed"},
        {test::binary_plist_of(Json{{"a", "text"}, {"b", test::nested_arrays(limit)}}), false,
         "past the limit under a dictionary's second value"},
        {test::binary_plist_of(Json("text")), true, "a top object that is no container"},
        {test::binary_plist_of_objects(chain_after({array_object({1, 1})}, limit - 1)), true,
         "an array referenced twice is no cycle"},
        {expanding_to(plist_node_limit), true, "shared arrays expanding to the node limit"},
        {expanding_to(plist_node_limit + 1), false, "shared arrays expanding one node past it"},
        {test::binary_plist_of(Json{{"$doubling", 20}}), true, "20 levels each referring twice to the next: 2^21 nodes"},
        {test::binary_plist_of(Json{{"$doubling", 21}}), false, "21 such levels: 2^22 nodes"},
        {test::binary_plist_of(Json{{"a", "text"}, {"b", {{"$doubling", 21}}}}), false,
         "past the node limit under a dictionary's second value"},
        {test::binary_plist_of(Json{{"$doubling", 64}}), false, "the 64-level reproducer, past any counter"},
        {shared_long_text(plist_node_limit / 101001 + 1), false,
         "a long text shared past the limit counts its length, not only its node"},
        {test::binary_plist_of_objects(chain_after({array_object({2, 1}), array_object({2})}, limit - 2)), true,
         "a shared array met again one level deeper, then at the limit"},
        {test::binary_plist_of_objects(chain_after({array_object({2, 1}), array_object({2})}, limit - 1)), false,
         "a shared array measured first, met again one level deeper past the limit"},
        {test::binary_plist_of_objects({array_object({0})}), false, "an array holding itself"},
        {test::binary_plist_of_objects({array_object({1}), array_object({2}), array_object({1})}), false,
         "a longer cycle"},
        {test::binary_plist_of_objects({array_object({1})}), false, "a reference past the table"},
        {test::binary_plist_of_objects({array_object({})}, 1), false, "a top object past the table"},
        {lying_count, false, "a count larger than the bytes"},
        {cut, false, "a cut trailer"},
        {wide_offsets, false, "an offset width no table has"},
        {far_offset, false, "an object offset past the objects"},
        {"bplist00", false, "only the magic"},
    };
    for (const auto& c : cases) EXPECT_EQ(plist_within_limits(c.bytes), c.within) << c.why;
}

// Each place that hands outside bytes to libplist, with a list nesting `depth` deep in both forms.
class DeepPlistCallers : public test::TempHome {
protected:
    static std::string encoded(const Json& value, bool binary)
    {
        return binary ? test::binary_plist_of(value) : test::xml_plist_of(value);
    }
};

TEST_F(DeepPlistCallers, every_reader_takes_the_limit_and_refuses_one_past_it_with_its_own_text)
{
    // Guards against a property list deep enough to overflow libplist's recursion ending the program.
    const std::string udid = "00008030-001A2B3C4D5E6F70";
    // The third value is the item id, and it must match the itemId of 123 in the metadata below.
    // Otherwise the package would be refused for its id even when its depth is accepted.
    records::DownloadRequest request{"Demo", "com.example.demo", "123", {}, {}, {}};
    for (bool binary : {false, true}) {
        // The depth covers the whole document, so the wrappers around the deep value are taken off
        // it: one dictionary for the metadata and the phone's properties, hence depth - 1, and two
        // containers for the app lists, the outer list and the app itself, hence depth - 2. A new
        // reader with another wrapper needs its own subtraction, or the two depths no longer sit
        // on either side of the limit.
        for (std::size_t depth : {limit, limit + 1}) {
            const bool within = depth <= limit;
            SCOPED_TRACE(std::string(binary ? "binary" : "XML") + " at depth " + std::to_string(depth));

            // Package metadata: a dictionary holding the deep value beside its item id.
            const Json metadata = {{"itemId", 123}, {"deep", test::nested_arrays(depth - 1)}};
            test::IpaSpec spec;
            // The package gets its iTunesMetadata.plist from the files list below, so the deep
            // value is what the verification reads.
            spec.metadata = false;
            spec.binary_plists = binary;
            spec.files.push_back({"iTunesMetadata.plist", encoded(metadata, binary)});
            const auto package = root() / "deep.ipa";
            test::write_ipa(package, spec);
            auto verified = downloads::verify_ipa_metadata(package, request);
            // An empty optional means the package passed; a filled one holds the message for the
            // user. The message is dereferenced only when the comparison fails, and then it is
            // there, because GoogleTest evaluates what is streamed only on failure.
            if (within)
                EXPECT_EQ(verified, std::nullopt) << *verified;
            else
                EXPECT_EQ(verified, std::optional<std::string>("Не удалось прочитать метаданные IPA."));

            // The phone's properties as ideviceinfo prints them.
            const std::string answer = encoded(Json{{"DeviceName", "Anna"}, {"deep", test::nested_arrays(depth - 1)}}, binary);
            // The answer is handed in through the second argument, so this call needs no phone and
            // no tool.
            auto info = devices::device_info(udid, &answer);
            EXPECT_EQ(info.accessible, within);
            // A refused answer leaves the device in place with the general name and marked as not
            // accessible; the reader reports no separate error for it.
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
    // Both start as false, so the test also fails if the thread's body does not run to its end.
    // The assertions stay outside the thread and read these after the call.
    bool xml_read = false;
    bool binary_read = false;
    // 256 KiB is an eighth of a 2 MiB stack and a thirty-second of an 8 MiB one. If
    // plist_depth_limit is raised, this is the test that shows whether libplist's recursion still
    // fits.
    auto ran = platform::run_on_sized_thread(256 * 1024, [&] {
        // No app is called x, so the value itself is not of interest; has_value tells that the
        // list was parsed and not refused.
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
    // The length has to be given: built from the literal alone, the string would end at the NUL
    // and be empty, and every case below would test ordinary text.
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
    // Reads the same list as the lambda above but reports the store id, with the word none for an
    // app that has no usable one, so a dropped id can be told from a dropped app.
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
    // Each call writes the same nul.ipa again before verifying it, so cases leave nothing behind
    // for the next. The verification returns a message only when it refuses, and the word verified
    // stands for the empty result.
    auto package = [&](const std::string& bytes) {
        test::IpaSpec spec;
        spec.metadata = false;
        spec.files.push_back({"iTunesMetadata.plist", bytes});
        test::write_ipa(root() / "nul.ipa", spec);
        records::DownloadRequest request{"Demo", "com.example.demo", "123", {}, {}, {}};
        return downloads::verify_ipa_metadata(root() / "nul.ipa", request).value_or("verified");
    };
    const Json app = {{"CFBundleIdentifier", "com.example.demo"}, {"CFBundleName", "Demo"}, {"Path", "/var/App.app"}};
    // Takes the value by copy, so each case changes its own app and the shared one above stays as
    // it is.
    auto with = [](Json value, const std::string& key, const Json& member) {
        value[key] = member;
        return value;
    };
    const std::string no_app = "apps: com.example.other=Other";
    // A healthy neighbour in the list: a case that skips the app with the NUL must still show this
    // one, which proves that the reader dropped an entry and not the whole list.
    const Json other = {{"CFBundleIdentifier", "com.example.other"}, {"CFBundleName", "Other"}};
    // XML outcomes differ where the cut at the NUL leaves something usable. The phone's name is
    // read as "An" instead of "Anna". The key "com.example" + NUL + ".demo" ends as "com.example"
    // and so names an app, and "CFBundleIdentifier" + NUL + ".x" ends as the real key, so that
    // entry gets an identifier and, having no name, shows the identifier as its name.
    const struct {
        std::function<std::string(const std::string&)> read;
        Json document;
        std::string outcome;
        const char* why;
        std::optional<std::string> xml_outcome = std::nullopt; // when XML reads otherwise
    } cases[] = {
        {device, {{"DeviceName", "An" + nul + "na"}}, "phone Anna", "the phone's name loses the control character",
         "phone An"},
        {device, {{"DeviceName", "Anna"}, {"x" + nul + "y", 1}}, "phone Anna", "a key beside the phone's name"},
        {apps, {{"com.example.demo", with(app, "CFBundleDisplayName", "De" + nul + "mo")}}, "apps: com.example.demo=Demo",
         "a display name falls back to the bundle name"},
        {apps, Json::array({with(app, "CFBundleIdentifier", "com.example" + nul + ".demo"), other}), no_app,
         "an app whose identifier holds it is skipped"},
        {apps, {{"com.example" + nul + ".demo", {{"CFBundleName", "Demo"}}}, {"com.example.other", other}}, no_app,
         "a keyed entry naming itself nowhere else is skipped", "apps: com.example=Demo com.example.other=Other"},
        {apps, {{"com.example" + nul + ".key", app}}, "apps: com.example.demo=Demo",
         "a keyed entry naming itself inside is kept"},
        {apps, Json::array({with(app, "x" + nul + "y", 1)}), "apps: com.example.demo=Demo", "a key inside an app"},
        {apps, Json::array({{{"CFBundleIdentifier" + nul + ".x", "com.example.demo"}}, other}), no_app,
         "a key holding it is not the key before it", "apps: com.example.demo=com.example.demo com.example.other=Other"},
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
    // Each document is read in three encodings. The two binary ones must agree with each other, so
    // a case cannot set separate outcomes for them; only XML has an outcome of its own to fall
    // back from.
    for (const auto& c : cases) {
        EXPECT_EQ(c.read(test::binary_plist_of(c.document)), c.outcome) << "binary: " << c.why;
        EXPECT_EQ(c.read(test::binary_plist_of(c.document, test::NulTexts::Ascii)), c.outcome)
            << "binary ASCII: " << c.why;
        // XML holds the NUL as a raw byte (libplist refuses the character reference); libplist
        // keeps a text's length but zeroes what follows the NUL, and ends a key at it.
        EXPECT_EQ(c.read(test::xml_plist_of(c.document)), c.xml_outcome.value_or(c.outcome)) << "XML: " << c.why;
    }
}

class NulThroughThePhoneRoute : public test::DeviceLibHome {};

TEST_F(NulThroughThePhoneRoute, list_apps_reads_a_phone_answer_holding_nul_through_its_child)
{
    // Guards against a phone's app list with a U+0000 in a name or key ending the program once the
    // child has handed it on as XML.
    const std::string nul("\0", 1);
    install_fake_library();
    // Held in a named object so that the variable stays set until the end of the test; a temporary
    // would give it up at the end of this line.
    test::ScopedVariable tools_base("TEZMAR_TEST_TOOLS_BASE", app_dir().string());
    device_library::set_child_program(std::filesystem::path(TEZMAR_FAKES_DIR) / "quindal_child");
    const Json other = {{"CFBundleName", "Other"}};
    const struct {
        Json answer;
        std::vector<std::string> apps;
        const char* why;
    } cases[] = {
        // Texts past ASCII, which the child's binary answer keeps in UTF-16 and libplist reads
        // whole; an ASCII one it would cut at the NUL, which the readers' own table covers.
        {{{"com.example.demo", {{"CFBundleDisplayName", "Дe" + nul + "mo"}, {"CFBundleName", "Demo"}}}},
         {"com.example.demo=Demo"},
         "a display name holding it falls back to the bundle name"},
        {{{"com.exampleé" + nul + ".demo", {{"CFBundleName", "Demo"}}}, {"com.example.other", other}},
         {"com.example.other=Other"},
         "a key holding it names no app"},
    };
    // The answer file and the scenario that points to it are written before list_apps runs, since
    // the phone's answer is taken from them. Both cases use the same path, so each one replaces
    // the file of the one before.
    for (const auto& c : cases) {
        test::write_text(root() / "apps.plist", test::binary_plist_of(c.answer));
        set_scenario({{"phones", {{test::phone_udid, {{"appsFile", (root() / "apps.plist").string()}}}}}});
        auto apps = list_apps(test::phone_udid);
        ASSERT_TRUE(apps) << c.why << ": " << apps.error().message;
        std::vector<std::string> read;
        for (const auto& app : *apps) read.push_back(app.bundleId + "=" + app.name);
        EXPECT_EQ(read, c.apps) << c.why;
    }
}

class ExpandingPlistReaders : public test::DeviceFakes {};

TEST_F(ExpandingPlistReaders, each_reader_refuses_a_small_list_expanding_past_its_allowance_with_its_own_text_in_bounded_memory)
{
    // Guards against a few hundred bytes of shared binary objects making libplist build hundreds of
    // megabytes of nodes, past the limit of any list or within it but far past what their size allows.
    const std::string udid = "00008030-001A2B3C4D5E6F70";
    // L levels that each refer twice to the next make 1 + 2 + 4 + ... + 2^L nodes, which is
    // 2^(L+1) - 1. The 20-level list alone is accepted by plist_within_limits, as the binary table
    // above shows, so here its refusal has to come from the allowance that goes by the list's
    // size.
    const struct {
        Json expanding;
        const char* why;
    } cases[] = {
        {{{"$doubling", 21}}, "4,194,303 nodes, past the limit of any list"},
        {{{"$doubling", 20}}, "2,097,151 nodes: within that limit, far past a few hundred bytes' allowance"},
    };
    tools({"idevice_id", "ideviceinfo", "ideviceinstaller"});
    // The phone route's child finds no device library and the installer tool answers instead.
    test::ScopedVariable tools_base("TEZMAR_TEST_TOOLS_BASE", app_dir().string());
    device_library::set_child_program(std::filesystem::path(TEZMAR_FAKES_DIR) / "quindal_child");
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets a folder of its own, named 0 and 1, so no reader can pick up a list left
        // by the other case.
        const auto folder = root() / std::to_string(round++);
        std::filesystem::create_directories(folder);
        const Json app = {{"CFBundleIdentifier", "com.example.demo"}, {"Path", "/var/App.app"}, {"more", c.expanding}};
        test::write_text(folder / "info.plist",
                         test::binary_plist_of(Json{{"DeviceName", "Anna"}, {"more", c.expanding}}));
        // The app list and the installed-app check both read this answer.
        test::write_text(folder / "apps.plist", test::binary_plist_of(Json::array({app})));
        test::IpaSpec spec;
        spec.metadata = false;
        spec.files.push_back(
            {"iTunesMetadata.plist", test::binary_plist_of(Json{{"itemId", 123}, {"more", c.expanding}})});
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
            auto apps = list_apps(udid);
            answers += "apps: " + (apps ? std::to_string(apps->size()) : apps.error().message) + "\n";
            auto installed = install::find_installed_app(udid, "com.example.demo");
            answers += "installed: " + (installed ? std::string(*installed ? "yes" : "no") : installed.error().message) + "\n";
            records::DownloadRequest request{"Demo", "com.example.demo", "123", {}, {}, {}};
            answers += "package: " + downloads::verify_ipa_metadata(folder / "expanding.ipa", request).value_or("verified");
            return answers;
        });
        ASSERT_TRUE(run);
        EXPECT_EQ(run->outcome, "device: unread iPhone\n"
                                "apps: Не удалось разобрать список приложений.\n"
                                "installed: Не удалось проверить наличие приложения на iPhone.\n"
                                "package: Не удалось прочитать метаданные IPA.");
        // This is 100 MiB. Spread over the 2,097,151 nodes of the smaller case it would leave 50
        // bytes for each, so building the tree before refusing it would show here even though the
        // messages were right.
        EXPECT_LT(run->peak_growth, 100u << 20);
    }
}

class PackageListAllowance : public test::TempHome {};

TEST_F(PackageListAllowance, a_list_deflated_a_thousandfold_is_allowed_by_its_packed_bytes)
{
    // Guards against a few kilobytes of package inflating to a 4 MB list of a million references to
    // one object, each a node, allowed for what it inflates to.
    std::string dict = marker(0xD, 2);
    // A binary dictionary lists its key references first and then its value references in the same
    // order. Keys 1 and 2 are itemId and more; values 3 and 4 are the number and the long array.
    // The array refers to object 3 as well, so the number 123 appears a million times but is
    // stored once. Its bytes are given with a length because one of them is zero.
    for (std::uint32_t ref : {1u, 2u, 3u, 4u}) put_u32(dict, ref);
    const std::string metadata = test::binary_plist_of_objects(
        {dict, marker(0x5, 6) + "itemId", marker(0x5, 4) + "more", std::string("\x11\x00\x7b", 3),
         array_object(std::vector<std::uint32_t>(1'000'000, 3))});
    // These two checks rule out other reasons for the refusal below: the metadata is under the
    // size limit for a package's list, and its unpacked size would allow the nodes it makes. What
    // remains is the allowance by packed bytes, with the whole package under 64 KiB.
    ASSERT_LT(metadata.size(), downloads::package_plist_limit);
    ASSERT_TRUE(plist_within_allowance(metadata));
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
    EXPECT_EQ(run->outcome, "Не удалось прочитать метаданные IPA.");
    EXPECT_LT(run->peak_growth, 100u << 20);
}

// A binary app list of `entries` references to one app dictionary whose store metadata is `blob`.
std::string shared_metadata_list(const std::string& blob, std::size_t entries)
{
    auto ascii = [](std::string_view text) { return marker(0x5, text.size()) + std::string(text); };
    std::string app = marker(0xD, 2);
    // Keys come first, then values: keys 2 and 4 are CFBundleIdentifier and iTunesMetadata, values
    // 3 and 5 the identifier and the blob. The references must follow the order of the objects
    // listed below. The blob is stored once however many entries there are.
    for (std::uint32_t ref : {2u, 4u, 3u, 5u}) put_u32(app, ref);
    return test::binary_plist_of_objects({array_object(std::vector<std::uint32_t>(entries, 1)), app,
                                          ascii("CFBundleIdentifier"), ascii("com.example.demo"),
                                          ascii("iTunesMetadata"), marker(0x4, blob.size()) + blob});
}

// An XML app list of `apps` apps, each with its own copy of `blob` as its store metadata.
std::string copied_metadata_list(const std::string& blob, std::size_t apps)
{
    // Here the list grows with every copy, and its allowance with it, so this is a different case
    // from the shared blob. The numbered identifiers keep the apps distinct.
    std::string body = "<array>";
    for (std::size_t i = 0; i < apps; ++i)
        body += "<dict><key>CFBundleIdentifier</key><string>com.example.app" + std::to_string(i) +
                "</string><key>iTunesMetadata</key><data>" + base64_encode(blob) + "</data></dict>";
    return xml_document(body + "</array>");
}

TEST(AppListBudget, a_list_and_the_metadata_parsed_from_it_share_one_allowance)
{
    // Guards against each app's metadata blob being parsed with an allowance of its own, so that one
    // blob shared by every entry, or copied into every app, made its nodes once per app.
    const std::string under_limit = test::binary_plist_of(Json{{"itemId", 1}, {"m", {{"$doubling", 20}}}});
    const std::string under_own_allowance = test::binary_plist_of(Json{{"itemId", 1}, {"m", {{"$doubling", 12}}}});
    ASSERT_TRUE(plist_within_limits(under_limit));
    ASSERT_TRUE(plist_within_allowance(under_own_allowance));
    const struct {
        std::string list;
        const char* why;
    } cases[] = {
        {shared_metadata_list(under_limit, 16), "16 entries of a binary list sharing a blob just under the limit"},
        {shared_metadata_list(under_own_allowance, 2000),
         "2,000 entries sharing a blob within what its own size allows"},
        {copied_metadata_list(under_own_allowance, 32), "32 XML apps each with a copy of such a blob"},
    };
    for (const auto& c : cases) {
        auto run = test::run_in_child([&] {
            auto apps = parse_app_list(c.list);
            return apps ? std::to_string(apps->size()) + " apps" : apps.error().message;
        });
        ASSERT_TRUE(run) << c.why;
        EXPECT_EQ(run->outcome, "Не удалось разобрать список приложений.") << c.why;
        EXPECT_LT(run->peak_growth, 100u << 20) << c.why;
    }
}

TEST(AppListBudget, real_lists_with_metadata_in_every_app_are_read_whole)
{
    // The allowance follows the list's size: lists of real density, every app's metadata parsed
    // from data or read as a dictionary, stay far within it.
    auto metadata = [](int i) {
        // The item id differs for each app, which lets the end of the test tell whether an app got
        // its own metadata or that of another.
        Json dict = {{"itemId", 100000000 + i}, {"bundleShortVersionString", "1.0"}, {"apple-id", "buyer@example.com"}};
        for (int k = 0; k < 290; ++k) dict["k" + std::to_string(k)] = i * 1000 + k; // about 600 nodes, as a phone's
        return dict;
    };
    // With 290 added pairs and three fixed ones, each metadata dictionary has 587 nodes, so 300
    // apps bring about 176,000 from metadata alone. A tighter allowance that would refuse real
    // phones should fail here first.
    constexpr int count = 300;
    std::string as_data = "<dict>";
    Json as_dict = Json::object();
    for (int i = 0; i < count; ++i) {
        // The identifier must keep its prefix of 15 characters, because the final loop takes the
        // app's number with substr(15): com.example.app7 gives 7, and the expected store id is
        // 100000007.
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

TEST(PlistDepth, xml_entities_are_charged_the_text_libplist_moves_for_them)
{
    // Guards against libplist 2.2 moving the rest of a text for every entity in it: 800,000 "&amp;"
    // in one 4 MB text took most of a minute, twice as many four times as long.
    std::string named_apps = "<dict>";
    for (int i = 0; i < 3000; ++i)
        named_apps += "<key>com.example.app" + std::to_string(i) + "</key><dict><key>CFBundleDisplayName</key><string>Tom &amp; Jerry &lt;" +
                      std::to_string(i) + "&gt;</string></dict>";
    // With n entities in one text, each decoding moves what is left, about 5n²/2 bytes in all:
    // 22.5 million for 3,000 entities, a thousand million for 20,000, and 1.6 million million for
    // 800,000. The 200,000 short texts move three bytes each, 600,000 together. So the charge has
    // to follow the length of each text, since the number of entities alone would refuse the wrong
    // lists.
    const struct {
        std::string text;
        bool within;
        const char* why;
    } cases[] = {
        {xml_document("<string>" + repeat("&amp;", 800000) + "</string>"), false, "800,000 entities in one text"},
        {xml_document("<string>" + repeat("&amp;", 20000) + "</string>"), false, "20,000 in one text of 100 KB"},
        {xml_document("<string>" + repeat("&amp;", 3000) + "</string>"), true, "3,000 in one text"},
        {xml_document("<array>" + repeat("<string>a &amp; b</string>", 200000) + "</array>"), true,
         "200,000 entities each in a short text"},
        {xml_document(named_apps + "</dict>"), true, "3,000 app names with three entities each"},
        {xml_document("<string><!--" + repeat("&amp;", 800000) + "--></string>"), false,
         "in a comment, where nothing is decoded: the count errs high"},
    };
    for (const auto& c : cases) EXPECT_EQ(plist_within_limits(c.text), c.within) << c.why;

    // Each reader refuses with its own text.
    const std::string many = xml_document("<dict><key>DeviceName</key><string>" + repeat("&amp;", 800000) +
                                          "</string></dict>");
    const auto info = devices::device_info("00008030-001A2B3C4D5E6F70", &many);
    EXPECT_FALSE(info.accessible);
    EXPECT_EQ(info.name, "iPhone");
    EXPECT_EQ(parse_app_list(many).error(),
              CommandError::make("invalid_response", "Не удалось разобрать список приложений."));
    EXPECT_EQ(install::parse_installed_entries(many, "x").error(),
              CommandError::make("invalid_response", "Не удалось проверить наличие приложения на iPhone."));
}

// libplist 2.2's decoding of one text's entities (xplist.c, unescape_entities), step by step: the
// decoded text, or nothing where it fails, and the bytes it moved.
struct Decoded {
    // Empty means that decoding failed, which differs from an empty string, the proper result for
    // an element without content.
    std::optional<std::string> text;
    // Still counts after a failure, since the bytes moved up to that point were work done all the
    // same.
    std::uint64_t moved = 0;
};

Decoded libplist_unescape(std::string part)
{
    std::vector<char> buffer(part.begin(), part.end());
    // The terminator keeps the comparisons and number parsing below inside the buffer, and it is
    // moved along with the tail each time.
    buffer.push_back('\0');
    char* str = buffer.data();
    std::size_t i = 0;
    std::size_t len = part.size();
    Decoded out;
    // The first test keeps len - 1 from wrapping when the text is empty. The last character is not
    // looked at, so a lone & at the very end stays as text: "a&" decodes to "a&", while "&a" fails
    // for want of a semicolon.
    while (len > 0 && i < len - 1) {
        if (str[i] == '&') {
            char* entp = str + i + 1;
            while (i < len && str[i] != ';') ++i;
            // Fails when no semicolon follows, and when it comes directly after the &, as in "&;",
            // where there is no name between them.
            if (i >= len || str + i < entp + 1) return out;
            const int entlen = static_cast<int>(str + i - entp);
            int bytelen = 1;
            // Names are compared by their beginning only, so "&ampx;" gives & and "&ltgt;" gives
            // <, and the rest of the name goes with the entity. This branch is empty because the &
            // that starts the entity is already the character wanted.
            if (!std::strncmp(entp, "amp", 3)) {
            } else if (!std::strncmp(entp, "apos", 4)) {
                *(entp - 1) = '\'';
            } else if (!std::strncmp(entp, "quot", 4)) {
                *(entp - 1) = '"';
            } else if (!std::strncmp(entp, "lt", 2)) {
                *(entp - 1) = '<';
            } else if (!std::strncmp(entp, "gt", 2)) {
                *(entp - 1) = '>';
            } else if (*entp == '#') {
                // The length includes the # sign. Eight is just enough for the highest code point
                // in either form, #x10FFFF or #1114111, and "&#1234567;" passes here but is
                // refused for its value below.
                if (entlen > 8) return out;
                char* ep = nullptr;
                std::uint64_t val = 0;
                if (*(entp + 1) == 'x' || *(entp + 1) == 'X') {
                    if (entlen < 3) return out;
                    val = std::strtoull(entp + 2, &ep, 16);
                } else {
                    if (entlen < 2) return out;
                    // strtoull skips leading blanks and takes a sign, so "&#+65;" and "&# 66;"
                    // decode to A and B. The pieces of the random test include both, so a stricter
                    // model would disagree with libplist.
                    val = std::strtoull(entp + 1, &ep, 10);
                }
                // Zero covers both "&#0;" and digits that do not parse, such as "&#xZZ;". The
                // comparison of lengths refuses a number followed by something else before the
                // semicolon.
                if (val == 0 || val > 0x10FFFF || ep - entp != entlen) return out;
                if (val >= 0x10000) {
                    *(entp - 1) = static_cast<char>(0xF0 + ((val >> 18) & 0x7));
                    *(entp + 0) = static_cast<char>(0x80 + ((val >> 12) & 0x3F));
                    *(entp + 1) = static_cast<char>(0x80 + ((val >> 6) & 0x3F));
                    *(entp + 2) = static_cast<char>(0x80 + (val & 0x3F));
                    entp += 3;
                    bytelen = 4;
                } else if (val >= 0x800) {
                    *(entp - 1) = static_cast<char>(0xE0 + ((val >> 12) & 0xF));
                    *(entp + 0) = static_cast<char>(0x80 + ((val >> 6) & 0x3F));
                    *(entp + 1) = static_cast<char>(0x80 + (val & 0x3F));
                    entp += 2;
                    bytelen = 3;
                } else if (val >= 0x80) {
                    *(entp - 1) = static_cast<char>(0xC0 + ((val >> 6) & 0x1F));
                    *(entp + 0) = static_cast<char>(0x80 + (val & 0x3F));
                    // The character's UTF-8 bytes are written over the entity from its & on, and
                    // entp must end up just past the last of them, where the tail is moved to. For
                    // "&#1080;" the bytes D0 B8 take the places of & and #, so entp goes one
                    // further. The longer forms above step by two and three for the same reason.
                    entp++;
                    bytelen = 2;
                } else {
                    *(entp - 1) = static_cast<char>(val & 0x7F);
                }
            } else {
                return out;
            }
            // For "a&amp;b" the length is 7 and i stands on the semicolon at 5, so two bytes move,
            // the b and the terminator. Then i goes back by 3 to 2, just after the kept &, and the
            // length drops by 4 to 3, leaving "a&b".
            std::memmove(entp, str + i + 1, len - i);
            out.moved += len - i;
            // Scanning goes on after the decoded character, so what it forms with the following
            // text is not decoded again: "&amp;lt;" ends as "&lt;".
            i -= static_cast<std::size_t>(entlen + 1 - bytelen);
            len -= static_cast<std::size_t>(entlen + 2 - bytelen);
            continue;
        }
        ++i;
    }
    out.text = std::string(str, len);
    return out;
}

// One string element's content as libplist 2.2 reads it (get_text_parts, text_parts_get_content):
// parts end at a comment, which is dropped, and at CDATA, kept as it is; the rest is decoded.
Decoded libplist_string_content(std::string_view content)
{
    Decoded out;
    // Starts as an empty text, not as no text, so that empty content counts as read and the parts
    // have something to be added to.
    out.text.emplace();
    std::size_t at = 0;
    // The equal sign lets one more, empty part through when the content ends with a comment or
    // CDATA; the search then finds nothing, end equals the size, and the loop breaks.
    while (at <= content.size()) {
        const std::size_t comment = content.find("<!--", at);
        const std::size_t cdata = content.find("<![CDATA[", at);
        // A marker that is not found gives npos, which is larger than the size, so the minimum
        // falls on the nearer marker or on the end of the content.
        const std::size_t end = std::min({comment, cdata, content.size()});
        Decoded part = libplist_unescape(std::string(content.substr(at, end - at)));
        // Added before the failure is looked at, so a part that breaks off still contributes what
        // it moved. Because each part is decoded by itself, an entity cannot reach across a
        // comment: "&am" before one fails for lack of its semicolon.
        out.moved += part.moved;
        if (!part.text) return {std::nullopt, out.moved};
        *out.text += *part.text;
        if (end == content.size()) break;
        if (end == comment) {
            // The content must close every comment and CDATA it opens, as the test's pieces do. If
            // the end were not found, npos + 3 would wrap to 2 and the search would go back to the
            // start.
            at = content.find("-->", end) + 3;
        } else {
            // The opening marker <![CDATA[ has nine characters, so the kept text begins at end + 9
            // and runs up to the close. Nothing in it is decoded, and it adds nothing to the bytes
            // moved.
            const std::size_t close = content.find("]]>", end);
            *out.text += content.substr(end + 9, close - end - 9);
            at = close + 3;
        }
    }
    return out;
}

TEST(PlistDepth, the_entity_charge_covers_what_libplist_moves_in_random_texts)
{
    // The charge stands in front of libplist: it may count more than libplist moves, never less.
    // libplist's own decoding of each text checks that the model above reads as it does.
    const std::vector<std::string> pieces = {
        "a", "bc", " ", ";", "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#65;", "&#x42;", "&#X1F600;", "&#1080;",
        "&#x800;", "&ampx;", "&ltgt;", "&#+65;", "&# 66;", "&", "&;", "&#0;", "&#x;", "&#xZZ;", "&bogus;", "&#1234567;",
        "<!--x&amp;-->", "<![CDATA[&amp;&]]>", "<!---->", "<![CDATA[]]>"};
    // The seed is fixed and the numbers are reduced with %, so the same texts come up in each run
    // and a failing one can be produced again.
    std::mt19937 random(20261215);
    int decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string body = "<array>";
        std::vector<std::string> contents;
        const int strings = 1 + static_cast<int>(random() % 4);
        for (int s = 0; s < strings; ++s) {
            std::string content;
            // Between 0 and 23 pieces, so empty elements occur as well as long ones with many
            // entities.
            const int count = static_cast<int>(random() % 24);
            for (int p = 0; p < count; ++p) {
                // Mostly what decodes, so that most lists parse and their texts can be compared.
                const std::size_t pick = random() % 4 == 0 ? random() % pieces.size() : random() % 14;
                content += pieces[pick];
            }
            contents.push_back(content);
            body += "<string>" + content + "</string>";
        }
        const std::string text = xml_document(body + "</array>");

        std::uint64_t moved = 0;
        std::vector<std::optional<std::string>> expected;
        bool fails = false;
        for (const auto& content : contents) {
            Decoded one = libplist_string_content(content);
            moved += one.moved;
            expected.push_back(one.text);
            // Stops at the first text that does not decode, because libplist then gives up the
            // whole list; later texts would add moves to the model that libplist does not make.
            if (!one.text) {
                fails = true;
                break;
            }
        }
        // Checked for lists that fail too, since libplist has already moved bytes by the time it
        // finds the broken entity. The text is printed on failure so that the case can be repeated
        // by itself.
        ASSERT_GE(xml_entity_moves(text), moved) << text;

        plist_t root = nullptr;
        plist_from_xml(text.data(), static_cast<std::uint32_t>(text.size()), &root);
        // Agreement is needed in both directions: a list the model refuses must give no tree, and
        // one it accepts must give one. Otherwise the bytes compared above would come from a model
        // that reads differently.
        ASSERT_EQ(root == nullptr, fails) << text;
        if (root == nullptr) continue;
        ++decoded;
        ASSERT_EQ(plist_array_get_size(root), contents.size()) << text;
        for (std::uint32_t k = 0; k < contents.size(); ++k) {
            std::uint64_t length = 0;
            const char* got = plist_get_string_ptr(plist_array_get_item(root, k), &length);
            // Built with the reported length, not up to a terminator, and compared before the tree
            // that owns the characters is freed.
            EXPECT_EQ(std::string(got, length), *expected[k]) << text;
        }
        plist_free(root);
    }
    // Without this, a change to the pieces that made nearly every list fail would leave the test
    // passing while hardly any decoded text was compared.
    EXPECT_GT(decoded, 500);
}

} // namespace
} // namespace quindal
