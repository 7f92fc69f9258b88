/*
 * Runs the library commands against a real library.json in a temporary home and compares the
 * answer, the bytes on disk and often a later read. Commands take a shell, which decides the
 * folder, and a LibraryControl, which carries the held library and its buffers from call to call;
 * a second control therefore stands for another running copy, and forked children do the same with
 * real processes. A change takes library.lock, writes a temporary and renames it into place, so
 * tests also look at inodes, times and leftover temporaries. The closing tests hold the direct
 * text writer to the JSON library's output for the same record.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "library/library.hpp"
#include "main/commands.hpp"
#include "platform/files.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal::library {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Commands within one test share `shell` and `control`, so each call starts from what the earlier
// ones left both on disk and in the control. A test that must not see that held state makes its
// own LibraryControl.
class Library : public test::TempHome {
protected:
    void SetUp() override
    {
        // The base set-up runs before the library folder is asked for, so the path is worked out
        // inside the home it prepares.
        TempHome::SetUp();
        auto path = library_dir(shell);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
        // m_file.
        ASSERT_TRUE(path.has_value());
        // The application's identifier is the shell's business; follow wherever it puts the folder.
        m_file = *path;
    }

    const fs::path& path() const { return m_file; }

    // Repeated keys keep the last value, which lets app_json override a default field by appending
    // it again. The checks are EXPECT because gtest's ASSERT macros return without a value and so
    // cannot stand in a function that returns one.
    static std::vector<LibraryApp> apps_of(std::string_view json_text)
    {
        auto parsed = json::parse(json_text, json::Duplicates::KeepLast);
        EXPECT_TRUE(parsed.has_value());
        std::vector<LibraryApp> apps;
        auto ok = json::read_value(*parsed, apps);
        EXPECT_TRUE(ok.has_value()) << ok.error().text();
        return apps;
    }

    // Comparing this one-line text covers every written field, including nulls and empty lists, as
    // well as the order of the apps.
    static std::string compact_apps(const std::vector<LibraryApp>& apps) { return json::dump(json::write_value(apps)); }

    test::RecordingShell shell;
    // Holds state between commands: a command may reuse the library an earlier one loaded instead
    // of parsing the file again, as long as the file has not changed.
    LibraryControl control;

private:
    fs::path m_file;
};

// The files beside `file` that look like a save's temporary: "<stem>.<anything>.json.tmp".
std::vector<std::string> temporaries_beside(const fs::path& file)
{
    std::vector<std::string> found;
    std::error_code error;
    // With an error code, a folder that cannot be opened gives an iterator already at its end, so
    // a library folder that was never made counts as having no temporaries.
    for (const auto& entry : fs::directory_iterator(file.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        // For library.json the prefix is "library.", so "library.0123456789abcdef.json.tmp" and
        // "library.json.tmp" both match, while library.json itself and library.lock lack the
        // ending.
        if (name.starts_with(file.stem().string() + ".") && name.ends_with(".tmp")) found.push_back(name);
    }
    return found;
}

// Both arguments go into the JSON text unescaped. A bundle of " \\t" in C++ source is therefore a
// space and a JSON tab escape, and `extra` must bring its own leading comma, as in
// ,"name":"Second", which then wins over "N" when apps_of parses it.
std::string app_json(std::string_view bundle, std::string_view extra = "")
{
    return std::string(R"({"bundleId":")") + std::string(bundle) +
           R"(","name":"N","version":"1.0","savedAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z","source":"manual")" +
           std::string(extra) + "}";
}

// The answer for a missing file still carries the path where the library would be, and reading
// must not make even the folder, let alone the file.
TEST_F(Library, a_missing_file_reads_as_the_new_library_and_nothing_is_created)
{
    auto read = library_read(shell, control);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(records::library_data_to_json(read->data()),
              R"({"schemaVersion":1,"groups":[],"apps":[],"path":")" + path().string() + R"("})");
    EXPECT_FALSE(fs::exists(path().parent_path()));
}

TEST_F(Library, groups_are_created_trimmed_and_their_names_compare_after_unicode_lowering)
{
    auto made = library_create_group(shell, control, " Работа ");
    ASSERT_TRUE(made.has_value()) << made.error();
    ASSERT_EQ(made->data().groups.size(), 1u);
    EXPECT_EQ(made->data().groups[0].name, "Работа");
    EXPECT_TRUE(made->data().groups[0].id.starts_with("group-"));
    // The saved form is indented by two spaces, ends without a newline and has no "path" key; the
    // path belongs to the answer form only.
    EXPECT_EQ(read_text(path()), "{\n  \"schemaVersion\": 1,\n  \"groups\": [\n    {\n      \"id\": \"" +
                                     made->data().groups[0].id + "\",\n      \"name\": \"Работа\"\n    }\n  ],\n  \"apps\": []\n}");

    const std::pair<const char*, const char*> refused[] = {
        {"РАБОТА", "Группа с таким названием уже существует"},
        {"\u2003работа\t", "Группа с таким названием уже существует"},
        {" \u00a0 ", "Введите название группы"},
        {"", "Введите название группы"},
    };
    const std::string before = read_text(path());
    for (const auto& [name, text] : refused) {
        auto again = library_create_group(shell, control, name);
        ASSERT_FALSE(again.has_value()) << name;
        EXPECT_EQ(again.error(), text) << name;
    }
    // A refusal must come before anything is written, so four refused calls leave the bytes of the
    // first save.
    EXPECT_EQ(read_text(path()), before);

    // Two groups made within one clock tick still get two ids.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(library_create_group(shell, control, "g" + std::to_string(i)));
    auto all = library_read(shell, control);
    std::set<std::string> ids;
    for (const auto& group : all->data().groups) ids.insert(group.id);
    // Twenty groups from the loop and "Работа" from the start of the test make 21; a repeated id
    // would shrink the set.
    EXPECT_EQ(ids.size(), 21u);
}

TEST_F(Library, saving_apps_merges_each_field_by_its_rule)
{
    ASSERT_TRUE(library_create_group(shell, control, "G"));
    // The group's id is generated on creation, so it has to be read back before the cases can name
    // it.
    const std::string g = library_read(shell, control)->data().groups[0].id;
    struct Case {
        std::string stored;   // apps saved first
        std::string incoming; // apps saved second
        std::string expected; // the resulting apps
        const char* why;
    };
    const std::string t0 = R"("savedAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z")";
    const std::string t1 = R"("savedAt":"2025-05-05T00:00:00.000Z","updatedAt":"2025-05-05T00:00:00.000Z")";
    // The expected pair after a merge of t0 with t1: savedAt stays from the stored app and
    // updatedAt comes from the incoming one.
    const std::string t01 = R"("savedAt":"2024-01-01T00:00:00.000Z","updatedAt":"2025-05-05T00:00:00.000Z")";
    // In the first case " com.A " and "COM.a" are one app. Its accounts start with the incoming
    // "z@y" and "X@Y", and the stored "x@y" adds nothing because it equals "X@Y" apart from case.
    // A null groupId is read by source: "installed" keeps the stored group, "manual" clears it.
    const Case cases[] = {
        {R"([{"bundleId":" com.A ","name":"A","version":"1","accounts":["x@y"],)" + t0 + R"(,"source":"manual"}])",
         R"([{"bundleId":"COM.a","name":"A2","version":"2","accounts":["z@y","X@Y"],)" + t1 + R"(,"source":"manual"}])",
         R"([{"bundleId":"COM.a","name":"A2","version":"2","appStoreId":null,"icon":null,"accounts":["z@y","X@Y"],"groupId":null,)" +
             t01 + R"(,"source":"manual","lastInstalledAt":null,"versions":[]}])",
         "one app across bundle id case and spaces: the second form, the first savedAt, the union of accounts"},
        {R"([{"bundleId":"a","name":"A","version":"","accounts":[" a@x ","A@X",""],)" + t0 + R"(,"source":"manual"}])",
         "[]",
         R"([{"bundleId":"a","name":"A","version":"","appStoreId":null,"icon":null,"accounts":["a@x"],"groupId":null,)" +
             t0 + R"(,"source":"manual","lastInstalledAt":null,"versions":[]}])",
         "accounts trimmed, blanks and case duplicates dropped, the first form kept"},
        {R"([{"bundleId":"a","name":"A","version":"1","appStoreId":"5","icon":"i","groupId":")" + g + R"(",)" + t0 +
             R"(,"source":"manual","lastInstalledAt":"L"}])",
         R"([{"bundleId":"a","name":"A","version":"","appStoreId":"","icon":null,"groupId":null,)" + t1 +
             R"(,"source":"installed","lastInstalledAt":null}])",
         R"([{"bundleId":"a","name":"A","version":"1","appStoreId":"5","icon":"i","accounts":[],"groupId":")" + g + R"(",)" +
             t01 + R"(,"source":"installed","lastInstalledAt":"L","versions":[]}])",
         "empty or null incoming values keep the stored ones; an installation keeps the group"},
        {R"([{"bundleId":"a","name":"A","version":"1","groupId":")" + g + R"(",)" + t0 + R"(,"source":"installed"}])",
         R"([{"bundleId":"a","name":"A","version":"1","groupId":null,)" + t1 + R"(,"source":"manual"}])",
         R"([{"bundleId":"a","name":"A","version":"1","appStoreId":null,"icon":null,"accounts":[],"groupId":null,)" + t01 +
             R"(,"source":"manual","lastInstalledAt":null,"versions":[]}])",
         "a manual save without a group takes the app out of its group"},
        {R"([{"bundleId":"a","name":"A","version":"1",)" + t0 +
             R"(,"source":"manual","versions":[{"externalVersionId":"007","version":" 1.0 ","seenAt":"s1"}]}])",
         R"([{"bundleId":"a","name":"A","version":"1",)" + t1 +
             R"(,"source":"manual","versions":[{"externalVersionId":"9","version":"0.9","seenAt":"s0"}]}])",
         R"([{"bundleId":"a","name":"A","version":"1","appStoreId":null,"icon":null,"accounts":[],"groupId":null,)" + t01 +
             R"(,"source":"manual","lastInstalledAt":null,"versions":[{"externalVersionId":"9","version":"0.9","seenAt":"s0"},)"
             R"({"externalVersionId":"7","version":"1.0","seenAt":"s1"}]}])",
         "versions go through the version merge, for a new app and a stored one"},
        {"[]", "[" + app_json("b") + "," + app_json(" B ", R"(,"name":"Second")") + "]",
         R"([{"bundleId":"B","name":"Second","version":"1.0","appStoreId":null,"icon":null,"accounts":[],"groupId":null,)"
         R"("savedAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z","source":"manual","lastInstalledAt":null,"versions":[]}])",
         "an app added earlier in the same call counts as stored"},
    };
    for (const auto& c : cases) {
        // All cases share one file, so the apps of the previous case go first. Ids match without
        // regard to case, so "com.a" also removes "COM.a" and "b" removes "B". The group stays,
        // since later cases refer to its id.
        ASSERT_TRUE(library_remove_apps(shell, control, {"a", "b", "com.a"})) << c.why;
        ASSERT_TRUE(library_save_apps(shell, control, apps_of(c.stored))) << c.why;
        auto saved = library_save_apps(shell, control, apps_of(c.incoming));
        ASSERT_TRUE(saved.has_value()) << c.why << ": " << saved.error();
        EXPECT_EQ(compact_apps(saved->data().apps), c.expected) << c.why;
        // A second look through a separate read shows that the merged result was kept, and not
        // only returned by the save.
        EXPECT_EQ(compact_apps(library_read(shell, control)->data().apps), c.expected) << c.why << " (as read back)";
    }
}

TEST_F(Library, a_refused_app_changes_nothing)
{
    ASSERT_TRUE(library_save_apps(shell, control, apps_of("[" + app_json("keep") + "]")));
    const std::string before = read_text(path());
    // The first list begins with a valid app, so a save that stored apps one by one until it met
    // the bad one would leave "ok" behind and fail the byte comparison. The id after it is a space
    // and a tab, which trims to nothing.
    const std::pair<std::string, const char*> cases[] = {
        {"[" + app_json("ok") + "," + app_json(" \\t") + "]", "У приложения должны быть идентификатор и название"},
        {"[" + app_json("x", R"(,"name":"  ")") + "]", "У приложения должны быть идентификатор и название"},
        {"[" + app_json("x", R"(,"groupId":"group-1")") + "]", "Группа не найдена"},
    };
    for (const auto& [apps, text] : cases) {
        auto saved = library_save_apps(shell, control, apps_of(apps));
        ASSERT_FALSE(saved.has_value()) << apps;
        EXPECT_EQ(saved.error(), text) << apps;
        EXPECT_EQ(read_text(path()), before) << apps;
    }
}

TEST(LibraryVersions, merge_cleans_orders_and_cuts_the_list)
{
    // The arguments follow the record's field order: externalVersionId, version, seenAt.
    auto v = [](std::string id, std::string version, std::string seen) { return LibraryVersion{id, version, seen}; };
    struct Case {
        std::vector<LibraryVersion> list, incoming, expected;
        bool changed;
        const char* why;
    };
    // Sightings are compared as text, so "2024-01-05" is later than "2024-01" because it continues
    // it. Identifiers are ordered by numeric value, highest first, even past 64 bits:
    // 18446744073709551616 has the permitted 20 digits but does not fit an unsigned 64-bit
    // integer. The literal with \x01 is split in two because a hex escape would otherwise swallow
    // the "0" that follows it.
    const Case cases[] = {
        {{}, {v("0", "a", "t"), v("", "a", "t"), v("12a", "a", "t"), v("123456789012345678901", "a", "t"), v("000", "a", "t")},
         {}, false, "identifiers that are zero, empty, not digits or past 20 digits are dropped"},
        {{}, {v("007", "1", "t")}, {v("7", "1", "t")}, true, "leading zeros are cut"},
        {{v("7", "old", "2024-02")}, {v("7", "new", "2024-01")}, {v("7", "new", "2024-02")}, true,
         "an earlier sighting keeps seenAt but a non-empty version still replaces"},
        {{v("7", "old", "2024-01")}, {v("7", " \t", "2024-01-05")}, {v("7", "old", "2024-01-05")}, true,
         "a blank version keeps the stored one; a longer text that starts the stored one is later"},
        {{v("7", "same", "t")}, {v("07", "same", "t")}, {v("7", "same", "t")}, false, "nothing new is no change"},
        {{v("99", "a", "t"), v("100", "b", "t")}, {}, {v("100", "b", "t"), v("99", "a", "t")}, true,
         "a new order alone is a change; 100 sorts before 99"},
        {{v("x1", "a", "t"), v("5", "b", "t")}, {}, {v("5", "b", "t"), v("x1", "a", "t")}, true,
         "a stored identifier that is no number counts as 0"},
        {{}, {v("1", "\u00a0 1.\x01" "0\u0085 ", "t")}, {v("1", "1.0", "t")}, true,
         "the version is trimmed of Unicode spaces and loses control characters"},
        {{}, {v("1", std::string(70, 'x'), "t")}, {v("1", std::string(64, 'x'), "t")}, true, "at most 64 characters"},
        {{}, {v("18446744073709551616", "a", "t"), v("18446744073709551615", "b", "t")},
         {v("18446744073709551616", "a", "t"), v("18446744073709551615", "b", "t")}, true,
         "numbers past 64 bits still order by value"},
    };
    for (const auto& c : cases) {
        auto list = c.list;
        // The list is merged in place, and the result tells whether it now differs. Callers can
        // use that to skip a save, so a false "changed" would cost a needless write and a false
        // "unchanged" would lose a sighting.
        EXPECT_EQ(merge_library_versions(list, c.incoming), c.changed) << c.why;
        EXPECT_EQ(list, c.expected) << c.why;
    }

    std::vector<LibraryVersion> list;
    std::vector<LibraryVersion> sixty;
    // Identifiers 41 to 100 arrive in ascending order, sixty in all. Sorting puts 100 first and
    // the cut to 50 drops 50 down to 41, so 51 is the last one left. Cutting before sorting would
    // keep the wrong end.
    for (int i = 41; i <= 100; ++i) sixty.push_back(v(std::to_string(i), "v", "t"));
    EXPECT_TRUE(merge_library_versions(list, sixty));
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list.front().externalVersionId, "100");
    EXPECT_EQ(list.back().externalVersionId, "51");
}

TEST_F(Library, sightings_reach_only_their_app_and_a_call_without_change_writes_nothing)
{
    // The apps keep this order in the answer, so index 0 is com.x, 1 is com.none and 2 is com.y in
    // the checks that follow.
    ASSERT_TRUE(library_save_apps(shell, control,
                                  apps_of("[" + app_json("com.x", R"(,"appStoreId":"55")") + "," + app_json("com.none") +
                                          "," + app_json("com.y", R"(,"appStoreId":"66")") + "]")));
    // A sighting needs both the bundle id and the App Store id to match. An empty id on both sides
    // is not a match, which is why com.none gets nothing even though its sighting also has none.
    std::vector<VersionSighting> items = {
        {"COM.X", "55", "10", "1.0"}, // bundle id case is ignored
        {"com.x", "56", "11", "1.1"}, // another App Store id: not this app
        {"com.none", "", "12", "1.2"}, // an app without App Store id matches nothing
        {"com.y", "66", "0", "x"},    // dropped by the merge
    };
    auto added = library_add_versions(shell, control, items, "2025-01-01T00:00:00.000Z");
    ASSERT_TRUE(added.has_value()) << added.error();
    EXPECT_EQ(json::dump(json::write_value(added->data().apps[0].versions)),
              R"([{"externalVersionId":"10","version":"1.0","seenAt":"2025-01-01T00:00:00.000Z"}])");
    EXPECT_TRUE(added->data().apps[1].versions.empty());
    EXPECT_TRUE(added->data().apps[2].versions.empty());

    // Nothing changes: the file is not written (same bytes, same inode, same time).
    struct stat before{};
    ASSERT_EQ(::stat(path().c_str(), &before), 0);
    // File times can advance in coarse steps, so without a pause a rewrite could land on the same
    // time as the first save and go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(library_add_versions(shell, control, items, "2025-01-01T00:00:00.000Z"));
    // A list of 1001 sightings succeeds but changes nothing, although com.y would accept version
    // 99 from a single one of them. If any were taken, the comparison of inode and times would
    // fail.
    ASSERT_TRUE(library_add_versions(shell, control, std::vector<VersionSighting>(1001, {"com.y", "66", "99", "9"}), "n"));
    struct stat after{};
    ASSERT_EQ(::stat(path().c_str(), &after), 0);
    // A save renames a new file into place, so an unchanged inode shows that no save took place,
    // even one that wrote equal bytes.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    // The limit on the time text is its length: 41 characters are refused, while 40 pass even
    // though they are plain digits and no date.
    auto late = library_add_versions(shell, control, items, std::string(41, '1'));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "Некорректное время");
    EXPECT_TRUE(library_add_versions(shell, control, {}, std::string(40, '1')));
}

TEST_F(Library, moving_and_removing_apps)
{
    ASSERT_TRUE(library_create_group(shell, control, "G"));
    const std::string g = library_read(shell, control)->data().groups[0].id;
    ASSERT_TRUE(library_save_apps(shell, control, apps_of("[" + app_json("a") + "," + app_json("b") + "," + app_json("c") + "]")));

    // "A" finds the app stored as "a"; "b" is not named and must stay without a group.
    auto moved = library_move_apps(shell, control, {"A", "c"}, g);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(moved->data().apps[0].groupId, g);
    EXPECT_EQ(moved->data().apps[1].groupId, std::nullopt);
    EXPECT_EQ(moved->data().apps[2].groupId, g);
    // Moving an app between groups is not an update of the app, so updatedAt keeps the value it
    // was saved with.
    EXPECT_EQ(moved->data().apps[0].updatedAt, "2024-01-01T00:00:00.000Z");

    const std::string before = read_text(path());
    // The group is checked even when no listed app exists, so an unknown group id is refused
    // rather than passing as a move of nothing.
    auto unknown = library_move_apps(shell, control, {"nothing"}, std::string("group-1"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "Группа не найдена");
    EXPECT_EQ(read_text(path()), before);

    auto cleared = library_move_apps(shell, control, {"a"}, std::nullopt);
    EXPECT_EQ(cleared->data().apps[0].groupId, std::nullopt);

    // An empty list still rewrites the file (a new file renamed into place), unchanged.
    const std::string unchanged = read_text(path());
    struct stat before_remove{};
    ASSERT_EQ(::stat(path().c_str(), &before_remove), 0);
    auto none = library_remove_apps(shell, control, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->data().apps.size(), 3u);
    struct stat after_remove{};
    ASSERT_EQ(::stat(path().c_str(), &after_remove), 0);
    // The old file still exists while its replacement is written, so the two cannot share an inode
    // number and a difference proves the rename.
    EXPECT_NE(before_remove.st_ino, after_remove.st_ino);
    EXPECT_EQ(read_text(path()), unchanged);

    // "B" removes "b", and the unknown "x" is passed over without an error.
    auto removed = library_remove_apps(shell, control, {"B", "x"});
    ASSERT_EQ(removed->data().apps.size(), 2u);
    EXPECT_EQ(removed->data().apps[0].bundleId, "a");
    EXPECT_EQ(removed->data().apps[1].bundleId, "c");
    // The group has no apps left, since "a" was moved out and "c" is still in it only if the
    // earlier move held; removing apps does not delete groups either way.
    EXPECT_EQ(removed->data().groups.size(), 1u);
}

TEST_F(Library, a_file_that_is_no_library_fails_every_command_and_stays_as_it_was)
{
    struct Case {
        std::string bytes;
        std::string text; // empty: the damaged-library text with the parser's own text
        const char* why;
    };
    const Case cases[] = {
        {"[]", "", "an empty array"},
        {R"({"schemaVersion":1,"groups":[],"ap)", "", "a truncated object"},
        {R"({"schemaVersion":1,"groups":[],"apps":[],"groups":[]})", "", "a key given twice"},
        {"\xEF\xBB\xBF{\"schemaVersion\":1,\"groups\":[],\"apps\":[]}", "", "a byte-order mark"},
        {R"({"schemaVersion":2,"groups":[],"apps":[]})", "Неподдерживаемая версия библиотеки; файл не изменён",
         "another schema version"},
    };
    using Command = std::function<LibraryResult<LibraryAnswer>()>;
    // The lambdas run again for each damaged file. Remove, move and versions get empty lists on
    // purpose: with nothing to do they must still load the file and report the damage instead of
    // succeeding early.
    const std::pair<const char*, Command> commands[] = {
        {"read", [&] { return library_read(shell, control); }},
        {"save", [&] { return library_save_apps(shell, control, apps_of("[" + app_json("a") + "]")); }},
        {"remove", [&] { return library_remove_apps(shell, control, {}); }},
        {"move", [&] { return library_move_apps(shell, control, {}, std::nullopt); }},
        {"group", [&] { return library_create_group(shell, control, "G"); }},
        {"versions", [&] { return library_add_versions(shell, control, {}, "now"); }},
    };
    for (const auto& c : cases) {
        write_text(path(), c.bytes);
        // Access and modification times are set to a fixed moment far in the past, so any write to
        // the file, even of the same bytes, would move the time away from 1000000000 seconds.
        struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), old_times, 0), 0);
        for (const auto& [name, run] : commands) {
            auto outcome = run();
            ASSERT_FALSE(outcome.has_value()) << c.why << ", " << name;
            if (c.text.empty()) {
                const std::string head = "Библиотека повреждена. Файл сохранён без изменений: " + path().string() + " (";
                EXPECT_TRUE(outcome.error().starts_with(head)) << c.why << ", " << name << ": " << outcome.error();
                EXPECT_TRUE(outcome.error().ends_with(")")) << c.why << ", " << name;
                // Beyond the head there is at least the closing bracket, which is one byte. A size
                // above head plus one therefore means that some text stands between the brackets.
                EXPECT_GT(outcome.error().size(), head.size() + 1) << "the parser's text is there";
            } else {
                EXPECT_EQ(outcome.error(), c.text) << c.why << ", " << name;
            }
            EXPECT_EQ(read_text(path()), c.bytes) << c.why << ", " << name;
            struct stat now{};
            ASSERT_EQ(::stat(path().c_str(), &now), 0);
            EXPECT_EQ(now.st_mtim.tv_sec, 1000000000) << c.why << ", " << name;
            EXPECT_EQ(temporaries_beside(path()), std::vector<std::string>{}) << c.why << ", " << name;
        }
    }
}

TEST_F(Library, failures_to_read_or_write_name_the_system_error)
{
    // A folder in the file's place can be opened but not read as a file, which gives a read error
    // other than "not found"; only the latter counts as a new library.
    fs::create_directories(path());
    auto unreadable = library_read(shell, control);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error(), "Не удалось прочитать библиотеку: Is a directory");
    fs::remove(path());

    // The rename fails (a folder in the file's place): nothing is written, and no temporary stays.
    fs::create_directories(path() / "inside");
    // Calls save_library directly because a command would first read the library and stop at that
    // error, never reaching the rename.
    auto blocked = save_library(path(), LibraryData{});
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), "Не удалось сохранить библиотеку: Is a directory");
    EXPECT_EQ(temporaries_beside(path()), std::vector<std::string>{});
    fs::remove_all(path());

    // A bare file name has no parent folder to create or to put the temporary in, so it is refused
    // as a path.
    EXPECT_EQ(save_library("library.json", LibraryData{}).error(), "Некорректный путь библиотеки");
    // A regular file stands where a parent folder is needed, so creating the folders below it
    // fails with ENOTDIR.
    write_text(root() / "plain", "x");
    EXPECT_EQ(save_library(root() / "plain" / "Library" / "library.json", LibraryData{}).error(),
              "Не удалось создать папку библиотеки: Not a directory");
}

// Guards against a lock file that cannot be opened or locked answering "Библиотека занята", which
// no wait ends, and against a link in its place having the save's mark written over what it names.
TEST_F(Library, only_a_lock_another_holds_is_busy_and_a_lock_file_that_cannot_be_taken_names_its_failure)
{
    const fs::path folder = path().parent_path();
    const fs::path lock = folder / "library.lock";
    // One link target exists and the other does not: the first shows that an existing file is not
    // written through the link, the second that none is created through it.
    const fs::path linked = root() / "linked.txt";
    const fs::path nowhere = root() / "nowhere.txt";
    struct Case {
        std::function<void()> make;
        const char* reason;
        bool as_root; // root opens files in any folder
        const char* why;
    };
    // The reasons are the system's own texts. "Too many levels of symbolic links" is ELOOP, which
    // open() also gives for a link it was told not to follow, so the link itself is refused
    // whether or not its target exists.
    const Case cases[] = {
        {[&] { fs::create_directories(lock); }, "Is a directory", true, "a folder in the lock's place"},
        {[&] {
             write_text(linked, "someone's own file");
             fs::create_symlink(linked, lock);
         },
         "Too many levels of symbolic links", true, "a link to a file in the lock's place"},
        {[&] { fs::create_symlink(nowhere, lock); }, "Too many levels of symbolic links", true,
         "a link to no file in the lock's place"},
        {[&] { ASSERT_EQ(::chmod(folder.c_str(), 0500), 0); }, "Permission denied", false,
         "a folder this user cannot write"},
    };
    for (const auto& c : cases) {
        fs::create_directories(folder);
        if (!c.as_root && ::geteuid() == 0) {
            std::cout << "[ skipped ] " << c.why << ": root opens files in a read-only folder\n";
            continue;
        }
        c.make();
        // The folder's mode is put back right after this call and before any check, since a failed
        // ASSERT leaves the test at once and a read-only folder would then hinder the clean-up.
        auto changed = library_create_group(shell, control, "G");
        ::chmod(folder.c_str(), 0700);
        ASSERT_FALSE(changed.has_value()) << c.why;
        EXPECT_EQ(changed.error(), "Не удалось заблокировать библиотеку (" + lock.string() + "): " + c.reason) << c.why;
        EXPECT_FALSE(fs::exists(path())) << c.why << ": nothing is saved";
        EXPECT_TRUE(library_read(shell, control).has_value()) << c.why << ": a read takes no lock";
        // Removing a link removes only the link, so the contents of `linked` remain for the check
        // after the loop, and the next case starts with the lock's place empty.
        fs::remove_all(lock);
    }
    EXPECT_EQ(read_text(linked), "someone's own file") << "the linked file keeps its bytes";
    // symlink_status looks at the name itself without following it, so a link left at that place
    // would be noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere))) << "no file is made where a link points";

    // The holder lives in this same process, so the lock must also exclude a second attempt from
    // within one program, not only from another.
    auto held = platform::FileLock::try_acquire(lock);
    ASSERT_TRUE(held.has_value());
    // The limit is short because the holder does not let go during the call; waiting longer could
    // not change the outcome.
    auto refused = lock_for_writing(path(), std::chrono::milliseconds(50));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Библиотека занята") << "another holder past the limit";
}

TEST_F(Library, temporaries_left_by_killed_saves_are_removed_by_the_next_change)
{
    const fs::path folder = path().parent_path();
    fs::create_directories(folder);
    // What a killed save of this program leaves, then what older copies left, then what is not ours.
    write_text(folder / "library.0123456789abcdef.json.tmp", "half a libr");
    // The fixed sibling name that platform::temporary_sibling gives differs from the names with 16
    // lowercase hex digits, and both kinds have to be recognised.
    write_text(platform::temporary_sibling(path()), "half a libr");
    // Each name misses the pattern in one way: upper-case digits, five digits instead of sixteen,
    // no digits part at all, and another file's stem. A looser match would delete files that
    // belong to something else.
    const char* kept[] = {"library.0123456789ABCDEF.json.tmp", "library.01234.json.tmp", "notes.json.tmp",
                          "store-availability.0123456789abcdef.json.tmp"};
    for (const char* name : kept) write_text(folder / name, "x");
    fs::create_directories(folder / "library.fedcba9876543210.json.tmp");

    // Creating a group is just a convenient change; the removal is tied to changing the library,
    // and the leftovers must not disturb the save itself.
    ASSERT_TRUE(library_create_group(shell, control, "G"));
    EXPECT_EQ(library_read(shell, control)->data().groups.size(), 1u);
    for (const char* name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::is_directory(folder / "library.fedcba9876543210.json.tmp")) << "a folder is not a temporary";
    EXPECT_FALSE(fs::exists(folder / "library.0123456789abcdef.json.tmp"));
    EXPECT_FALSE(fs::exists(platform::temporary_sibling(path())));
}

// Builds a library whose size depends on `apps` and whose bundle ids carry `mark`, so two marks
// give texts of equal length that differ throughout. Version ids count down from 900000000, which
// is already the order the version merge produces.
LibraryData big_library(char mark, int apps)
{
    LibraryData library;
    for (int i = 0; i < apps; ++i) {
        LibraryApp app;
        app.bundleId = "com.example." + std::string(1, mark) + std::to_string(i);
        app.name = "Приложение " + std::to_string(i);
        app.version = "1.0";
        app.savedAt = app.updatedAt = "2024-01-01T00:00:00.000Z";
        for (int v = 0; v < 10; ++v)
            app.versions.push_back({std::to_string(900000000 - v), "1." + std::to_string(v), "2024-01-01T00:00:00.000Z"});
        library.apps.push_back(std::move(app));
    }
    return library;
}

// Guards against a save that a killed process leaves torn or missing.
TEST_F(Library, a_save_killed_at_any_moment_leaves_one_whole_library)
{
    const LibraryData libraries[2] = {big_library('a', 200), big_library('b', 200)};
    // The only two texts the file may hold after any kill; anything else is a torn save.
    const std::string texts[2] = {libraries[0].serialize_file(), libraries[1].serialize_file()};
    ASSERT_TRUE(save_library(path(), libraries[0]));

    auto started = std::chrono::steady_clock::now();
    // The second save is the one timed, because the first also has to create the folder and has no
    // old file to replace.
    ASSERT_TRUE(save_library(path(), libraries[0]));
    auto one_save = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "[ kill test ] one save takes " << one_save.count() / 1000 << " ms" << std::endl;

    std::mt19937 random(std::random_device{}());
    // The delay runs in microseconds from zero to twice one save, and at least to 1000. A 4 ms
    // save gives 0 to 8 ms, so kills fall before, during and after the first rename.
    std::uniform_int_distribution<long> delay(0, std::max<long>(1000, one_save.count() * 2));
    int torn = 0;
    int leftovers = 0;
    for (int round = 0; round < 200; ++round) {
        // Round 0 saves library 1 over library 0, the next round library 0, and so on, so a
        // completed save usually replaces the text with the other one.
        const LibraryData& other = libraries[(round + 1) % 2];
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child saves in a loop until it is killed. It leaves through _exit on a failure so
        // that it does not run gtest's or the parent's exit work, and the status 3 then shows up
        // as a normal exit.
        if (child == 0) {
            for (;;)
                if (!save_library(path(), other)) ::_exit(3);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Death by signal proves that no save had failed before the kill; a child that ended with
        // status 3 would have exited normally.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped saving on its own";
        const std::string now = read_text(path());
        if (now != texts[0] && now != texts[1]) ++torn;
        leftovers += static_cast<int>(temporaries_beside(path()).size());
    }
    EXPECT_EQ(torn, 0);
    std::cout << "[ kill test ] " << leftovers << " temporaries left behind by 200 kills\n";
    ASSERT_TRUE(library_create_group(shell, control, "G")) << "a change clears what the kills left";
    EXPECT_EQ(temporaries_beside(path()), std::vector<std::string>{});
}

// Guards against two copies of the program losing each other's changes: each used to load, change
// and save under an in-process lock only, through one shared "library.json.tmp".
TEST_F(Library, two_processes_changing_at_once_lose_nothing_and_fail_nothing)
{
    ASSERT_TRUE(save_library(path(), big_library('s', 300)));
    constexpr int per_child = 100;
    // The pipe is a starting gate: nothing is written to it, and its closing is the signal.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
        children[k] = ::fork();
        ASSERT_GE(children[k], 0);
        if (children[k] == 0) {
            ::close(start[1]);
            // read() returns at end of file only when every copy of the write end is closed, so
            // each child has closed its inherited one just before; otherwise both would wait on
            // themselves.
            char go;
            (void)::read(start[0], &go, 1); // both start together when the parent closes the pipe
            LibraryControl own; // a copy of the program of its own
            // Passed back as the exit status, which keeps only eight bits. Each round adds at most
            // one failure, so the highest value is 100 and cannot wrap round to zero.
            int failures = 0;
            for (int i = 0; i < per_child; ++i) {
                // Each call is a whole load, change and save for one app with an id unique to the
                // child and the round, so a change overwritten by the other process shows as a
                // missing id.
                auto saved = library_save_apps(
                    shell, own, apps_of("[" + app_json("com.copy" + std::to_string(k) + "." + std::to_string(i)) + "]"));
                if (!saved) ++failures;
                // Also a command that reads between the changes, as the page does.
                else if (i % 10 == 0 && !library_read(shell, own))
                    ++failures;
            }
            ::_exit(failures);
        }
    }
    ::close(start[0]);
    ::close(start[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "changes that failed in one copy";
    }

    // A new control holds nothing yet, so what it returns comes from the file the children left.
    LibraryControl fresh;
    auto library = library_read(shell, fresh);
    ASSERT_TRUE(library.has_value()) << library.error();
    std::set<std::string> ids;
    for (const auto& app : library->data().apps) ids.insert(app.bundleId);
    // 300 seeded apps and 100 from each of the two children make 500 distinct ids.
    EXPECT_EQ(ids.size(), 300u + 2 * per_child);
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < per_child; ++i)
            EXPECT_TRUE(ids.contains("com.copy" + std::to_string(k) + "." + std::to_string(i))) << k << "." << i;
    EXPECT_EQ(temporaries_beside(path()), std::vector<std::string>{});
}

// Guards against a save after a failed one writing what the failed one left in the kept buffer, or
// keeping the failed change.
TEST_F(Library, a_save_after_a_failed_save_writes_the_whole_library_and_nothing_of_the_failed_change)
{
    ASSERT_TRUE(save_library(path(), big_library('a', 200)));
    const std::string before = read_text(path());
    // The test depends on this size: a library under 64 KiB would fit below the limit set next,
    // and the save meant to fail would succeed.
    ASSERT_GT(before.size(), 64u * 1024);
    // Loads the library into the control, so the failing change starts from a held version and
    // could spoil it.
    ASSERT_TRUE(library_read(shell, control));
    {
        // Files past 64 KiB cannot be written (even by root): write() fails with EFBIG.
        struct rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // The default action of SIGXFSZ ends the process. With the signal ignored, the write
        // returns EFBIG and the save can report it.
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        // Only the soft limit is lowered. The hard limit stays, so an ordinary user may raise the
        // soft one back afterwards.
        small.rlim_cur = 64 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The limit and the handler are restored before the result is checked, so an early return
        // from a failed ASSERT cannot leave the rest of the test program under the 64 KiB limit.
        auto failed = library_create_group(shell, control, "G");
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), "Не удалось сохранить библиотеку: File too large");
    }
    EXPECT_EQ(read_text(path()), before) << "the file stays as it was";
    EXPECT_EQ(temporaries_beside(path()), std::vector<std::string>{});

    auto saved = library_create_group(shell, control, "H");
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // A single group named "H" means that "G", added in memory before its save failed, was dropped
    // rather than written along with the next change.
    ASSERT_EQ(saved->data().groups.size(), 1u) << "the failed change is not kept";
    EXPECT_EQ(saved->data().groups[0].name, "H");
    EXPECT_EQ(saved->data().apps.size(), 200u);
    EXPECT_EQ(read_text(path()), saved->data().serialize_file());
    EXPECT_EQ(saved->text(), records::library_data_to_json(saved->data()));
    // A fresh control has no held copy, so this compares the file itself with what the surviving
    // control believes is stored.
    LibraryControl fresh;
    EXPECT_EQ(library_read(shell, fresh)->data(), saved->data());
}

// An application whose data folder is a given one.
class FolderShell : public test::RecordingShell {
public:
    explicit FolderShell(fs::path folder) : m_folder(std::move(folder)) {}
    // library_dir asks the shell for its folder, so two of these shells lead one control to two
    // separate library files.
    std::expected<fs::path, platform::PlatformError> app_data_folder() override { return m_folder; }

private:
    fs::path m_folder;
};

// Guards against the buffers one library's commands keep leaking bytes into another's file or
// answer when a control serves two folders.
TEST_F(Library, one_control_serving_two_folders_keeps_each_library_to_itself)
{
    FolderShell large_app(root() / "large");
    FolderShell small_app(root() / "small");
    const fs::path large_file = *library_dir(large_app);
    const fs::path small_file = *library_dir(small_app);
    // The large library goes through the control first and the small one second: bytes left in a
    // longer buffer would then show up after the end of the shorter text.
    ASSERT_TRUE(save_library(large_file, big_library('l', 300)));
    ASSERT_TRUE(save_library(small_file, big_library('s', 2)));

    auto large = library_save_apps(large_app, control, apps_of("[" + app_json("com.added.large") + "]"));
    ASSERT_TRUE(large.has_value()) << large.error();
    EXPECT_EQ(large->data().apps.size(), 301u);
    EXPECT_EQ(read_text(large_file), large->data().serialize_file());

    auto small = library_read(small_app, control);
    ASSERT_TRUE(small.has_value()) << small.error();
    EXPECT_EQ(small->data().apps.size(), 2u);
    EXPECT_EQ(small->text(), records::library_data_to_json(small->data()));
    small = library_save_apps(small_app, control, apps_of("[" + app_json("com.added.small") + "]"));
    ASSERT_TRUE(small.has_value()) << small.error();
    EXPECT_EQ(small->data().apps.size(), 3u);
    const std::string small_text = read_text(small_file);
    EXPECT_EQ(small_text, small->data().serialize_file());
    // Ids made with the mark 'l' start with "com.example.l" and those of the small library with
    // "com.example.s", so one hit would prove that bytes crossed over.
    EXPECT_EQ(small_text.find("com.example.l"), std::string::npos);
    EXPECT_EQ(small->text(), records::library_data_to_json(small->data()));
    EXPECT_EQ(small->text().find("com.example.l"), std::string::npos);

    // Going back to the first folder checks that the control does not answer with the small
    // library it handled last.
    large = library_read(large_app, control);
    ASSERT_TRUE(large.has_value()) << large.error();
    EXPECT_EQ(large->data().apps.size(), 301u);
    EXPECT_EQ(large->data().apps.back().bundleId, "com.added.large");
    EXPECT_EQ(large->text(), records::library_data_to_json(large->data()));
}

TEST_F(Library, the_library_held_in_memory_follows_every_change_of_the_file)
{
    ASSERT_TRUE(library_save_apps(shell, control, apps_of("[" + app_json("first") + "]")));
    LibraryControl other; // another copy of the program
    struct Case {
        std::function<void()> change;
        std::size_t apps; // then read by `control`
        const char* why;
    };
    // The cases build on each other: "first" and "second" make 2, removing "first" leaves 1, the
    // empty file gives 0, the replacement brings 3 and the deletion 0 again. Reordering them
    // changes the expected counts.
    const Case cases[] = {
        {[&] { ASSERT_TRUE(library_save_apps(shell, other, apps_of("[" + app_json("second") + "]"))); }, 2,
         "another copy saved"},
        {[&] { ASSERT_TRUE(library_remove_apps(shell, other, {"first"})); }, 1, "another copy removed one"},
        {[&] { write_text(path(), R"({"schemaVersion":1,"groups":[],"apps":[]})"); }, 0, "someone wrote the file in place"},
        {[&] { ASSERT_TRUE(save_library(path(), big_library('x', 3))); }, 3, "someone replaced the file"},
        {[&] { fs::remove(path()); }, 0, "someone removed the file"},
    };
    for (const auto& c : cases) {
        // This read makes the control hold the version from before the change, so a stale copy
        // would be caught by the read that follows it.
        ASSERT_TRUE(library_read(shell, control)) << c.why;
        c.change();
        auto read = library_read(shell, control);
        ASSERT_TRUE(read.has_value()) << c.why << ": " << read.error();
        EXPECT_EQ(read->data().apps.size(), c.apps) << c.why;
        EXPECT_EQ(read->text(), records::library_data_to_json(read->data())) << c.why;
        // A change starts from that same version.
        auto changed = library_move_apps(shell, control, {}, std::nullopt);
        ASSERT_TRUE(changed.has_value()) << c.why;
        EXPECT_EQ(changed->data().apps.size(), c.apps) << c.why;
    }

    // A file that turned bad fails, and a repaired one reads again.
    write_text(path(), "{");
    // The damaged file has to fail even though the control still holds a good version from the
    // last read; answering from memory would hide the damage.
    EXPECT_FALSE(library_read(shell, control).has_value());
    write_text(path(), R"({"schemaVersion":1,"groups":[],"apps":[]})");
    EXPECT_TRUE(library_read(shell, control).has_value());
}

TEST_F(Library, an_answer_keeps_its_version_while_later_commands_change_the_library)
{
    auto before = library_save_apps(shell, control, apps_of("[" + app_json("a") + "]"));
    ASSERT_TRUE(before.has_value());
    // A copy taken now, so that the later comparison does not look at the same, possibly altered,
    // text twice.
    const std::string text = before->text();
    ASSERT_TRUE(library_save_apps(shell, control, apps_of("[" + app_json("b") + "]")));
    ASSERT_TRUE(library_remove_apps(shell, control, {"a"}));
    // Both later commands go through the same control, so an answer that shared its changing
    // library or text buffer would by now show "b" instead of one untouched "a".
    EXPECT_EQ(before->data().apps.size(), 1u);
    EXPECT_EQ(before->text(), text);
    EXPECT_EQ(library_read(shell, control)->data().apps.at(0).bundleId, "b");
}

TEST_F(Library, command_rows_read_their_arguments_and_answer_texts)
{
    AppStates states;
    // Calls the command row directly on this thread, without a dispatcher, so the queued kind is
    // checked separately and only argument reading and the answer are tested here.
    auto run = [&](std::string_view name, std::string_view args) {
        auto parsed = json::parse(args, json::Duplicates::KeepLast);
        Call call(name, *parsed, shell, states);
        const CommandRow* row = find_command(name);
        EXPECT_NE(row, nullptr) << name;
        return row->run(call);
    };
    for (auto name : {"library_read", "library_save_apps", "library_remove_apps", "library_move_apps",
                      "library_create_group", "library_add_versions"})
        EXPECT_EQ(find_command(name)->kind, CommandKind::Queued) << name;

    auto created = run("library_create_group", R"({"name":" Работа "})");
    ASSERT_TRUE(created.has_value());
    // Parsing with duplicates refused shows that the answer is valid JSON in which no key appears
    // twice.
    auto answered = json::parse(json::dump(*created), json::Duplicates::Refuse);
    ASSERT_TRUE(answered.has_value()) << json::dump(*created);
    EXPECT_EQ((*answered)["groups"][0]["name"], "Работа");
    EXPECT_EQ((*answered)["path"], path().string());
    // Reads through states.library, the control the command rows are given, and compares the
    // complete answer text, path included.
    EXPECT_EQ(json::dump(*created), records::library_data_to_json(library_read(shell, states.library)->data()))
        << "the answer is the result form";

    auto twice = run("library_create_group", R"({"name":"РАБОТА"})");
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error(), json::Json("Группа с таким названием уже существует"));

    // A groupId of the wrong type is an error that names the argument and the command, whereas a
    // missing one counts as no group.
    auto five = run("library_move_apps", R"({"bundleIds":[],"groupId":5})");
    ASSERT_FALSE(five.has_value());
    EXPECT_EQ(five.error(), json::Json("invalid args `groupId` for command `library_move_apps`: expected a string"));
    EXPECT_TRUE(run("library_move_apps", R"({"bundleIds":["x"]})").has_value()) << "groupId may be left out";
}

} // namespace
} // namespace quindal::library

namespace quindal::records {
namespace {

// Guards against the direct writer drifting from the JSON library's layout of the same tree.
TEST(LibraryWriter, writes_what_the_json_tree_would_byte_for_byte)
{
    LibraryData library;
    library.groups = {{"group-1", "Работа \"в\" \\ офисе"}, {"group-2", ""}};
    // Leaves the optional fields unset and the lists empty, so the nulls and empty arrays are
    // compared as well.
    LibraryApp plain;
    plain.bundleId = "com.a";
    plain.name = "A";
    LibraryApp tricky;
    tricky.bundleId = "com.\x01\x1f\x7f/b";
    tricky.name = "\b\f\n\r\t名前 🙂";
    // The bytes \xff and \xfe never occur in UTF-8, and \xe2\x82 is a three-byte character cut
    // short at the end of the text. The writer must treat both just as the JSON library's dump
    // does.
    tricky.version = "bad \xff\xfe bytes \xe2\x82";
    tricky.appStoreId = "123";
    tricky.icon = "data:image/png;base64,AAA=";
    tricky.accounts = {"a@b", "c@d"};
    tricky.groupId = "group-1";
    tricky.savedAt = "2024-01-31T10:00:00.000Z";
    tricky.updatedAt = "2024-02-01T00:00:00.000Z";
    tricky.source = LibrarySource::Installed;
    tricky.lastInstalledAt = "2024-02-01T00:00:00.000Z";
    tricky.versions = {{"9", "1.0", "t"}, {"8", "", ""}};
    library.apps = {plain, tricky};
    for (auto path : {std::optional<std::string>(), std::optional<std::string>("/home/\xc3(/library.json")}) {
        library.path = path;
        json::Json tree = to_json(library);
        EXPECT_EQ(library_data_to_json(library), json::dump(tree));
        // The file form leaves the path out, so it is taken from the tree before the comparison;
        // on the round without a path the erase may find nothing and does no harm.
        tree.erase("path");
        EXPECT_EQ(library.serialize_file(), json::dump_pretty(tree));
    }
    EXPECT_EQ(LibraryData{}.serialize_file(), json::dump_pretty(to_json(LibraryData{})));
}

// Guards against the writer's eight-bytes-at-a-time scan missing a byte that needs an escape, or
// a byte outside ASCII, at some place in a text.
TEST(LibraryWriter, a_byte_needing_care_is_found_wherever_it_stands_in_a_text)
{
    // The zero byte needs the counted constructor, since a plain literal would end at it and give
    // an empty text. \xa2 and \xdc are the quote (0x22) and the backslash (0x5c) with the top bit
    // set, so a scan that ignores that bit would take them for characters to escape.
    const std::string specials[] = {std::string(1, '\0'), "\x1f", "\"", "\\", "\x7f", "\xa2", "\xdc", "é", "🙂"};
    for (const auto& special : specials) {
        // Seventeen letters and one inserted byte make 18, which is two full groups of eight and a
        // tail of two. Positions 0 to 17 therefore cover each place in both groups and in the
        // tail.
        for (std::size_t at = 0; at <= 17; ++at) {
            LibraryData library;
            std::string name(17, 'a');
            name.insert(at, special);
            library.groups = {{"g", name}};
            EXPECT_EQ(library_data_to_json(library), json::dump(to_json(library)))
                << "byte " << static_cast<int>(static_cast<unsigned char>(special[0])) << " at " << at;
        }
    }
}

// Guards against a text written into a kept buffer carrying bytes of what the buffer held before,
// or losing bytes when the buffer has to grow in the middle of a text.
TEST(LibraryWriter, a_kept_buffer_holds_exactly_the_new_text_whatever_it_held_before)
{
    // The short record shows bytes left over from a longer buffer; the large one, with about
    // 12,000 written bytes per name and 400 apps, forces the buffer to grow.
    LibraryData small;
    small.groups = {{"group-1", "Работа"}};
    LibraryData large;
    for (int i = 0; i < 400; ++i) {
        LibraryApp app;
        app.bundleId = "com.example." + std::to_string(i);
        // Escapes make the written text six times the record's: the buffer grows inside this text.
        app.name = std::string(2000, '\x01') + "名前";
        app.version = "bad \xff bytes";
        app.versions = {{"9", "1.0", "t"}};
        large.apps.push_back(std::move(app));
    }
    large.path = "/home/a/library.json";
    struct Case {
        std::string before; // what the buffer held
        const LibraryData* library;
        const char* why;
    };
    // Old content is used in both directions, longer and shorter than the new text, because one
    // would leave a tail behind and the other would show text appended instead of replaced.
    const Case cases[] = {
        {"", &small, "an empty buffer"},
        {"", &large, "an empty buffer that grows many times"},
        {std::string(8'000'000, 'x'), &small, "a buffer holding a much longer text"},
        {"{\"schemaVersion\":1", &large, "a buffer holding a shorter text"},
    };
    for (const auto& c : cases) {
        std::string file = c.before;
        c.library->serialize_file_into(file);
        // The expected file text comes from a copy without its path, while the serializer gets the
        // original, so the test also shows that the path is left out of the file even when it is
        // set.
        LibraryData without_path = *c.library;
        without_path.path.reset();
        EXPECT_EQ(file, json::dump_pretty(to_json(without_path))) << c.why;

        // The answer form starts from the same old content but has its own writer call, so each of
        // the two forms has to clear the buffer itself.
        std::string answer = c.before;
        library_data_to_json_into(*c.library, answer);
        EXPECT_EQ(answer, json::dump(to_json(*c.library))) << c.why;
    }
}

} // namespace
} // namespace quindal::records
