/*
 * Checks the finding, listing and deleting of saved packages, each a pair of an .ipa file and a
 * .json description with the same stem in a subfolder of Downloads. The fixture builds real files
 * in a temporary home, and the tests then vary a key, a size, a file kind, a link, a time or a
 * permission. Some call the scan and the removers directly on the folder. Others go through the
 * list and delete commands, which take the shell, and for deleting also the busy flags that refuse
 * it during a transfer.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "install/saved_packages.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal::install {
namespace {

namespace fs = std::filesystem;
using records::InstallPackage;

class SavedPackages : public test::TempHome {
protected:
    fs::path downloads() { return *shell.app_data_folder() / "Downloads"; }

    // A package pair in `folder` with `bytes` bytes of package, the description as given.
    fs::path put(const std::string& folder, const std::string& stem, const std::string& description,
                 std::size_t bytes = 4)
    {
        // Returns the subfolder so that a test can rename, replace or age what is in it. The
        // default of 4 bytes matches the "bytes":4 written by description(); change one without
        // the other and the pair is no longer listed.
        fs::path dir = downloads() / folder;
        fs::create_directories(dir);
        test::write_text(dir / (stem + ".ipa"), std::string(bytes, 'x'));
        test::write_text(dir / (stem + ".json"), description);
        return dir;
    }
    // The extra text goes in just before the closing brace, so it must start with a comma and hold
    // complete keys.
    static std::string description(const std::string& id, const std::string& bundle, const std::string& extra = "")
    {
        return R"({"appStoreId":")" + id + R"(","bundleId":")" + bundle + R"(","verified":true,"bytes":4)" + extra +
               "}";
    }
    // Sets a file's or folder's change time to `seconds` past the epoch.
    static void age(const fs::path& path, long seconds)
    {
        // lutimes sets access and modification time together and acts on a link itself, not on its
        // target. The assertion only leaves this helper; the calling test runs on.
        timeval times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::lutimes(path.c_str(), times), 0);
    }
    std::vector<std::string> ids(const std::vector<SavedPackage>& saved)
    {
        std::vector<std::string> out;
        for (const auto& s : saved) out.push_back(s.folder_name + "/" + s.package.appStoreId);
        return out;
    }

    test::RecordingShell shell;
    BusyFlags busy;
};

TEST_F(SavedPackages, no_downloads_folder_lists_nothing)
{
    EXPECT_TRUE(scan_install_packages(downloads(), std::nullopt).empty());
    EXPECT_EQ(list_install_packages(shell), std::vector<InstallPackage>{});
}

TEST_F(SavedPackages, a_description_is_read_by_its_rules)
{
    struct Case {
        std::string stem;
        std::string json;
        std::size_t bytes;
        std::optional<InstallPackage> expected;
        const char* why;
    };
    const std::string long_name(250, 'n');
    // Two kinds of bad input are told apart. A faulty optional key costs only itself: an external
    // id of zeros, with a letter or of 21 digits is left out, and so is a numeric account. A
    // faulty required key, such as bytes that differ from the real size or a "verified" that is
    // not the JSON value true, costs the whole package. The id is compared with the file name as
    // text, so 007 with 007 is found and 042 with 42 is not.
    const Case cases[] = {
        {"42", description("42", "a.b", R"(,"name":"Карты","version":"1.2","externalVersionId":"77","accountEmail":"x@y.z")"),
         4, InstallPackage{"Карты", "a.b", "42", "1.2", "77", "x@y.z", 4}, "every key"},
        {"42", description("42", "a.b"), 4, InstallPackage{"a.b", "a.b", "42", "", {}, {}, 4}, "no name: the bundle id"},
        {"42", description("42", "a.b", R"(,"name":")" + long_name + R"(")"), 4,
         InstallPackage{std::string(200, 'n'), "a.b", "42", "", {}, {}, 4}, "a long name is cut to 200"},
        {"42", description("42", "a.b", R"(,"name":"a\u0007b\nc")"), 4, InstallPackage{"abc", "a.b", "42", "", {}, {}, 4},
         "control characters leave the name"},
        {"42", description("42", "a.b", R"(,"externalVersionId":"000")"), 4, InstallPackage{"a.b", "a.b", "42", "", {}, {}, 4},
         "an external id of zeros"},
        {"42", description("42", "a.b", R"(,"externalVersionId":"12a")"), 4, InstallPackage{"a.b", "a.b", "42", "", {}, {}, 4},
         "an external id with a letter"},
        {"42", description("42", "a.b", R"(,"externalVersionId":"123456789012345678901")"), 4,
         InstallPackage{"a.b", "a.b", "42", "", {}, {}, 4}, "an external id of 21 digits"},
        {"42", description("42", "a.b", R"(,"accountEmail":5)"), 4, InstallPackage{"a.b", "a.b", "42", "", {}, {}, 4},
         "an account that is a number"},
        {"42", description("42", "a.b", R"(,"accountEmail":"")"), 4, InstallPackage{"a.b", "a.b", "42", "", {}, "", 4},
         "an empty account stays empty"},
        {"007", description("007", "a.b"), 4, InstallPackage{"a.b", "a.b", "007", "", {}, {}, 4}, "leading zeros in both"},
        {"0", description("0", "a.b"), 4, {}, "App Store id 0"},
        {"042", description("42", "a.b"), 4, {}, "a file name with a zero added"},
        {"x42", description("42", "a.b"), 4, {}, "another prefix"},
        {"42", description("42", "a.b"), 3, {}, "bytes one more than the package"},
        {"42", R"({"appStoreId":"42","bundleId":"a.b","verified":true,"bytes":-4})", 4, {}, "negative bytes"},
        {"42", R"({"appStoreId":"42","bundleId":"a.b","verified":true,"bytes":4.0})", 4, {}, "bytes with a fraction"},
        {"42", R"({"appStoreId":"42","bundleId":"a.b","verified":false,"bytes":4})", 4, {}, "not verified"},
        {"42", R"({"appStoreId":"42","bundleId":"a.b","verified":"true","bytes":4})", 4, {}, "verified as text"},
        {"42", R"({"appStoreId":"42","bundleId":"a.b","bytes":4})", 4, {}, "verified missing"},
        {"42", R"({"appStoreId":"42","bundleId":"","verified":true,"bytes":4})", 4, {}, "an empty bundle id"},
        {"42", R"([1])", 4, {}, "not an object"},
        {"42", R"({"appStoreId":"42",)", 4, {}, "invalid JSON"},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty tree, so a package found can only come from this case.
        fs::remove_all(downloads());
        put("t", c.stem, c.json, c.bytes);
        auto found = scan_install_packages(downloads(), std::nullopt);
        if (!c.expected) {
            EXPECT_TRUE(found.empty()) << c.why;
            continue;
        }
        ASSERT_EQ(found.size(), 1u) << c.why;
        EXPECT_EQ(found[0].package, *c.expected) << c.why;
        EXPECT_EQ(found[0].path, downloads() / "t" / (c.stem + ".ipa")) << c.why;
    }
}

TEST_F(SavedPackages, description_size_extension_and_file_kinds)
{
    // Padding with spaces keeps the JSON valid at any length.
    std::string at_limit = description("1", "a.b");
    // The limit is inclusive: this description has exactly that many bytes and counts, while the
    // one in folder "b" has one more and does not.
    at_limit += std::string(description_size_limit - at_limit.size(), ' ');
    put("a", "1", at_limit);
    put("b", "2", description("2", "a.b") + std::string(description_size_limit + 1 - description("2", "a.b").size(), ' '));
    fs::path c = put("c", "3", description("3", "a.b"));
    fs::rename(c / "3.json", c / "3.JSON");
    fs::path d = put("d", "4", description("4", "a.b"));
    fs::remove(d / "4.ipa");
    fs::create_directory(d / "4.ipa");
    fs::path e = put("e", "5", description("5", "a.b"));
    fs::rename(e / "5.ipa", root() / "5.ipa");
    // The link's target is a package of the right size, so only its being a link keeps it out. The
    // next folder does the same with the description.
    fs::create_symlink(root() / "5.ipa", e / "5.ipa");
    fs::path f = put("f", "6", description("6", "a.b"));
    fs::rename(f / "6.json", root() / "6.json");
    fs::create_symlink(root() / "6.json", f / "6.json");
    fs::path g = put("g", "7", description("7", "a.b"));
    fs::remove(g / "7.ipa");
    test::write_text(downloads() / "8.json", description("8", "a.b"));
    test::write_text(downloads() / "8.ipa", "xxxx");

    auto found = scan_install_packages(downloads(), std::nullopt);
    ASSERT_EQ(found.size(), 1u) << "only the description of exactly the limit counts";
    EXPECT_EQ(found[0].package.appStoreId, "1");
}

TEST_F(SavedPackages, links_below_downloads_are_neither_followed_nor_deleted)
{
    // Guards against a link to a folder outside "Downloads" letting the removers delete there.
    fs::path outside = root() / "outside";
    // The pair outside is complete and matches the account and app used below, so it would be
    // listed and deleted if the link were followed. That gives the empty scan and the zero counts
    // their meaning.
    fs::create_directories(outside);
    test::write_text(outside / "9.ipa", "xxxx");
    test::write_text(outside / "9.json", description("9", "a.b", R"(,"accountEmail":"x@y.z")"));
    fs::create_directories(downloads());
    fs::create_directory_symlink(outside, downloads() / "linked");

    EXPECT_TRUE(scan_install_packages(downloads(), std::nullopt).empty());
    EXPECT_EQ(remove_account_packages(downloads(), "x@y.z"), 0u);
    EXPECT_EQ(remove_install_package(downloads(), "a.b", "9", std::nullopt), 0u);
    EXPECT_TRUE(fs::exists(outside / "9.ipa"));
    EXPECT_TRUE(fs::exists(outside / "9.json"));
    EXPECT_TRUE(fs::is_symlink(downloads() / "linked"));
}

TEST_F(SavedPackages, order_limits_and_listing_by_description_time)
{
    // 101 subfolders, the oldest holding package 1; the listing reaches only the 100 newest.
    for (int i = 0; i < 101; ++i) {
        // Folder and description times run in opposite directions, so the two orders cannot be
        // confused. Package 1 has the oldest folder (1,000,000) and the newest description
        // (1,001,000); package 101 has the newest folder (1,000,100) and the oldest description
        // (1,000,900).
        fs::path dir = put("f" + std::to_string(1000 + i), std::to_string(i + 1), description(std::to_string(i + 1), "a.b"));
        age(dir / (std::to_string(i + 1) + ".json"), 1'000'000 + 1000 - i);
        // Comes after put(), whose file writes would otherwise reset the folder's time.
        age(dir, 1'000'000 + i);
    }
    auto all = scan_install_packages(downloads(), std::nullopt);
    ASSERT_EQ(all.size(), 101u);
    EXPECT_EQ(all.front().package.appStoreId, "101");
    EXPECT_EQ(all.back().package.appStoreId, "1");
    auto limited = scan_install_packages(downloads(), listing_subfolder_limit);
    ASSERT_EQ(limited.size(), 100u);
    EXPECT_EQ(limited.back().package.appStoreId, "2");

    // The listing puts the description written last first, across subfolders.
    auto listed = list_install_packages(shell);
    ASSERT_TRUE(listed);
    // Package 1 has the newest description yet is missing, because the cut to 100 subfolders goes
    // by folder time, before the sort by description. Package 2, at 1,000,999, then leads.
    ASSERT_EQ(listed->size(), 100u);
    EXPECT_EQ(listed->front().appStoreId, "2");
    EXPECT_EQ(listed->back().appStoreId, "101");
}

TEST_F(SavedPackages, equal_folder_times_order_by_name_descending)
{
    for (const char* name : {"b", "c", "a"}) {
        fs::path dir = put(name, "5", description("5", "a.b"));
        age(dir, 2'000'000);
    }
    auto found = scan_install_packages(downloads(), std::nullopt);
    EXPECT_EQ(ids(found), (std::vector<std::string>{"c/5", "b/5", "a/5"}));
}

TEST_F(SavedPackages, deleting_by_app_and_account)
{
    put("one", "5", description("5", "a.b", R"(,"accountEmail":" Person@Mail.ru ")"));
    fs::path two = put("two", "5", description("5", "a.b", R"(,"accountEmail":"other@mail.ru")"));
    test::write_text(two / "notes.txt", "kept");
    put("three", "5", description("5", "a.b"));
    put("four", "6", description("6", "a.b", R"(,"accountEmail":"person@mail.ru")"));

    auto left = delete_install_packages(shell, busy, "a.b", "5", std::string("person@MAIL.ru\u3000"));
    ASSERT_TRUE(left) << left.error().message;
    EXPECT_EQ(left->size(), 3u);
    EXPECT_FALSE(fs::exists(downloads() / "one")) << "an emptied subfolder goes";
    EXPECT_TRUE(fs::exists(downloads() / "three" / "5.ipa")) << "a package without account stays";

    // Without an account, app 5 is deleted whoever it was saved for, including the package that
    // names nobody.
    left = delete_install_packages(shell, busy, "a.b", "5", std::nullopt);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].appStoreId, "6");
    EXPECT_TRUE(fs::exists(two / "notes.txt")) << "a subfolder with other files stays";
    EXPECT_FALSE(fs::exists(two / "5.json"));

    // Having nothing to delete is not an error; the call still answers with the packages left. It
    // would answer busy if an earlier call had kept its claim.
    EXPECT_EQ(delete_install_packages(shell, busy, "a.b", "5", std::nullopt)->size(), 1u) << "nothing left to delete";
    EXPECT_FALSE(busy.operation_running->load()) << "the guard's claim is released";

    EXPECT_EQ(remove_account_packages(downloads(), "PERSON@mail.ru"), 1u);
    EXPECT_TRUE(scan_install_packages(downloads(), std::nullopt).empty());
}

TEST_F(SavedPackages, delete_refusals)
{
    fs::path dir = put("t", "5", description("5", "a.b", R"(,"accountEmail":"x@y.z")"));
    // The bundle id may not be empty or hold a slash or control characters, among them U+0085,
    // which lies beyond ASCII. The App Store id may not be zero, empty or anything but digits.
    const std::pair<const char*, const char*> invalid[] = {
        {"a/b", "5"}, {"", "5"}, {"a\tb", "5"}, {"a\u0085b", "5"}, {"a.b", "0"}, {"a.b", "5x"}, {"a.b", ""},
    };
    for (const auto& [bundle, id] : invalid) {
        auto refused = delete_install_packages(shell, busy, bundle, id, std::nullopt);
        ASSERT_FALSE(refused) << bundle << " " << id;
        EXPECT_EQ(refused.error(), CommandError::make("invalid", "Неверный идентификатор приложения."));
    }
    busy.transfer_active = true;
    auto refused = delete_install_packages(shell, busy, "a.b", "5", std::nullopt);
    EXPECT_EQ(refused.error(), CommandError::make("busy", busy_message));
    EXPECT_EQ(list_install_packages(shell)->size(), 1u) << "the listing takes no guard";
    EXPECT_TRUE(fs::exists(dir / "5.ipa"));
}

TEST_F(SavedPackages, a_package_file_that_cannot_be_deleted_stops_the_removal)
{
    fs::path dir = put("t", "5", description("5", "a.b", R"(,"accountEmail":"x@y.z")"));
    if (::geteuid() == 0) GTEST_SKIP() << "root deletes in a read-only folder";
    // Deleting a file needs write permission on its folder, not on the file, and 0500 leaves only
    // reading and entering. The scan can still find the package, so the error comes from the
    // deletion itself. The mode goes back to 0700 once the errors are checked, since nothing
    // inside could be removed before that.
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    EXPECT_EQ(delete_install_packages(shell, busy, "a.b", "5", std::nullopt).error(),
              CommandError::make("cleanup", "Не удалось удалить файл приложения. Повторите."));
    EXPECT_EQ(remove_account_packages(downloads(), "x@y.z").error(),
              CommandError::make("cleanup", "Не удалось удалить файлы этого Apple ID. Повторите или снимите галочку."));
    // The claim must be released on failure too, or later deletions would answer busy.
    EXPECT_FALSE(busy.operation_running->load());
    ::chmod(dir.c_str(), 0700);
    EXPECT_TRUE(fs::exists(dir / "5.ipa"));
}

} // namespace
} // namespace quindal::install
