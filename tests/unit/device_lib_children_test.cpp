// The two child modes run for real (the stand-in for the program's own executable calls the same
// entries) against the stand-in libimobiledevice, and the commands that start them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include "common/plist.hpp"
#include "devices/accounts.hpp"
#include "devices/app_icons.hpp"
#include "devices/apps.hpp"
#include "common/base64.hpp"
#include "device_lib_fixture.hpp"
#include "every_attribute_listing.hpp"
#include "devices/device_library.hpp"
#include "devices/device_tools.hpp"
#include "main/commands.hpp"
#include "platform/process.hpp"
#include "plist_text.hpp"
#include "support/eventually.hpp"
#include "support/plist_builder.hpp"
#include "support/recording_shell.hpp"
#include "support/resident_cap.hpp"

// Exercises the app-list and icon child modes from several entry points: started directly, through
// list_apps and get_app_icons, through the command rows, and through the headless driver. A test
// first lays down a fake library or tool and a JSON scenario in files, then starts the process
// that reads them, then judges its exit status, its output and the call logs. The expected
// statuses are 0 with an answer, 1 when the phone cannot be read, 2 for bad arguments and 3 for a
// closed output pipe. Results are compared with a direct parse or with libplist's own tree, and
// hand-built binary lists supply values that XML cannot express. The last group measures peak
// memory of whole driver runs.
extern char** environ;

namespace quindal {
namespace {

using namespace test::plist;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using test::phone_udid;

const std::filesystem::path child_host = std::filesystem::path(TEZMAR_FAKES_DIR) / "quindal_child";

// The status of -1 is none of the codes the tests expect, so a run that could not be started fails
// the status check that follows instead of passing for a real result.
struct ChildRun {
    int status = -1;
    std::string out;
};

// The environment variables set here belong to the whole test process, and the processes a test
// starts find their tools folder and scenario through them. They are removed again after each test
// so that no later suite in the same binary picks them up.
class Children : public test::DeviceLibHome {
protected:
    void SetUp() override
    {
        // The base goes first because app_dir() and root(), used on the next lines, come from it;
        // TearDown runs the other way round and leaves the base for last.
        DeviceLibHome::SetUp();
        ::setenv("TEZMAR_TEST_TOOLS_BASE", app_dir().c_str(), 1);
        ::setenv("TEZMAR_FAKE_SCENARIO", (root() / "tools.json").c_str(), 1);
        // Makes list_apps and get_app_icons start the child host. By default the program starts
        // child modes on its own executable, which here would be the test binary.
        device_library::set_child_program(child_host);
    }
    void TearDown() override
    {
        ::unsetenv("TEZMAR_TEST_TOOLS_BASE");
        ::unsetenv("TEZMAR_FAKE_SCENARIO");
        DeviceLibHome::TearDown();
    }

    // Starts a child mode directly, without the parent's argument checks or fallback, and returns
    // its exit code and standard output. Death by a signal is recorded as a failure, with the
    // child's standard error as the message.
    ChildRun run_child(std::vector<std::string> args)
    {
        platform::ProcessSpec spec;
        spec.program = child_host;
        spec.args = std::move(args);
        // One byte more than the child's own limit, so in the test of the cap it is the child's
        // check that decides and not the runner's: an answer one byte too long would still fit
        // here and be seen.
        spec.out.cap = app_list_cap + 1;
        // A guard against a hang, not a measure: a loaded machine takes the answers of the cap's
        // size well past the runner's usual 30 seconds under the sanitizers.
        spec.timeout = test::HANG_GUARD;
        auto result = platform::run_process(spec);
        EXPECT_TRUE(result);
        // EXPECT_TRUE records the failure but does not stop the function, so this return is what
        // keeps the lines below from reading a result that is not there.
        if (!result) return {};
        EXPECT_FALSE(result->signalled) << result->err;
        return {result->exit_code, result->out};
    }

    // The scenario of the stand-in device tools, with their call log.
    void set_tools(json::Json scenario)
    {
        // Each call replaces the scenario file as a whole but leaves an existing log alone. A test
        // that judges several scenarios one by one has to delete tools.log between them, or it
        // finds the calls of the earlier case.
        scenario["log"] = (root() / "tools.log").string();
        test::write_text(root() / "tools.json", json::dump(scenario));
    }
    // A missing log reads as empty text, so a test can state that no tool was started by comparing
    // with "", with no separate check for the file.
    std::string tools_log() const
    {
        return std::filesystem::exists(root() / "tools.log") ? test::read_text(root() / "tools.log") : "";
    }

    // Describes one phone, phone_udid, and replaces whatever was described before. The child reads
    // the scenario when it runs, so this has to come before the run it is meant for.
    void phone(json::Json settings) { set_scenario({{"phones", {{phone_udid, std::move(settings)}}}}); }

    // Writes only the start of a PNG: signature, header chunk with the given sides, then filler.
    // That is enough for code that looks at the header and the file size, but it is no picture a
    // decoder could open. The file is 33 bytes plus the padding, so padding of 600,000 gives
    // 600,033.
    std::filesystem::path write_png(const std::string& name, std::uint32_t width, std::uint32_t height,
                                    std::size_t padding = 0, char tag = 'A')
    {
        // The length is given because the literal holds NUL bytes, at which the plain constructor
        // would stop. The 16 bytes are 8 of signature, 4 of chunk length (13) and 4 of chunk name.
        std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
        // PNG stores the sides with the highest byte first: a width of 1025 becomes 00 00 04 01.
        for (std::uint32_t value : {width, height})
            for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>((value >> shift) & 0xFF));
        // Nine bytes stand where the header has its five remaining one-byte fields and the four of
        // its checksum. The tag letter makes files differ in content, which the comparison with
        // the blank icon depends on.
        png += std::string(9, tag) + std::string(padding, tag);
        auto path = root() / name;
        test::write_text(path, png);
        return path;
    }
};

// The apps are listed as zeta, alpha, mid, while the tests expect alpha first and zeta last, so
// the order of a result shows that it was sorted. The lower-case "alpha" matters too: by plain
// byte order of the names it would come after "Zeta". Only this app carries store and account
// data.
const std::string three_apps = document(dict(
    key("com.example.zeta") + dict(str("CFBundleDisplayName", "Zeta") + str("CFBundleShortVersionString", "1.0")) +
    key("com.example.alpha") +
    dict(str("CFBundleDisplayName", "alpha") + boolean("IsPlaceholder", true) +
         metadata(integer("itemId", "42") + str("apple-id", "Buyer@Example.com") + integer("DSPersonID", "77"))) +
    key("com.example.mid") + dict(str("CFBundleName", "Mid") + str("ApplicationType", "User"))));

// The UDID is checked by length and by character: 39 hex digits are too few, and 40 characters
// with a g among them, or 24 with a blank after them, are refused too.
TEST_F(Children, read_apps_refuses_bad_arguments_with_status_2_and_no_output)
{
    install_fake_library();
    struct Case {
        std::vector<std::string> args;
        const char* why;
    } cases[] = {
        {{"--read-apps"}, "no UDID"},
        {{"--read-apps", phone_udid, phone_udid}, "two arguments"},
        {{"--read-apps", std::string(39, 'a')}, "39 characters"},
        {{"--read-apps", std::string(39, 'a') + "g"}, "a g in 40 characters"},
        {{"--read-apps", std::string(24, 'a') + " "}, "a blank"},
    };
    for (const auto& c : cases) {
        auto run = run_child(c.args);
        EXPECT_EQ(run.status, 2) << c.why;
        EXPECT_EQ(run.out, "") << c.why;
    }
    // Nothing deletes the log inside the loop, so its absence here speaks for all five runs:
    // arguments are judged before the library is touched.
    EXPECT_FALSE(std::filesystem::exists(log_path())) << "the library was never called";
}

TEST_F(Children, read_apps_writes_the_phones_answer_and_releases_in_order)
{
    install_fake_library();
    phone({{"apps", three_apps}});
    auto run = run_child({"--read-apps", phone_udid});
    // An assertion rather than an expectation, since parsing the output of a failed run would only
    // bury the real cause under a second error.
    ASSERT_EQ(run.status, 0);
    auto apps = parse_app_list(run.out);
    ASSERT_TRUE(apps);
    ASSERT_EQ(apps->size(), 3u);
    EXPECT_EQ((*apps)[0].bundleId, "com.example.alpha");
    EXPECT_TRUE((*apps)[0].isPlaceholder);
    EXPECT_EQ((*apps)[0].appStoreId, "42");
    // ElementsAre takes exactly these six lines in this order. The client has to be freed before
    // the device it was opened on, and the unload line, which reports what is still open, comes
    // last with both counts at zero.
    EXPECT_THAT(log_lines(), ElementsAre(std::string("idevice_new ") + phone_udid + " -> 0",
                                         std::string("instproxy_client_start_service ") + phone_udid + " -> 0",
                                         std::string("instproxy_lookup ") + phone_udid + " -> 0",
                                         std::string("instproxy_client_free ") + phone_udid,
                                         std::string("idevice_free ") + phone_udid, "unload devices=0 clients=0"));
}

// The cases fail at different stages: at the connection, at the start of the service, at the
// lookup, and for want of libplist. What has been acquired by then differs, and each stage has to
// give back just that much.
TEST_F(Children, read_apps_fails_with_status_1_and_releases_everything)
{
    struct Case {
        json::Json phone;
        bool with_plist;
        const char* why;
    } cases[] = {
        {{{"connect", -3}}, true, "the phone is gone"},
        {{{"instproxy", -5}}, true, "the installation proxy does not start"},
        {{{"lookupError", -2}, {"apps", three_apps}}, true, "the lookup fails"},
        {{{"apps", three_apps}}, false, "no libplist in the tools folder"},
    };
    for (const auto& c : cases) {
        // The folder and the log are cleared for each case. Otherwise the libplist link of an
        // earlier case would satisfy the last one, and the last log line could come from an
        // earlier run.
        std::filesystem::remove_all(tools_bin());
        std::filesystem::remove(log_path());
        test::link_fake("libimobiledevice/full/libimobiledevice-1.0.so", tools_bin() / "libimobiledevice-1.0.so");
        if (c.with_plist)
            std::filesystem::create_symlink("/usr/lib/x86_64-linux-gnu/libplist-2.0.so.3", tools_bin() / "libplist-2.0.so");
        phone(c.phone);
        auto run = run_child({"--read-apps", phone_udid});
        EXPECT_EQ(run.status, 1) << c.why;
        EXPECT_EQ(run.out, "") << c.why;
        // The unload line appears even in the case without libplist, so the library that was
        // already loaded is let go on that path as well.
        EXPECT_EQ(log_lines().back(), "unload devices=0 clients=0") << c.why;
    }
}

TEST_F(Children, read_apps_without_the_library_ends_with_status_1)
{
    EXPECT_EQ(run_child({"--read-apps", phone_udid}).status, 1);
}

// An answer whose binary form, as libplist writes it, is `size` bytes long. The lengths of its
// offsets grow with the text, so the text is sized again until the whole fits.
std::string answer_of_size(std::size_t size)
{
    // Returns the XML text together with the length of its binary form. The text is what goes into
    // the scenario file, while the length is what the cap is measured against.
    auto binary_length = [](std::size_t filler) {
        std::string doc = document(dict(key("com.big") + dict(str("CFBundleName", std::string(filler, 'x')))));
        plist_t node = nullptr;
        plist_from_xml(doc.data(), static_cast<uint32_t>(doc.size()), &node);
        char* bytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(node, &bytes, &length);
        plist_free(node);
        plist_to_bin_free(bytes);
        return std::make_pair(doc, static_cast<std::size_t>(length));
    };
    std::size_t filler = 10;
    auto [doc, length] = binary_length(filler);
    for (int attempt = 0; attempt < 4 && length != size; ++attempt) {
        // Corrects the filler by the amount the last try missed. With a target of 1,000 and a
        // filler of 10 that gave 100 bytes, the next filler is 910. Longer counts and offsets may
        // then push the length a little past 1,000, and the next round takes that surplus off
        // again.
        filler = filler + size - length;
        std::tie(doc, length) = binary_length(filler);
    }
    // The loop gives up after four corrections, so this check is what tells a caller that the size
    // was really reached; the text is returned either way.
    EXPECT_EQ(length, size);
    return doc;
}

// The cap counts the binary bytes the child writes, not the XML the phone answered with. The test
// also relies on the child's form of this one-app list being exactly as long as libplist's, since
// answer_of_size measures with libplist.
TEST_F(Children, read_apps_answer_of_exactly_the_cap_passes_and_one_byte_more_fails)
{
    install_fake_library();
    test::write_text(root() / "exact.plist", answer_of_size(app_list_cap));
    // The answer goes through a file of its own, so the scenario holds just a path and not a text
    // of the cap's size.
    phone({{"appsFile", (root() / "exact.plist").string()}});
    auto exact = run_child({"--read-apps", phone_udid});
    EXPECT_EQ(exact.status, 0);
    EXPECT_EQ(exact.out.size(), app_list_cap);

    test::write_text(root() / "over.plist", answer_of_size(app_list_cap + 1));
    phone({{"appsFile", (root() / "over.plist").string()}});
    auto over = run_child({"--read-apps", phone_udid});
    EXPECT_EQ(over.status, 1);
    // Nothing at all may be written for a refused answer, so the size has to be known before the
    // first byte goes out; a parent could otherwise receive the beginning of a list.
    EXPECT_EQ(over.out, "");
}

TEST_F(Children, read_apps_hands_the_answer_over_in_binary_with_every_name_whole)
{
    // Guards against the child writing XML, where each '&', '<' or '>' of a name becomes an entity
    // that libplist 2.2 decodes by moving the rest of the text.
    const std::string ampersands(190, '&');
    std::string escaped;
    // The 190 ampersands become 950 characters of XML, and the name has to come back as 190 again.
    for (std::size_t i = 0; i < ampersands.size(); ++i) escaped += "&amp;";
    install_fake_library();
    phone({{"apps", document(dict(key("com.example.tom") + dict(str("CFBundleDisplayName", "Tom &amp; &lt;Jerry&gt;")) +
                                  key("com.example.amp") + dict(str("CFBundleDisplayName", escaped)) +
                                  key("com.example.plain") + dict(str("CFBundleName", "Plain"))))}});
    auto run = run_child({"--read-apps", phone_udid});
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("bplist00"));
    auto apps = parse_app_list(run.out);
    ASSERT_TRUE(apps) << apps.error().message;
    std::vector<std::string> names;
    // Identifier and name are joined into one text, so a single matcher checks both, the pairing
    // between them and the order of the apps.
    for (const auto& app : *apps) names.push_back(app.bundleId + "=" + app.name);
    EXPECT_THAT(names, ElementsAre("com.example.amp=" + ampersands, "com.example.plain=Plain",
                                   "com.example.tom=Tom & <Jerry>"));
}

// Whether two libplist trees hold the same values in the same order; reports the first place
// they differ.
void expect_same_tree(plist_t want, plist_t got, const std::string& where)
{
    // An ASSERT in a void function ends only the call it stands in. A mismatch deep in the tree
    // stops the descent at that spot, while the callers above go on with the next items and still
    // free their iterators.
    ASSERT_NE(got, nullptr) << where;
    const plist_type type = plist_get_node_type(want);
    // The kinds have to agree before going on, since the branches below call functions meant for
    // one kind of node on both trees.
    ASSERT_EQ(plist_get_node_type(got), type) << where;
    if (type == PLIST_ARRAY) {
        // With equal sizes both iterators run out in the same step, which is why the loop below
        // watches just the wanted side for its end.
        ASSERT_EQ(plist_array_get_size(got), plist_array_get_size(want)) << where;
        plist_array_iter want_iter = nullptr;
        plist_array_iter got_iter = nullptr;
        plist_array_new_iter(want, &want_iter);
        plist_array_new_iter(got, &got_iter);
        for (int i = 0;; ++i) {
            plist_t want_item = nullptr;
            plist_t got_item = nullptr;
            plist_array_next_item(want, want_iter, &want_item);
            plist_array_next_item(got, got_iter, &got_item);
            if (want_item == nullptr) break;
            // The path grows with each level, so a failure names its place, for example
            // answer.com.example.kinds.integers[2].
            expect_same_tree(want_item, got_item, where + "[" + std::to_string(i) + "]");
        }
        // libplist allocates the iterator and leaves it to the caller to free; the same holds for
        // the dictionary iterators and for each key handed out below.
        std::free(want_iter);
        std::free(got_iter);
    } else if (type == PLIST_DICT) {
        ASSERT_EQ(plist_dict_get_size(got), plist_dict_get_size(want)) << where;
        plist_dict_iter want_iter = nullptr;
        plist_dict_iter got_iter = nullptr;
        plist_dict_new_iter(want, &want_iter);
        plist_dict_new_iter(got, &got_iter);
        for (;;) {
            char* want_key = nullptr;
            char* got_key = nullptr;
            plist_t want_item = nullptr;
            plist_t got_item = nullptr;
            plist_dict_next_item(want, want_iter, &want_key, &want_item);
            plist_dict_next_item(got, got_iter, &got_key, &got_item);
            if (want_key == nullptr) break;
            const std::string key = want_key;
            // Entries are compared by position and not looked up by name, so a dictionary with the
            // right entries in another order fails. The "(none)" covers a null key, from which a
            // std::string must not be built.
            EXPECT_EQ(std::string(got_key ? got_key : "(none)"), key) << where;
            std::free(want_key);
            std::free(got_key);
            expect_same_tree(want_item, got_item, where + "." + key);
        }
        std::free(want_iter);
        std::free(got_iter);
    } else {
        EXPECT_TRUE(plist_compare_node_value(want, got)) << where;
    }
}

// The nodes of a libplist tree, keys apart, and the distinct texts of its dictionary keys.
std::uint64_t tree_values(plist_t node, std::set<std::string>& keys)
{
    // The node itself counts as one, then its children are added. For {"a": [1, 2]} that makes 4
    // values, the dictionary, the array and two integers, with one key text collected in the set,
    // so 5 objects in a binary list that writes each key text once.
    std::uint64_t count = 1;
    const plist_type type = plist_get_node_type(node);
    if (type != PLIST_ARRAY && type != PLIST_DICT) return count;
    // Both iterator types of libplist are plain void pointers, so one variable serves arrays and
    // dictionaries alike.
    void* iter = nullptr;
    (type == PLIST_ARRAY ? plist_array_new_iter : plist_dict_new_iter)(node, &iter);
    for (;;) {
        plist_t child = nullptr;
        char* key = nullptr;
        if (type == PLIST_ARRAY)
            plist_array_next_item(node, iter, &child);
        else
            plist_dict_next_item(node, iter, &key, &child);
        // A null child marks the end for both kinds. For an array the key stays null throughout,
        // which free accepts.
        if (child == nullptr) break;
        if (key != nullptr) keys.insert(key);
        std::free(key);
        count += tree_values(child, keys);
    }
    std::free(iter);
    return count;
}

// The object count a binary list's trailer gives.
std::uint64_t binary_objects(const std::string& bytes)
{
    // The trailer is the last 32 bytes, and the object count is the 8-byte number starting 24
    // bytes before the end, highest byte first: a tail of 01 05 gives 261. The text must hold at
    // least those 24 bytes, or the start index wraps around; the callers first make sure that the
    // child ended well.
    std::uint64_t objects = 0;
    for (std::size_t i = bytes.size() - 24; i < bytes.size() - 16; ++i)
        objects = objects << 8 | static_cast<unsigned char>(bytes[i]);
    return objects;
}

// Judges the child's own binary writer by libplist: the tree read from the child's output has to
// equal the tree libplist makes of the phone's answer, for each kind of value put in below.
TEST_F(Children, read_apps_hands_over_every_kind_of_value_as_libplist_reads_it)
{
    std::string many;
    // Counts up to 14 fit in an object's marker byte, and larger ones follow it as a separate
    // integer. Twenty items here, sixteen keys below and texts and data longer than that lead
    // through the second form.
    for (int i = 0; i < 20; ++i) many += "<integer>" + std::to_string(i * 1000) + "</integer>";
    std::string wide;
    for (int i = 0; i < 16; ++i) wide += integer("k" + std::to_string(i), std::to_string(i));
    // The integers sit on the edges of the storage widths: 255 and 256 for one byte, 65536 past
    // two, 4294967296 past four, then the ends of the signed 64-bit range and values that fit only
    // unsigned. The texts cover ASCII, Cyrillic and characters that UTF-16 writes as two units, in
    // values and in one key.
    const std::string xml = document(dict(
        key("com.example.kinds") +
        dict(str("ascii", "plain text longer than fifteen") + str("empty", "") +
             str("cyrillic", "Приложение «Ёлка»") + str("beyond the basic plane", "a😀b𝄞") +
             str("ключ 😀", "a key past ASCII") + key("integers") +
             array("<integer>0</integer><integer>255</integer><integer>256</integer><integer>65536</integer>"
                   "<integer>4294967296</integer><integer>9223372036854775807</integer><integer>-1</integer>"
                   "<integer>-9223372036854775808</integer><integer>9223372036854775808</integer>"
                   "<integer>18446744073709551615</integer>") +
             key("reals") + array("<real>0.5</real><real>-1e+300</real><real>3.141592653589793</real>") +
             key("dates") + array("<date>2024-05-01T07:00:00Z</date><date>1999-12-31T23:59:58Z</date>") +
             data("no bytes", "") + data("bytes", std::string("\0\x01\xff binary past fifteen bytes", 30)) +
             boolean("yes", true) + boolean("no", false) + key("empty array") + "<array/>" + key("empty dict") +
             "<dict/>" + key("twenty") + array(many) + key("sixteen keys") + dict(wide) + key("nested") +
             array(dict(key("inner") + array(array(dict(str("deep", "value"))))))) +
        key("com.example.second") + dict(str("CFBundleName", "Second"))));
    plist_t built = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &built);
    ASSERT_NE(built, nullptr);
    // What XML cannot say: identifiers, and dates with a fraction of a second on both sides of 2001.
    plist_t extra = plist_new_array();
    plist_array_append_item(extra, plist_new_uid(7));
    // The largest value that 32 bits hold, against the small 7 before it, so the identifiers need
    // different widths.
    plist_array_append_item(extra, plist_new_uid(4294967295u));
    plist_array_append_item(extra, plist_new_date(737000000, 500000));
    // Seconds and microseconds are added up from the start of 2001, so this is 99.75 seconds
    // before it, while the line above lies 737,000,000.5 seconds after.
    plist_array_append_item(extra, plist_new_date(-100, 250000));
    // The dictionary takes over the array, so freeing the root later frees it as well and it must
    // not be freed on its own.
    plist_dict_set_item(built, "com.example.extra", extra);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(built, &bytes, &length);
    plist_free(built);
    test::write_text(root() / "kinds.plist", std::string(bytes, length));
    // The tree libplist makes of the phone's answer, which the stand-in hands to the child.
    plist_t answer = nullptr;
    plist_from_bin(bytes, length, &answer);
    plist_to_bin_free(bytes);
    ASSERT_NE(answer, nullptr);

    install_fake_library();
    phone({{"appsFile", (root() / "kinds.plist").string()}});
    auto run = run_child({"--read-apps", phone_udid});
    ASSERT_EQ(run.status, 0);
    ASSERT_TRUE(run.out.starts_with("bplist00"));
    plist_t handed = nullptr;
    plist_from_bin(run.out.data(), static_cast<uint32_t>(run.out.size()), &handed);
    expect_same_tree(answer, handed, "answer");
    // One object a node and one a key text, no value looked up: sharing equal values takes
    // libplist's plist_to_bin a table whose cost grows faster than the list.
    std::set<std::string> keys;
    const std::uint64_t values = tree_values(answer, keys);
    // Fails if the child writes a key text twice, and also if it starts to share equal values,
    // since either changes the number of objects.
    EXPECT_EQ(binary_objects(run.out), values + keys.size());
    plist_free(answer);
    plist_free(handed);
}

// Both sides of the limit are tried, so a check that is off by one shows up: an answer exactly as
// deep as the limit still passes.
TEST_F(Children, read_apps_refuses_an_answer_nested_past_the_depth_limit)
{
    install_fake_library();
    struct Case {
        std::size_t depth;
        int status;
        const char* why;
    } cases[] = {
        {plist::depth_limit, 0, "as deep as the limit"},
        {plist::depth_limit + 1, 1, "one level past it"},
    };
    for (const auto& c : cases) {
        test::write_text(root() / "deep.plist", test::deep_binary_arrays(c.depth));
        phone({{"appsFile", (root() / "deep.plist").string()}});
        auto run = run_child({"--read-apps", phone_udid});
        EXPECT_EQ(run.status, c.status) << c.why;
        if (c.status != 0) {
            EXPECT_EQ(run.out, "") << c.why;
        }
    }
}

TEST_F(Children, list_apps_through_the_child_reads_what_the_phone_answered)
{
    install_fake_library();
    // Three shapes of record go through both paths: one with full metadata and a name outside
    // ASCII, one whose metadata is a plain dictionary with a nested account, and a placeholder
    // without metadata.
    const std::string answer = document(dict(
        key("com.example.zeta") +
        dict(str("CFBundleIdentifier", "com.example.zeta") + str("CFBundleDisplayName", "Зета 😀") +
             str("CFBundleShortVersionString", "2.1") + boolean("IsDemotedApp", true) +
             str("SignerIdentity", "Apple iPhone OS Application Signing") +
             metadata(integer("itemId", "123456789") + integer("softwareVersionExternalIdentifier", "800001") +
                      str("storefrontCountryCode", "RU") + integer("DSPersonID", "77") +
                      str("apple-id", "Buyer@Example.com"))) +
        key("com.example.dict") +
        dict(str("CFBundleIdentifier", "com.example.dict") + str("CFBundleName", "Dict") +
             key("iTunesMetadata") +
             dict(integer("itemId", "42") + str("bundleShortVersionString", "1.5") + integer("DSPersonID", "78") +
                  key("com.apple.iTunesStore.downloadInfo") +
                  dict(key("accountInfo") + dict(str("AppleID", "other@example.com") + integer("DSPersonID", "78"))))) +
        key("com.example.placeholder") +
        dict(str("CFBundleIdentifier", "com.example.placeholder") + str("CFBundleName", "Off") +
             boolean("IsPlaceholder", true))));
    phone({{"apps", answer}});
    auto through_child = list_apps(phone_udid);
    ASSERT_TRUE(through_child) << through_child.error().message;
    auto direct = parse_app_list(answer);
    ASSERT_TRUE(direct) << direct.error().message;
    // list_apps binds accounts after reading, while parse_app_list alone does not, so the direct
    // list needs this step before the two can be compared.
    build_account_snapshot(*direct);
    ASSERT_EQ(through_child->size(), 3u);
    // Binding tokens are drawn afresh for every snapshot.
    for (auto* apps : {&*through_child, &*direct})
        for (auto& app : *apps) {
            // The binding is first checked for presence and then cleared in both lists, because
            // two random tokens would make equal records differ.
            EXPECT_TRUE(app.accountBinding) << app.bundleId;
            app.accountBinding.reset();
        }
    EXPECT_EQ(*through_child, *direct);
    // list_apps answers from ideviceinstaller when the child fails, so a good list alone would not
    // prove that the child had read it.
    EXPECT_EQ(tools_log(), "") << "no fallback tool was asked";
}

// Runs the child with its standard output on a pipe nobody reads.
int status_with_closed_pipe(const std::vector<std::string>& args)
{
    // The read end is closed before the child starts, so its first write already finds no reader
    // and there is no race between the two processes.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // posix_spawn wants non-const pointers although it does not change the texts. They point into
    // child_host and args, which outlive the call, and the null added below ends the list.
    std::vector<char*> argv{const_cast<char*>(child_host.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, child_host.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Writing to such a pipe raises SIGPIPE, whose default action ends the process. An ordinary
    // exit therefore means that the child dealt with the failed write itself.
    EXPECT_TRUE(WIFEXITED(status)) << "the child was killed instead of reporting";
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Children, both_children_report_a_closed_pipe_with_status_3)
{
    install_fake_library();
    // The phone has no icons at all, yet the icon child still has an answer to write, with null
    // for the requested app, and so meets the closed pipe too.
    phone({{"apps", three_apps}, {"icons", json::Json::object()}});
    EXPECT_EQ(status_with_closed_pipe({"--read-apps", phone_udid}), 3);
    EXPECT_EQ(status_with_closed_pipe({"--read-icons", phone_udid, "com.example.a"}), 3);
}

TEST_F(Children, list_apps_reads_through_the_child_and_binds_accounts)
{
    install_fake_library();
    phone({{"apps", three_apps}});
    auto apps = list_apps(phone_udid);
    ASSERT_TRUE(apps) << apps.error().message;
    ASSERT_EQ(apps->size(), 3u);
    EXPECT_EQ((*apps)[0].accountEmailMasked, "bu***r@example.com");
    // Two of the three apps carry no account data, and these have to get a binding as well.
    for (const auto& app : *apps) EXPECT_TRUE(app.accountBinding) << app.bundleId;
    EXPECT_EQ(tools_log(), "") << "no fallback tool was asked";
}

// One ordinary app and one offloaded app, so the length of the list tells the two tool syntaxes
// apart: 2 when offloaded apps are included, 1 when they are not.
json::Json installer_apps()
{
    return json::Json::array({
        {{"CFBundleIdentifier", "com.example.store"}, {"CFBundleName", "Store"}, {"ApplicationType", "User"}},
        {{"CFBundleIdentifier", "com.example.offloaded"}, {"CFBundleName", "Off"}, {"IsPlaceholder", true}},
    });
}

TEST_F(Children, list_apps_falls_back_to_ideviceinstaller_in_its_own_syntax)
{
    // No library in the tools folder: the child fails and the tool answers. The syntax is asked
    // once per tool file, so each case puts its tool in another of the two tools folders.
    struct Case {
        std::filesystem::path where;
        const char* syntax;
        std::vector<std::string> list_args;
        std::size_t apps;
    } cases[] = {
        {"x86_64/bin/ideviceinstaller", "current",
         {"-u", phone_udid, "list", "--user", "--xml", "-a", "CFBundleIdentifier", "-a", "CFBundleDisplayName", "-a",
          "CFBundleName", "-a", "CFBundleShortVersionString", "-a", "iTunesMetadata", "-a", "IsPlaceholder", "-a",
          "IsDemotedApp", "-a", "ApplicationType", "-a", "Path", "-a", "SignerIdentity"},
         2},
        // 1.1.1 cannot list offloaded apps.
        {"ideviceinstaller", "legacy", {"-u", phone_udid, "-l", "-o", "list_user", "-o", "xml"}, 1},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(root() / "tools.log");
        // The first case puts its tool in this folder. It has to go before the second case, or the
        // search could find it there and not the one in the other folder.
        std::filesystem::remove(tools_bin() / "ideviceinstaller");
        test::link_fake("ideviceinstaller", app_dir() / "tools" / c.where);
        set_tools({{"ideviceinstaller", {{"syntax", c.syntax}, {"phones", {{phone_udid, {{"apps", installer_apps()}}}}}}}});
        auto apps = list_apps(phone_udid);
        ASSERT_TRUE(apps) << c.syntax << ": " << apps.error().message;
        EXPECT_EQ(apps->size(), c.apps) << c.syntax;
        // Looks for the logged call as a substring, because the log also holds the calls that ask
        // the tool for its syntax. Tool name and full argument list have to match, in this order.
        EXPECT_THAT(tools_log(), HasSubstr(json::dump(json::Json{{"tool", "ideviceinstaller"}, {"args", c.list_args}})))
            << c.syntax;
    }
}

// The steps build on one another: first a malformed UDID, then neither library nor tool, then a
// tool that knows no phone, and last a library whose answer is not a list. Moving a step changes
// what is installed when it runs.
TEST_F(Children, list_apps_errors_answer_their_messages)
{
    auto invalid = list_apps("0123456789abcdef0123456789abcdef0123456g");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), CommandError::make("invalid_device", "Некорректный идентификатор iPhone."));

    auto no_tool = list_apps(phone_udid);
    ASSERT_FALSE(no_tool);
    EXPECT_EQ(no_tool.error(), CommandError::make("scan_unavailable", "Не найден инструмент чтения приложений."));

    test::link_fake("ideviceinstaller", tools_bin() / "ideviceinstaller");
    set_tools({{"ideviceinstaller", {{"phones", json::Json::object()}}}});
    auto unplugged = list_apps(phone_udid);
    ASSERT_FALSE(unplugged);
    EXPECT_EQ(unplugged.error().code, "device_unavailable");

    // The tool from the step before is still there and would answer device_unavailable. The
    // invalid_response below shows that a malformed answer from the phone is reported as such and
    // not replaced by the tool's error.
    install_fake_library();
    phone({{"apps", document("<string>odd</string>")}});
    auto odd = list_apps(phone_udid);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), CommandError::make("invalid_response", "Неожиданный формат списка приложений."));
}

// An icon that cannot be used becomes null in its place and does not fail the request, so the
// answer has as many entries as identifiers were asked for.
TEST_F(Children, read_icons_answers_icons_in_request_order_without_the_blank_one)
{
    install_fake_library();
    auto blank = write_png("blank.png", 60, 60, 0, 'B');
    auto good = write_png("good.png", 120, 120);
    // The icon for blank_icon_probe shows what the phone returns as an empty picture, and
    // com.blank has the same bytes and so counts as missing. The others fail for a side of 1025,
    // for 600,033 bytes, for not being a PNG and for an error from the library.
    phone({{"icons",
            {{blank_icon_probe, {{"file", blank.string()}}},
             {"com.good", {{"file", good.string()}}},
             {"com.blank", {{"file", blank.string()}}},
             {"com.wide", {{"file", write_png("wide.png", 1025, 1024).string()}}},
             {"com.huge", {{"file", write_png("huge.png", 100, 100, 600'000).string()}}},
             {"com.text", {{"file", (root() / "phones.json").string()}}},
             {"com.failing", {{"error", -1}}}}}});
    // com.unknown has no entry in the scenario, and com.good is asked for twice and has to be
    // answered twice, so duplicates are not merged.
    auto run = run_child({"--read-icons", phone_udid, "com.good", "com.blank", "com.wide", "com.huge", "com.text",
                          "com.failing", "com.unknown", "com.good"});
    ASSERT_EQ(run.status, 0);
    const std::string good_url = png_data_url(test::read_text(good));
    EXPECT_EQ(run.out, json::dump(json::Json::array({
                           {{"bundleId", "com.good"}, {"dataUrl", good_url}},
                           {{"bundleId", "com.blank"}, {"dataUrl", nullptr}},
                           {{"bundleId", "com.wide"}, {"dataUrl", nullptr}},
                           {{"bundleId", "com.huge"}, {"dataUrl", nullptr}},
                           {{"bundleId", "com.text"}, {"dataUrl", nullptr}},
                           {{"bundleId", "com.failing"}, {"dataUrl", nullptr}},
                           {{"bundleId", "com.unknown"}, {"dataUrl", nullptr}},
                           {{"bundleId", "com.good"}, {"dataUrl", good_url}},
                       })));
    EXPECT_THAT(log_lines(), Contains(std::string("sbservices_get_icon_pngdata ") + blank_icon_probe));
    EXPECT_EQ(log_lines().back(), "unload devices=0 clients=0");
}

TEST_F(Children, read_icons_without_a_blank_probe_returns_every_valid_icon)
{
    install_fake_library();
    // A side of 1024 is still accepted, next to the 1025 that the test above sees refused.
    auto icon = write_png("icon.png", 1, 1024);
    phone({{"icons", {{"com.a", {{"file", icon.string()}}}}}});
    // The scenario has no entry for the blank probe, so there is no picture to compare with. That
    // must switch off the comparison and not lose the icon.
    auto icons = get_app_icons(phone_udid, {"com.a"});
    ASSERT_TRUE(icons) << icons.error().message;
    ASSERT_EQ(icons->size(), 1u);
    EXPECT_EQ((*icons)[0].dataUrl, png_data_url(test::read_text(icon)));
}

TEST_F(Children, get_app_icons_refuses_bad_requests_before_starting_anything)
{
    install_fake_library();
    struct Case {
        std::string udid;
        std::vector<std::string> ids;
        const char* why;
    } cases[] = {
        {phone_udid, std::vector<std::string>(17, "com.a"), "17 identifiers"},
        {phone_udid, {}, "no identifier"},
        {phone_udid, {""}, "an empty identifier"},
        {phone_udid, {std::string(256, 'a')}, "256 characters"},
        {phone_udid, {"com.a b"}, "a space"},
        {phone_udid, {"com.a/../b"}, "a slash"},
        {"short", {"com.a"}, "a bad UDID"},
    };
    // Seven different faults share one answer, so a caller learns that the request was refused but
    // not which rule it broke.
    for (const auto& c : cases) {
        auto icons = get_app_icons(c.udid, c.ids);
        ASSERT_FALSE(icons) << c.why;
        EXPECT_EQ(icons.error(), CommandError::make("invalid_request", "Некорректный запрос иконок.")) << c.why;
    }
    // One log serves for all seven requests, and its absence shows that each was refused before a
    // child could reach the library.
    EXPECT_FALSE(std::filesystem::exists(log_path()));
    // The child started by hand with such arguments refuses them as well.
    EXPECT_EQ(run_child({"--read-icons", phone_udid, "com.a b"}).status, 2);
    // Without an identifier the child has nothing to read; this counts as bad arguments and not as
    // an empty answer.
    EXPECT_EQ(run_child({"--read-icons", phone_udid}).status, 2);
}

TEST_F(Children, get_app_icons_reports_an_unreachable_phone)
{
    const CommandError unreachable = CommandError::make(
        "icons_unavailable", "Не удалось получить иконки с iPhone. Проверьте кабель и разблокировку телефона, затем повторите.");
    EXPECT_EQ(get_app_icons(phone_udid, {"com.a"}).error(), unreachable) << "no library";
    // This variant of the library lacks the function that frees the icon client.
    install_fake_library("no_icon_free");
    phone({{"icons", json::Json::object()}});
    EXPECT_EQ(get_app_icons(phone_udid, {"com.a"}).error(), unreachable) << "a library without sbservices_client_free";
    // The library was loaded but no device was opened, so the functions are looked up as a set
    // before the first connection. Otherwise a client could be opened that there is no way to
    // free.
    EXPECT_THAT(log_lines(), Not(Contains(HasSubstr("idevice_new"))));
}

TEST_F(Children, commands_answer_through_their_rows)
{
    install_fake_library();
    auto icon = write_png("icon.png", 8, 8);
    phone({{"apps", three_apps}, {"icons", {{"com.example.zeta", {{"file", icon.string()}}}}}});
    test::RecordingShell app;
    AppStates states;
    // Finds a command by its name and runs it with the same app and states each time, as a caller
    // would who knows only the name. The kind is checked too, because these commands wait on a
    // phone and belong among the asynchronous ones.
    auto run = [&](std::string_view name, const json::Value& args) {
        const CommandRow* row = find_command(name);
        EXPECT_NE(row, nullptr) << name;
        EXPECT_EQ(row->kind, CommandKind::Async) << name;
        Call call(name, args, app, states);
        return row->run(call);
    };
    auto apps = run("list_apps", {{"udid", phone_udid}});
    ASSERT_TRUE(apps);
    ASSERT_EQ(apps->size(), 3u);
    EXPECT_EQ((*apps)[2]["bundleId"], "com.example.zeta");
    // The count covers the whole record, so adding or dropping a field in the JSON form has to be
    // matched here.
    EXPECT_EQ((*apps)[2].size(), 17u) << "every key of the record";

    auto icons = run("get_app_icons", {{"udid", phone_udid}, {"bundleIds", {"com.example.zeta"}}});
    ASSERT_TRUE(icons);
    EXPECT_EQ((*icons)[0]["dataUrl"], png_data_url(test::read_text(icon)));

    auto refused = run("get_app_icons", {{"udid", phone_udid}, {"bundleIds", json::Json::array()}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), to_json(CommandError::make("invalid_request", "Некорректный запрос иконок.")));
    // Arguments without a udid cannot be read at all. The command then answers with a plain text,
    // unlike the refusal above, which is an error object with a code.
    auto unreadable = run("list_apps", json::Json::object());
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().is_string());

    EXPECT_EQ(run("start_device_watch", json::Json::object()), Answer(true));
    // Ends the watch that the row above started while app and states, both locals of this test,
    // still exist.
    states.devices.stop();
}

// Guards against the headless driver answering list_apps from the fallback tool and get_app_icons
// with "icons_unavailable": it could not serve the child modes it starts on itself.
TEST_F(Children, the_headless_driver_reads_apps_and_icons_through_its_own_child_modes)
{
    install_fake_library();
    auto icon = write_png("icon.png", 8, 8);
    phone({{"apps", three_apps}, {"icons", {{"com.example.zeta", {{"file", icon.string()}}}}}});
    // Runs one command in a fresh driver process and parses what it prints. Failures are recorded
    // with EXPECT, since ASSERT cannot be used where a value is returned, and a null value then
    // makes the caller's own checks fail.
    auto invoke = [&](std::string_view command, const json::Json& args) {
        platform::ProcessSpec spec;
        spec.program = std::filesystem::path(TEZMAR_BUILD_DIR) / "tezmar-invoke";
        spec.args = {"--tools", app_dir().string(), std::string(command), json::dump(args)};
        auto result = platform::run_process(spec);
        EXPECT_TRUE(result) << command;
        if (!result) return json::Value();
        EXPECT_EQ(result->exit_code, 0) << command << ": " << result->out << result->err;
        auto answer = json::parse(result->out, json::Duplicates::KeepLast);
        EXPECT_TRUE(answer) << command << ": " << result->out;
        return answer ? *answer : json::Value();
    };

    // No ideviceinstaller is in the tools folder: only the child can have read the phone.
    auto apps = invoke("list_apps", {{"udid", phone_udid}});
    ASSERT_TRUE(apps.is_array()) << apps;
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[2]["bundleId"], "com.example.zeta");
    // The call log shows that the fake library was really reached from the driver's child.
    EXPECT_THAT(log_lines(), Contains(std::string("instproxy_lookup ") + phone_udid + " -> 0"));

    auto icons = invoke("get_app_icons", {{"udid", phone_udid}, {"bundleIds", {"com.example.zeta"}}});
    EXPECT_EQ(icons, json::Json::array({{{"bundleId", "com.example.zeta"},
                                         {"dataUrl", png_data_url(test::read_text(icon))}}}));
}

// A binary object's marker with its count, after it as a 4-byte integer past 14.
std::string binary_marker(unsigned type, std::uint32_t count)
{
    // The high half of the marker byte is the type and the low half the count, where 15 means that
    // the count follows. A dictionary of two entries is D2, and a text of 6,400 bytes begins 5F 12
    // 00 00 19 00.
    std::string out(1, static_cast<char>(type << 4 | (count < 15 ? count : 0x0F)));
    if (count >= 15) {
        // Announces an integer of 4 bytes: the low digit is the exponent, and 2 to the power of 2
        // is 4.
        out.push_back(0x12);
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((count >> shift) & 0xFF));
    }
    return out;
}

// An array referring `times` times to one array that refers a thousand times to a text of 6,400
// bytes: a few kilobytes that libplist, copying an object for every reference to it, makes into
// `times` times 6.4 MB, quickly, since it copies long texts rather than building many small nodes.
std::string shared_long_text(std::uint32_t times)
{
    auto array_of = [](std::uint32_t count, std::uint32_t ref) {
        std::string out = binary_marker(0xA, count);
        for (std::uint32_t i = 0; i < count; ++i)
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((ref >> shift) & 0xFF));
        return out;
    };
    // An object's number is its place in this list, so the outer array is 0 and refers to 1, and
    // the inner array refers to the text, number 2. With 400 outer references the file takes some
    // 12,000 bytes and the expanded tree 2.56 GB.
    return test::binary_plist_of_objects({array_of(times, 1), array_of(1000, 2),
                                          binary_marker(0x5, 6400) + std::string(6400, 'x')});
}

// Binary objects by hand, for values XML cannot give: an ASCII text, and a dictionary or array of
// 4-byte references.
std::string ascii_object(const std::string& text)
{
    return binary_marker(0x5, static_cast<std::uint32_t>(text.size())) + text;
}

std::string container_object(unsigned type, const std::vector<std::uint32_t>& refs)
{
    // A dictionary lists its key references first and then its values in the same order, and its
    // count is that of the pairs. So {3, 4, 1, 5} has two entries, key 3 with value 1 and key 4
    // with value 5; the list must have an even length.
    std::string out = binary_marker(type, static_cast<std::uint32_t>(type == 0xD ? refs.size() / 2 : refs.size()));
    for (std::uint32_t ref : refs)
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((ref >> shift) & 0xFF));
    return out;
}

std::string big_endian_bytes(std::uint64_t value)
{
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
    return out;
}

TEST_F(Children, read_apps_hands_over_an_integer_past_64_bits_as_one_that_does_not_fit)
{
    // Guards against the child writing only the last 8 bytes of a 16-byte integer, so that an item
    // id of 2^120 + 123456789 became the store id "123456789".
    install_fake_library();
    struct Case {
        // The marker tells the width: 14 is followed by 16 bytes, 13 by 8 and 12 by 4. In the
        // first case the high half is 2^56, which counts 2^64 times as much and so gives 2^120.
        std::string integer; // the object
        // The two expectations are kept apart because the paths may differ: the child works from
        // libplist's tree, while the direct parse sees the original bytes. They part in the last
        // case.
        std::optional<std::string> through_child;
        std::optional<std::string> direct;
        const char* why;
    } cases[] = {
        {"\x14" + big_endian_bytes(1ull << 56) + big_endian_bytes(123456789), std::nullopt, std::nullopt,
         "2^120 + 123456789"},
        {"\x14" + big_endian_bytes(0) + big_endian_bytes(UINT64_MAX), std::nullopt, std::nullopt,
         "2^64 - 1, past 64 signed bits"},
        {"\x14" + big_endian_bytes(UINT64_MAX) + big_endian_bytes(static_cast<std::uint64_t>(-5)), std::nullopt,
         std::nullopt, "-5 in 16 bytes: no store id either way"},
        {"\x13" + big_endian_bytes(123456789), "123456789", "123456789", "8 bytes keep their value"},
        {std::string("\x12\x07\x5b\xcd\x15", 5), "123456789", "123456789", "4 bytes keep their value"},
        // libplist's tree keeps no more of this one than of 2^120 + 123456789: the child cannot tell
        // them apart and takes neither for a store id.
        {"\x14" + big_endian_bytes(0) + big_endian_bytes(123456789), std::nullopt, "123456789",
         "a small value written 16 bytes wide"},
    };
    // The objects are numbered from 0 in the order listed below. Number 1, the bundle id, serves
    // both as the key of the app and as the value of CFBundleIdentifier, and number 7 is the
    // integer under test.
    for (const auto& c : cases) {
        // {"com.example.a": {"CFBundleIdentifier": "com.example.a", "iTunesMetadata": {"itemId": integer}}}
        const std::string answer = test::binary_plist_of_objects(
            {container_object(0xD, {1, 2}), ascii_object("com.example.a"), container_object(0xD, {3, 4, 1, 5}),
             ascii_object("CFBundleIdentifier"), ascii_object("iTunesMetadata"), container_object(0xD, {6, 7}),
             ascii_object("itemId"), c.integer});
        test::write_text(root() / "wide.plist", answer);
        phone({{"appsFile", (root() / "wide.plist").string()}});
        auto run = run_child({"--read-apps", phone_udid});
        ASSERT_EQ(run.status, 0) << c.why;
        auto through_child = parse_app_list(run.out);
        auto direct = parse_app_list(answer);
        // The size is checked before front() is used, which an empty list does not allow.
        ASSERT_TRUE(through_child && through_child->size() == 1) << c.why;
        ASSERT_TRUE(direct && direct->size() == 1) << c.why;
        EXPECT_EQ(through_child->front().appStoreId, c.through_child) << c.why;
        EXPECT_EQ(direct->front().appStoreId, c.direct) << c.why;
    }
}

TEST_F(Children, read_apps_hands_over_every_date_exactly)
{
    // Guards against dates going through libplist's 32-bit seconds and truncated microseconds:
    // every date before 1933 or after 2069 became 1932-12-13, and the last second before 2001
    // changed sign.
    const struct {
        // Seconds from the start of 2001, as a binary list stores dates; negative values lie
        // before it.
        double seconds;
        const char* why;
    } cases[] = {
        {-3e9, "1905, before 1933"},
        {3124137600, "2100-01-01, after 2069"},
        {-0.5, "half a second before 2001"},
        {-1.25, "a second and a quarter before 2001"},
        {123.000001, "a microsecond past whole seconds, which libplist's getter cuts"},
        {737000000.5, "an ordinary date with half a second"},
        {-0.0, "2001 itself, from below"},
        {1e300, "far past any calendar"},
    };
    std::vector<std::string> objects = {container_object(0xD, {1, 2}), ascii_object("com.example.a"),
                                        container_object(0xD, {3, 4, 1, 5}), ascii_object("CFBundleIdentifier"),
                                        ascii_object("dates")};
    std::vector<std::uint32_t> refs;
    // Objects 0 to 5 are the two dictionaries, the three texts and the array itself, so the first
    // date is number 6 and the array's references count on from there.
    for (std::size_t i = 0; i < std::size(cases); ++i) refs.push_back(static_cast<std::uint32_t>(6 + i));
    objects.push_back(container_object(0xA, refs));
    // The marker 33 announces a date of 8 bytes, which are the bits of the double with the highest
    // byte first.
    for (const auto& c : cases) objects.push_back("\x33" + big_endian_bytes(std::bit_cast<std::uint64_t>(c.seconds)));
    test::write_text(root() / "dates.plist", test::binary_plist_of_objects(objects));
    install_fake_library();
    phone({{"appsFile", (root() / "dates.plist").string()}});
    auto run = run_child({"--read-apps", phone_udid});
    ASSERT_EQ(run.status, 0);
    auto document = plist::read(run.out);
    ASSERT_TRUE(document);
    const plist::Value dates = document->root()["com.example.a"]["dates"];
    ASSERT_EQ(dates.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto date = dates.element(i).date();
        ASSERT_TRUE(date) << cases[i].why;
        // Compares bits and not values, because -0.0 == 0.0 holds and a lost sign would go
        // unnoticed.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*date), std::bit_cast<std::uint64_t>(cases[i].seconds))
            << cases[i].why << ": " << *date;
    }
}

TEST_F(Children, read_apps_writes_each_key_text_once_for_every_dictionary_naming_it)
{
    // Guards against one key object per entry: 5,000 apps with their store metadata make millions,
    // which the parent then reads and ranks one by one.
    std::string apps;
    // Each app adds ten values and ten dictionary entries, counting its own entry in the outer
    // dictionary. One key object per entry would therefore give 30,001 objects for 1,500 apps,
    // while one per distinct text gives 15,001 values and 1,509 keys, 16,510 in all.
    for (int i = 0; i < 1500; ++i) {
        const std::string id = "com.example.app" + std::to_string(i);
        apps += key(id) + dict(str("CFBundleIdentifier", id) + str("CFBundleName", "App " + std::to_string(i)) +
                               boolean("IsPlaceholder", i % 2 == 0) +
                               key("iTunesMetadata") +
                               dict(integer("itemId", std::to_string(100000000 + i)) + str("apple-id", "a@b.c") +
                                    key("com.apple.iTunesStore.downloadInfo") +
                                    dict(key("accountInfo") + dict(integer("DSPersonID", "7")))));
    }
    const std::string answer = document(dict(apps));
    plist_t tree = nullptr;
    plist_from_xml(answer.data(), static_cast<uint32_t>(answer.size()), &tree);
    ASSERT_NE(tree, nullptr);
    install_fake_library();
    phone({{"apps", answer}});
    auto run = run_child({"--read-apps", phone_udid});
    ASSERT_EQ(run.status, 0);
    plist_t handed = nullptr;
    plist_from_bin(run.out.data(), static_cast<uint32_t>(run.out.size()), &handed);
    expect_same_tree(tree, handed, "answer");
    // The 1,500 bundle ids as keys, and the nine keys every app repeats, once each.
    std::set<std::string> keys;
    const std::uint64_t values = tree_values(tree, keys);
    EXPECT_EQ(keys.size(), 1509u);
    EXPECT_EQ(binary_objects(run.out), values + keys.size());
    plist_free(tree);
    plist_free(handed);
    auto through_child = parse_app_list(run.out);
    auto direct = parse_app_list(answer);
    ASSERT_TRUE(through_child && direct);
    // Both lists come straight from parse_app_list, without an account snapshot, so there are no
    // random tokens to clear before comparing.
    EXPECT_EQ(*through_child, *direct);
}

// A status of -1 means that the driver could not be started or was ended by a signal.
struct MeasuredRun {
    int status = -1;
    std::string out;
    // The largest resident size of the driver and of every child it reaped, as time reports it.
    std::uint64_t peak_bytes = 0;
};

// Runs the headless driver as its own process, so the peak is that of this one run's processes
// alone, whatever earlier tests took in the test process.
MeasuredRun run_driver_measured(const std::vector<std::string>& args, const std::filesystem::path& out_file)
{
    // Measured by /usr/bin/time, of which the driver is a fresh child: a peak survives exec, so a
    // driver spawned from this test process straight away would report the test process's own
    // peak, which earlier tests of the suite raise past a gigabyte.
    const std::filesystem::path peak_file = out_file.string() + ".peak";
    const std::string program = "/usr/bin/time";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The output goes to a file and not to a pipe, so the driver cannot block on a full pipe while
    // this process just waits for it to end.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The format %M asks for the peak resident size alone, and -o keeps that figure in its own
    // file, apart from what the driver writes.
    std::vector<std::string> texts{program, "-f", "%M", "-o", peak_file.string(),
                                   (std::filesystem::path(TEZMAR_BUILD_DIR) / "tezmar-invoke").string()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken once the list is complete. Adding another text could move the strings
    // and leave earlier pointers dangling.
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return {};
    int status = 0;
    // Polls without blocking, so a driver that hangs ends in the branch below and does not hold up
    // the whole suite.
    const bool ended = test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the driver did not end";
    }
    EXPECT_TRUE(WIFEXITED(status)) << "the driver was killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // time exits with the driver's status and writes its peak in KiB on the last line.
    std::string peak = test::read_text(peak_file);
    while (!peak.empty() && (peak.back() == '\n' || peak.back() == ' ')) peak.pop_back();
    // Only the last line is the figure: time puts a message before it when the command ends with a
    // status other than 0, as the test of the expanding answer expects.
    const std::size_t line = peak.rfind('\n');
    std::uint64_t kib = 0;
    try {
        kib = std::stoull(line == std::string::npos ? peak : peak.substr(line + 1));
    } catch (const std::exception&) {
        ADD_FAILURE() << "no peak from time: " << peak;
    }
    // The figure is in KiB and the caps are in bytes, hence the factor: 204,800 KiB become
    // 209,715,200 bytes.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_text(out_file), kib * 1024};
}

TEST_F(Children, list_apps_ends_an_expanding_answer_in_the_child_and_the_tool_in_bounded_memory)
{
    // Guards against the phone's answer being expanded to gigabytes inside the child, and again
    // inside ideviceinstaller, before any guard of ours sees it.
    // At the full 1 GiB, eight busy loops on the child's core held it past its 30 s limit before
    // the cap (the answer "timeout"); a quarter of it is reached in a fraction of that.
    const test::LoweredResidentCap cap(std::size_t{256} << 20);
    // Expanded, this comes to 2.56 GB, more than nine times the lowered cap of 256 MiB, so a
    // process that is not stopped goes well past the bound checked at the end.
    test::write_text(root() / "apps.plist", shared_long_text(400));
    install_fake_library();
    phone({{"appsFile", (root() / "apps.plist").string()}});
    test::link_fake("ideviceinstaller", tools_bin() / "ideviceinstaller");
    // The fallback tool gets the same answer to expand, since list_apps turns to it once the child
    // has been ended. Both stages have to stay within the cap for the test to pass.
    set_tools({{"ideviceinstaller",
                {{"syntax", "legacy"},
                 {"phones", {{phone_udid, {{"list", {{"phoneAnswerFile", (root() / "apps.plist").string()}}}}}}}}}});

    auto run = run_driver_measured({"--tools", app_dir().string(), "list_apps", json::dump(json::Json{{"udid", phone_udid}})},
                                   root() / "answer.json");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_THAT(run.out, HasSubstr(json::dump(to_json(
                             CommandError::make("response_too_large", "Устройство вернуло слишком большой ответ.")))));
    EXPECT_THAT(log_lines(), Contains(std::string("instproxy_lookup ") + phone_udid + " -> 0"));
    // The listing flag of the legacy syntax shows that the tool did reach its own listing, so the
    // final error is not the child's alone.
    EXPECT_THAT(tools_log(), HasSubstr("\"-l\""));
    // The runner looks at the resident size every 10 ms, late on a loaded machine, so the bound
    // leaves room for what is touched meanwhile; unbounded, this answer takes several gigabytes.
    EXPECT_LT(run.peak_bytes, 2 * cap.bytes());
}

TEST_F(Children, every_device_tool_and_child_the_commands_start_is_ended_at_the_resident_cap)
{
    // Guards against the icon child, ideviceinfo, idevicescreenshot and the installer's listing
    // reading a phone's answer without the resident watch only the app-list child had.
    const test::LoweredResidentCap cap(std::size_t{128} << 20);
    install_fake_library();
    // Makes the library itself take up the memory inside the child, which covers the icon child
    // and the app-list child with one setting.
    phone({{"residentMiB", cap.swell_mib()}});
    for (const char* tool : {"idevice_id", "ideviceinfo", "idevicescreenshot", "ideviceinstaller"})
        test::link_fake(tool, tools_bin() / tool);
    // Having grown, the tool stays alive and keeps its memory, so it is the watch that has to end
    // it.
    const json::Json swelling = {{"residentMiB", cap.swell_mib()}, {"hang", true}};
    set_tools({{"idevice_id", {{"udids", {phone_udid}}}},
               {"ideviceinfo", {{"phones", {{phone_udid, swelling}}}}},
               {"idevicescreenshot", {{"phones", {{phone_udid, swelling}}}}},
               {"ideviceinstaller", {{"syntax", "legacy"}, {"phones", {{phone_udid, {{"list", swelling}}}}}}}});
    const json::Json udid = {{"udid", phone_udid}};
    // Being ended at the cap means something different for each command: a device listed without
    // details, a null picture or an error. The text expected in the output therefore belongs to
    // the case, and the exit status is not compared.
    const struct {
        const char* command;
        json::Json args;
        std::string answer;
        const char* why;
    } cases[] = {
        {"list_devices", json::Json::object(), phone_udid, "ideviceinfo -x: the phone is listed without its details"},
        {"device_preview", udid, "null", "idevicescreenshot: no picture"},
        {"get_app_icons", {{"udid", phone_udid}, {"bundleIds", {"com.a"}}}, "icons_unavailable", "the icon child"},
        {"list_apps", udid, json::dump(to_json(CommandError::make("response_too_large", "Устройство вернуло слишком большой ответ."))),
         "the app-list child, then the installer's listing"},
    };
    for (const auto& c : cases) {
        auto run = run_driver_measured({"--tools", app_dir().string(), c.command, json::dump(c.args)}, root() / "answer.json");
        EXPECT_THAT(run.out, HasSubstr(c.answer)) << c.why;
        // Unwatched, a swelling tool holds four times the cap until its time limit.
        EXPECT_LT(run.peak_bytes, 2 * cap.bytes()) << c.why;
    }
}

TEST_F(Children, list_apps_reads_every_attribute_of_5000_apps_from_ideviceinstaller_1_1_1)
{
    // Guards against the 16 MiB every device tool call keeps refusing a large phone's list from
    // the tool that cannot name the attributes and so prints all of them.
    const std::string listing = test::every_attribute_listing(5000);
    test::write_text(root() / "listing.xml", listing);
    // Makes sure that the listing is larger than the ordinary output limit of a device tool; a
    // smaller one would pass without showing that this call has more room.
    ASSERT_GT(listing.size(), DEVICE_TOOL_OUT_CAP);
    test::link_fake("ideviceinstaller", tools_bin() / "ideviceinstaller");
    set_tools({{"ideviceinstaller",
                {{"syntax", "legacy"},
                 {"phones", {{phone_udid, {{"list", {{"stdoutFile", (root() / "listing.xml").string()}}}}}}}}}});

    auto listed = list_apps(phone_udid);
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 5000u);
    EXPECT_EQ(listed->front().name, "Приложение 0");
    EXPECT_EQ(listed->front().appStoreId, "100000000");
}

// With Debian's own libraries laid out by the build and no phone attached.
class RealLibraries : public ::testing::Test {};

TEST_F(RealLibraries, read_apps_without_a_phone_ends_with_status_1_and_bad_udid_with_2)
{
    // Without this check a missing library would also end in status 1, and the test would pass
    // without having loaded the real one.
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(TEZMAR_BUILD_DIR) / "tools/x86_64/bin/libimobiledevice-1.0.so"));
    auto run = [](std::vector<std::string> args) {
        platform::ProcessSpec spec;
        spec.program = child_host;
        spec.args = std::move(args);
        // The tools folder is the build's own, and the socket path leads nowhere, so the
        // connection fails even on a machine that has a phone attached.
        spec.extra_env = {{"TEZMAR_TEST_TOOLS_BASE", TEZMAR_BUILD_DIR}, {"USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent"}};
        auto result = platform::run_process(spec);
        EXPECT_TRUE(result);
        EXPECT_FALSE(result && result->signalled);
        return result ? std::make_pair(result->exit_code, result->out) : std::make_pair(-1, std::string());
    };
    // Status and output are compared as a pair, so a failed read also has to leave the output
    // empty. A run that could not be started gives -1, which matches none of the three.
    EXPECT_EQ(run({"--read-apps", phone_udid}), std::make_pair(1, std::string()));
    EXPECT_EQ(run({"--read-apps", "bad"}), std::make_pair(2, std::string()));
    EXPECT_EQ(run({"--read-icons", phone_udid, "com.apple.mobilesafari"}), std::make_pair(1, std::string()));
}

} // namespace
} // namespace quindal
