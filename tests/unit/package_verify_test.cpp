/*
 * Exercises what is done with a downloaded IPA: checking it against the request, reading versions
 * from its property lists, removing a temporary install package and reporting on its sidecar file.
 * Tests of package contents describe the package as an IpaSpec, have the fixture write it into the
 * temporary home and compare the returned text, where an empty optional means the package was
 * accepted. The fixture's verify asks with one thread and with four, so an answer that differs
 * between the two fails the test. The removal tests work on real folders and symbolic links and
 * look at which files survive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <thread>

#include "appstore/package_verify.hpp"
#include "platform/process.hpp"
#include "support/ipa_builder.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/temp_home.hpp"

namespace quindal::downloads {
namespace {

namespace fs = std::filesystem;
using test::IpaFault;
using test::IpaFile;
using test::IpaSpec;

// The defaults agree with a default IpaSpec, so a test changes only the side it wants to disagree.
records::DownloadRequest request(std::string bundle = "com.example.demo", std::string id = "123")
{
    records::DownloadRequest out;
    out.name = "Demo";
    out.bundleId = std::move(bundle);
    out.appStoreId = std::move(id);
    return out;
}

// These are the exact texts the verification returns, shared by several tests; a change of wording
// there has to be repeated here.
const std::string id_mismatch = "ID скачанного пакета не совпадает с выбранным приложением.";
const std::string other_version = "Apple выдала другую версию приложения, не ту, что была на iPhone. Файл не сохранён.";
const std::string ambiguous = "Неоднозначный пакет IPA.";
const std::string integrity = "Нарушена целостность IPA.";

class PackageVerify : public test::TempHome {
protected:
    fs::path build(const IpaSpec& spec)
    {
        // The counter gives every built package a name of its own (p0.ipa, p1.ipa), so a later
        // build in the same test leaves the earlier file alone.
        fs::path path = root() / ("p" + std::to_string(m_count++) + ".ipa");
        test::write_ipa(path, spec);
        return path;
    }

    // The answer, checked to be the same with one thread and with several.
    std::optional<std::string> verify(const fs::path& path, const records::DownloadRequest& req)
    {
        auto one = verify_ipa_metadata(path, req, {1});
        auto many = verify_ipa_metadata(path, req, {4});
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value; the one-thread answer is handed back even when the two differ.
        EXPECT_EQ(one, many) << path;
        return one;
    }

    // GoogleTest makes a new fixture object for each test, so the numbering starts at 0 every
    // time.
    int m_count = 0;
};

struct Case {
    IpaSpec spec;
    records::DownloadRequest request;
    // Empty when the package must be accepted, otherwise the exact refusal.
    std::optional<std::string> expected;
    const char* why;
};

// Starts from the default package and applies one change, so a table row states only what sets it
// apart.
IpaSpec with(std::function<void(IpaSpec&)> change)
{
    IpaSpec spec;
    change(spec);
    return spec;
}

// The file as the archive's records state a size other than what it holds.
IpaFile declaring(IpaFile file, std::uint64_t size)
{
    // Only the stated size changes; the data stays as it was, and the two then disagree.
    file.declared_size = size;
    return file;
}

// A property list that parses, padded with white space between its elements to `size` bytes.
std::string padded_plist(const std::vector<std::pair<std::string, test::PlistScalar>>& entries, std::size_t size)
{
    std::string text = test::make_plist(entries, false);
    // The last closing tag belongs to the outermost dictionary, so the spaces land between
    // elements and the list still parses. A text of 300 bytes padded to 1,000 gets 700 spaces; one
    // already at or over the size is returned unchanged.
    std::size_t end = text.rfind("</dict>");
    if (end != std::string::npos && text.size() < size) text.insert(end, size - text.size(), ' ');
    return text;
}

// The external id is always set, even to an empty text, while the display version stays absent
// unless given. The table uses both to tell an external id that was not asked for from one the
// package lacks.
records::DownloadRequest versioned(std::string external, std::optional<std::string> version = {})
{
    auto out = request();
    out.externalVersionId = std::move(external);
    out.version = std::move(version);
    return out;
}

TEST_F(PackageVerify, answers_by_the_steps_in_order)
{
    const std::string payload = "Payload/Demo.app/";
    const Case cases[] = {
        {IpaSpec{}, request(), {}, "the package of the request"},
        {with([](IpaSpec& s) { s.binary_plists = true; }), request(), {}, "binary property lists"},
        {with([](IpaSpec& s) { s.item_id = "123"; }), request(), {}, "itemId as a string"},
        {IpaSpec{}, request("com.example.other"), id_mismatch, "another bundle id"},
        {IpaSpec{}, request("com.example.demo", "124"), id_mismatch, "another item id"},
        {IpaSpec{}, request("com.example.demo", "0123"), id_mismatch, "leading zero in the request"},
        {with([](IpaSpec& s) { s.metadata = false; }), request(), id_mismatch, "no iTunesMetadata.plist"},
        {with([](IpaSpec& s) { s.bundle_id.reset(); }), request(), id_mismatch, "no CFBundleIdentifier"},
        {with([&](IpaSpec& s) {
             s.info_plist = false;
             // The nested list holds the very bundle id the request asks for, so the refusal can
             // only come from its not being taken as the app's own.
             s.files = {{"Payload/A.app/PlugIns/B.app/Info.plist", test::make_plist({{"CFBundleIdentifier", std::string("com.example.demo")}}, false)}};
         }),
         request(), id_mismatch, "an Info.plist four levels down is not the app's"},
        {with([&](IpaSpec& s) {
             // The default app is still in the package and matches the request, yet a second app
             // beside it is enough for a refusal.
             s.files = {{"Payload/B.app/Info.plist", test::make_plist({{"CFBundleIdentifier", std::string("x")}}, false)}};
         }),
         request(), ambiguous, "two apps in Payload"},
        {with([](IpaSpec& s) { s.fault = IpaFault::DuplicateEntry; }), request(), ambiguous, "a name given twice"},
        {with([](IpaSpec& s) { s.fault = IpaFault::OverlappingEntries; }), request(), ambiguous, "entries sharing bytes"},
        {with([](IpaSpec& s) { s.fault = IpaFault::BadCrc; }), request(), integrity, "data that fails its CRC"},
        {with([&](IpaSpec& s) {
             s.info_plist = false;
             // 4,194,305 is 4 × 1024 × 1024 + 1, one byte over the limit. The default Info.plist
             // is switched off so that this file stands in its place.
             s.files = {{payload + "Info.plist", "", 4194305, true, 3}};
         }),
         request(), "Некорректные метаданные IPA.", "an Info.plist over 4 MiB"},
        // Regression: the 4 MiB limit trusted the declared size and the reader kept all that inflated.
        {with([&](IpaSpec& s) {
             s.metadata = false;
             // The declared 1,000 bytes are well under the 4 MiB limit and the item id inside is
             // the requested one, so it is the mismatch between declared and real size that has to
             // bring the refusal.
             s.files = {declaring({"iTunesMetadata.plist", padded_plist({{"itemId", std::uint64_t{123}}}, 16 << 20)}, 1000)};
         }),
         request(), integrity, "metadata declaring 1,000 bytes that inflates to 16 MiB"},
        // Regression: an entry inflating past its declared size passed, and the 16 GiB limit with it.
        {with([&](IpaSpec& s) { s.files = {declaring({payload + "Assets.car", "", 64 << 20, true, 1, false, true}, 1000)}; }),
         request(), integrity, "a resource declaring 1,000 bytes that inflates to 64 MiB"},
        {with([&](IpaSpec& s) { s.files = {declaring({payload + "short.txt", "fewer bytes than declared"}, 1000)}; }),
         request(), integrity, "a resource holding fewer bytes than it declares"},
        {with([&](IpaSpec& s) {
             s.metadata = false;
             s.files = {{"iTunesMetadata.plist", "this is not a property list"}};
         }),
         request(), "Не удалось прочитать метаданные IPA.", "metadata that does not parse"},
        {with([](IpaSpec& s) { s.external_version = std::uint64_t{456}; }), versioned("000456"), {}, "a number against leading zeros"},
        {with([](IpaSpec& s) { s.external_version = "0456"; }), versioned("456"), {}, "a text with leading zeros"},
        {with([](IpaSpec& s) { s.external_version = std::uint64_t{457}; }), versioned("456", "1.0"), other_version, "another external version"},
        {with([](IpaSpec& s) { s.short_version = " 2.0 "; }), versioned("456", "2.0\t"), {}, "no external id: display versions, trimmed"},
        {with([](IpaSpec& s) { s.short_version = "2.0"; }), versioned("456", "2.1"), other_version, "no external id, another version"},
        {with([](IpaSpec& s) { s.short_version = "2.0"; }), versioned("456"), other_version, "no external id and no version asked"},
        {with([](IpaSpec& s) { s.external_version = "0"; s.short_version = "1.0"; }), versioned("456", "1.0"), {}, "zeros count as absent"},
        {with([](IpaSpec& s) { s.external_version = std::uint64_t{9}; }), versioned(""), {}, "an empty external id asks for nothing"},
        {with([](IpaSpec& s) { s.external_version = std::uint64_t{9}; }), request(), {}, "no external id: any version"},
    };
    // A failing row does not stop the loop, and its `why` text is printed to identify it.
    for (const auto& c : cases) EXPECT_EQ(verify(build(c.spec), c.request), c.expected) << c.why;
}

TEST_F(PackageVerify, files_that_are_no_package)
{
    EXPECT_EQ(verify(root() / "missing.ipa", request()), "Пакет не найден.");
    // A folder is answered like a missing file, whereas a regular file that is no archive, even an
    // empty one, is called an invalid IPA.
    fs::create_directories(root() / "folder.ipa");
    EXPECT_EQ(verify(root() / "folder.ipa", request()), "Пакет не найден.");
    test::write_text(root() / "text.ipa", "not a zip archive at all");
    EXPECT_EQ(verify(root() / "text.ipa", request()), "Apple вернула некорректный IPA.");
    test::write_text(root() / "empty.ipa", "");
    EXPECT_EQ(verify(root() / "empty.ipa", request()), "Apple вернула некорректный IPA.");
}

TEST_F(PackageVerify, the_first_failing_entry_in_archive_order_decides_with_any_number_of_threads)
{
    // Big entries first, so other threads reach the later faults before the first thread is done.
    IpaSpec spec;
    for (int i = 0; i < 6; ++i) spec.files.push_back({"Payload/Demo.app/big" + std::to_string(i), "", 512 << 10, i % 2 == 0, std::uint64_t(i + 1)});
    // A second app in Payload is the earlier of two faults, so its text must win although another
    // thread may meet the bad checksum first.
    spec.files.push_back({"Payload/B.app/Info.plist", test::make_plist({{"CFBundleIdentifier", std::string("x")}}, false)});
    spec.fault = IpaFault::BadCrc; // the spoiled entry comes after the second Info.plist
    EXPECT_EQ(verify(build(spec), request()), ambiguous);
    // Removes the second app's list, the last file pushed. The bad checksum is then the only fault
    // left and its text comes through, which shows that it was present in the first package too.
    spec.files.pop_back();
    EXPECT_EQ(verify(build(spec), request()), integrity);
}

TEST_F(PackageVerify, property_list_readers)
{
    IpaSpec spec;
    spec.short_version = "3.2.1";
    // Leading zeros are dropped from the answer: "000789" is read as "789".
    spec.external_version = "000789";
    fs::path path = build(spec);
    EXPECT_EQ(read_ipa_info(path), "3.2.1");
    EXPECT_EQ(read_ipa_external_version(path), "789");
    spec.short_version.reset();
    // A text that is not all digits gives no external version at all, not the digits before the
    // letter.
    spec.external_version = "12a";
    path = build(spec);
    EXPECT_EQ(read_ipa_info(path), std::nullopt);
    EXPECT_EQ(read_ipa_external_version(path), std::nullopt);
    EXPECT_EQ(read_ipa_info(root() / "missing.ipa"), std::nullopt);
}

TEST_F(PackageVerify, property_list_readers_stop_at_the_size_an_entry_declares)
{
    // Regression: the readers kept whatever an entry inflated to, whatever size it declared.
    std::string info = padded_plist({{"CFBundleShortVersionString", std::string("3.2.1")}}, 3 << 20);
    // The honest package with these 3 MiB lists is read in full, so the empty answers further down
    // come from the declared size and not from the length.
    std::string metadata = padded_plist({{"softwareVersionExternalIdentifier", std::uint64_t{789}}}, 3 << 20);
    IpaSpec spec;
    spec.info_plist = false;
    spec.metadata = false;
    spec.files = {{"Payload/Demo.app/Info.plist", info}, {"iTunesMetadata.plist", metadata}};
    fs::path honest = build(spec);
    EXPECT_EQ(read_ipa_info(honest), "3.2.1");
    EXPECT_EQ(read_ipa_external_version(honest), "789");
    // The lists themselves are untouched; the second package differs from the first only in
    // declaring 1,000 bytes for each.
    for (auto& file : spec.files) file.declared_size = 1000;
    fs::path lying = build(spec);
    EXPECT_EQ(read_ipa_info(lying), std::nullopt);
    EXPECT_EQ(read_ipa_external_version(lying), std::nullopt);
}

TEST_F(PackageVerify, a_package_the_stand_in_tool_downloads_is_verified)
{
    test::IpatoolScenario scenario(root() / "scenario", tools_bin());
    IpaSpec spec;
    // These three values have to agree with the tool's arguments and with the request below:
    // com.example.maps, 555 and 8001.
    spec.bundle_id = "com.example.maps";
    spec.item_id = std::uint64_t{555};
    spec.external_version = std::uint64_t{8001};
    // Scripts the answer to the download command: progress texts, the package to produce,
    // described by the spec as JSON, and the final output.
    scenario.answer("download", {{"progress", {"downloading 50% (1/2 MB)\r", "downloading 100% (2/2 MB)\r"}},
                                 {"package", test::ipa_spec_to_json(spec)},
                                 {"stdout", {{{"output", "x"}, {"success", true}}}}});
    fs::path partial = root() / "555.partial.ipa";
    platform::ProcessSpec run;
    run.program = tools_bin() / "ipatool";
    run.args = {"--format", "json", "download", "--app-id", "555", "--platform", "iphone", "--output", partial.string(),
                "--external-version-id", "8001"};
    auto done = platform::run_process(run);
    // ASSERT, because the lines below read through the result, which holds nothing if the run
    // failed.
    ASSERT_TRUE(done);
    ASSERT_EQ(done->exit_code, 0) << done->err;
    // Only the beginning is compared. Progress texts end in a carriage return rather than a
    // newline and come before the rest of the output.
    EXPECT_TRUE(done->out.starts_with("downloading 50% (1/2 MB)\rdownloading 100%"));

    auto req = request("com.example.maps", "555");
    req.externalVersionId = "8001";
    EXPECT_EQ(verify(partial, req), std::nullopt);
    // The file is the same one that has just passed; changing the bundle id in the request alone
    // turns the answer into a refusal.
    req.bundleId = "com.example.demo";
    EXPECT_EQ(verify(partial, req), id_mismatch);
}

TEST_F(PackageVerify, install_temp_is_removed_only_inside_our_personal_folder)
{
    fs::path personal = root() / "data" / "PersonalDownloads";
    fs::path elsewhere = root() / "elsewhere" / "PersonalDownloads";
    // Builds the same layout under any folder, a transfer folder t1 with a package and its JSON
    // companion, and returns the package's path.
    auto place = [](const fs::path& folder) {
        fs::create_directories(folder / "t1");
        test::write_text(folder / "t1" / "5.ipa", "x");
        test::write_text(folder / "t1" / "5.json", "{}");
        return folder / "t1" / "5.ipa";
    };
    fs::path ours = place(personal);
    fs::path theirs = place(elsewhere);
    fs::path service = place(root() / "data" / "Downloads");

    // With Keep the call succeeds and deletes nothing, even inside the personal folder.
    EXPECT_TRUE(remove_install_temp(ours, TempPackage::Keep, personal));
    EXPECT_TRUE(fs::exists(ours));
    // A package outside the personal folder is left alone and the call still reports success, so a
    // true result does not mean that a file was deleted. The checks on the file itself are what
    // tell the cases apart.
    EXPECT_TRUE(remove_install_temp(service, TempPackage::Remove, personal));
    EXPECT_TRUE(fs::exists(service));
    // A folder of the same name that is not ours.
    EXPECT_TRUE(remove_install_temp(theirs, TempPackage::Remove, personal));
    EXPECT_TRUE(fs::exists(theirs));
    // A transfer folder linked in from elsewhere leads out of our folder.
    fs::create_directory_symlink(elsewhere / "t1", personal / "linked");
    // By its spelling this path lies inside the personal folder, but following the link leads to
    // the other one, so comparing path prefixes would not be enough.
    EXPECT_TRUE(remove_install_temp(personal / "linked" / "5.ipa", TempPackage::Remove, personal));
    EXPECT_TRUE(fs::exists(theirs));

    EXPECT_TRUE(remove_install_temp(ours, TempPackage::Remove, personal));
    EXPECT_FALSE(fs::exists(ours));
    // The JSON companion goes together with the package, although only the package's path was
    // passed.
    EXPECT_FALSE(fs::exists(personal / "t1" / "5.json"));
    // Nothing left to delete is no failure.
    EXPECT_TRUE(remove_install_temp(ours, TempPackage::Remove, personal));
}

TEST_F(PackageVerify, install_temp_that_cannot_be_deleted_is_a_cleanup_error)
{
    fs::path personal = root() / "PersonalDownloads";
    fs::create_directories(personal / "t1" / "5.ipa"); // a non-empty folder where the package should be
    test::write_text(personal / "t1" / "5.ipa" / "inside", "x");
    auto removed = remove_install_temp(personal / "t1" / "5.ipa", TempPackage::Remove, personal);
    // The error may be read only when the result holds no value, so the test has to stop here if
    // the removal succeeded.
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), CommandError::make("cleanup", "Приложение установлено, но временный файл не удалён. Повторите очистку."));
}

TEST_F(PackageVerify, install_temp_never_removes_a_folder_named_as_the_package)
{
    // Regression: an empty folder in the package's or its companion's place was removed.
    fs::path personal = root() / "PersonalDownloads";
    // Two arrangements: in t1 the package itself is a folder, in t2 the package is a file but its
    // companion is a folder.
    fs::create_directories(personal / "t1" / "5.ipa");
    fs::create_directories(personal / "t2" / "6.json");
    test::write_text(personal / "t2" / "6.ipa", "x");
    const auto cleanup = CommandError::make("cleanup", "Приложение установлено, но временный файл не удалён. Повторите очистку.");
    auto removed = remove_install_temp(personal / "t1" / "5.ipa", TempPackage::Remove, personal);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), cleanup);
    EXPECT_TRUE(fs::is_directory(personal / "t1" / "5.ipa"));
    removed = remove_install_temp(personal / "t2" / "6.ipa", TempPackage::Remove, personal);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), cleanup);
    // The package is gone even though the call reported an error for its companion, so a cleanup
    // error does not mean that nothing was removed.
    EXPECT_FALSE(fs::exists(personal / "t2" / "6.ipa"));
    EXPECT_TRUE(fs::is_directory(personal / "t2" / "6.json"));
}

TEST_F(PackageVerify, install_temp_removal_is_not_led_away_by_a_transfer_folder_swapped_for_a_link)
{
    // Regression: a transfer folder swapped for a link between the check and the removal led it out.
    fs::path personal = root() / "data" / "PersonalDownloads";
    fs::path theirs = root() / "elsewhere" / "t1";
    fs::create_directories(personal / "t1");
    fs::create_directories(theirs);
    test::write_text(theirs / "5.ipa", "not ours");
    fs::create_directory_symlink(theirs, personal / "swap");
    // Declared before the thread that reads it, so it is destroyed after that thread has been
    // joined, even if the test leaves early.
    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps the two names in one atomic step, so personal/t1 is by turns the real
    // folder and the link to the foreign one, and at no moment missing.
    std::jthread swapper([&] {
        std::string a = personal / "t1";
        std::string b = personal / "swap";
        while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    // Ends after 400 ms, or sooner if the foreign file disappears. The results are ignored because
    // they depend on which of the two t1 happens to be at that moment; only the survival of the
    // file counts.
    while (fs::exists(theirs / "5.ipa") && std::chrono::steady_clock::now() < deadline)
        (void)remove_install_temp(personal / "t1" / "5.ipa", TempPackage::Remove, personal);
    // Must come before the join: the loop in the thread watches this flag alone and would
    // otherwise never end.
    stop.store(true);
    swapper.join();
    EXPECT_TRUE(fs::exists(theirs / "5.ipa"));
}

TEST_F(PackageVerify, sidecar_state_follows_the_list_order)
{
    // Neither package file is created, only the companion of the first, so the states describe the
    // .json beside each path and not the package.
    test::write_text(root() / "a.json", "{}");
    const fs::path packages[] = {root() / "a.ipa", root() / "b.ipa"};
    auto states = package_sidecar_state(packages);
    // Guards the indexing below, which would read past the end of a shorter list.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(states[0].exists);
    EXPECT_EQ(states[0].written, fs::last_write_time(root() / "a.json"));
    EXPECT_FALSE(states[1].exists);
    // A missing companion has no write time at all, rather than a zero one.
    EXPECT_FALSE(states[1].written);
}

} // namespace
} // namespace quindal::downloads
