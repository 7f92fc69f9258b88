#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <functional>
#include <thread>

#include "device_fixture.hpp"
#include "every_attribute_listing.hpp"
#include "install_fixture.hpp"
#include "plist_text.hpp"
#include "common/apple_id.hpp"
#include "common/plist.hpp"
#include "devices/device_tools.hpp"
#include "install/install_flow.hpp"
#include "update/app_update.hpp"
#include "support/eventually.hpp"
#include "support/ipa_builder.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/live_attempt.hpp"
#include "support/peak_memory.hpp"
#include "support/plist_builder.hpp"
#include "support/recording_shell.hpp"
#include "support/resident_cap.hpp"
#include "support/temp_home.hpp"

namespace quindal::install {
namespace {

namespace fs = std::filesystem;
using json::Json;
using records::InstallResult;
using namespace std::chrono_literals;

const std::string UDID = "00008030-001A2B3C4D5E6F70";
const std::string email = "jane.doe@example.com";
const char* stopped = "Ожидание установки остановлено. Операция на iPhone могла продолжиться; проверьте телефон перед повтором.";

Json real_app()
{
    return {{"CFBundleIdentifier", "com.example.demo"}, {"ApplicationType", "User"}, {"Path", "/var/App.app"}};
}

TEST(InstalledEntries, only_a_real_installed_app_counts)
{
    namespace p = test::plist;
    const std::string id = p::str("CFBundleIdentifier", "com.example.demo");
    const std::string path = p::str("Path", "/var/App.app");
    const struct {
        std::string body;
        bool expected;
        const char* why;
    } cases[] = {
        {p::dict(id + path), true, "no ApplicationType counts"},
        {p::dict(id + path + p::str("ApplicationType", "User")), true, "a user app"},
        {p::dict(id + path + p::integer("ApplicationType", "1")), true, "a type that is not a string"},
        {p::dict(id + path + p::str("ApplicationType", "PlaceHolder")), false, "a placeholder in any case"},
        {p::dict(id + path + p::boolean("IsPlaceholder", true)), false, "marked as placeholder"},
        {p::dict(id + path + p::boolean("IsPlaceholder", false)), true, "placeholder false"},
        {p::dict(id + path + p::boolean("IsDemotedApp", true)), false, "offloaded"},
        {p::dict(id + p::str("Path", "")), false, "an empty path"},
        {p::dict(id), false, "no path"},
        {p::dict(p::str("CFBundleIdentifier", "com.example.Demo") + path), false, "the id compared byte for byte"},
        {p::str("x", "y") + p::dict(id + path), true, "an element that is not a dictionary is skipped"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_installed_entries(p::document(p::array(c.body)), "com.example.demo"), c.expected) << c.why;
    EXPECT_EQ(parse_installed_entries("not a plist", "a").error(),
              CommandError::make("invalid_response", "Не удалось проверить наличие приложения на iPhone."));
    EXPECT_EQ(parse_installed_entries(p::document(p::dict(id)), "a").error(),
              CommandError::make("invalid_response", "Некорректный ответ проверки приложения."));
    EXPECT_EQ(find_installed_app("00008030-001A2B3C4D5E6F70", "-b").error(),
              CommandError::make("invalid_device", "Некорректное устройство или приложение."));
}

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

std::string ascii_object(const std::string& text)
{
    return marker(0x5, text.size()) + text;
}

// A binary list of app dictionaries of their own, `entries` naming the app and `others` another,
// all naming as their type one text of `type_bytes` bytes: no entry gives a path, so every one
// naming the app is looked at.
std::string entries_sharing_one_type(std::size_t entries, std::size_t others, std::size_t type_bytes)
{
    // Object 0 is the array, 1 and 2 the keys, 3 and 4 the identifiers, 5 the type, then the entries.
    std::vector<std::string> objects(6);
    objects[1] = ascii_object("CFBundleIdentifier");
    objects[2] = ascii_object("ApplicationType");
    objects[3] = ascii_object("com.example.demo");
    objects[4] = ascii_object("com.example.other");
    objects[5] = ascii_object(std::string(type_bytes, 'T'));
    objects[0] = marker(0xA, entries + others);
    const auto put_ref = [](std::string& out, std::size_t ref) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((ref >> shift) & 0xFF));
    };
    for (std::size_t i = 0; i < entries + others; ++i) {
        put_ref(objects[0], objects.size());
        std::string entry = marker(0xD, 2);
        const std::size_t id = i % (others / entries + 1) == 0 ? 3 : 4; // those naming the app spread out
        for (std::size_t ref : {std::size_t{1}, std::size_t{2}, id, std::size_t{5}}) put_ref(entry, ref);
        objects.push_back(std::move(entry));
    }
    return test::binary_plist_of_objects(objects);
}

// The least processor time of a few runs of `work`: the machine's load adds to a run, never takes
// from it.
double least_processor_seconds(const std::function<void()>& work)
{
    double least = 0;
    for (int run = 0; run < 5; ++run) {
        timespec start{}, end{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        work();
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        const double took = static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
        if (run == 0 || took < least) least = took;
    }
    return least;
}

TEST(InstalledEntries, a_type_text_named_by_every_entry_costs_the_check_no_more_than_the_reader)
{
    // Guards against the type text copied for each entry naming the app before its length is
    // looked at: 16,000 entries sharing one 4 MB text took 13-22 s, with a 1-byte text 0.57 s.
    // Entries naming other apps, which the check passes over, make its own work long enough to
    // time in any build. The text is larger than the processor's caches and than what the
    // allocator keeps for reuse: a copy of it is fresh memory mapped and faulted in, and its bytes
    // read from memory, for each entry. A text of a megabyte stayed in the cache, and its copies
    // cost a Debug build's check no more than its reading of the entries (1.27 times).
    const std::size_t entries = 32, others = 50'000;
    double reader[2] = {}, check[2] = {};
    for (int s = 0; s < 2; ++s) {
        const std::string list = entries_sharing_one_type(entries, others, s == 0 ? 1 : std::size_t{64} << 20);
        ASSERT_EQ(parse_installed_entries(list, "com.example.demo"), false);
        reader[s] = least_processor_seconds([&] { ASSERT_TRUE(plist::read(list)); });
        check[s] = least_processor_seconds([&] { ASSERT_EQ(parse_installed_entries(list, "com.example.demo"), false); });
    }
    // The check reads the list and looks at each entry: the long text costs it what it costs the
    // reader, which copies it once. A copy of it for each entry is 2 GB here.
    EXPECT_LT(check[1] / check[0], 2 * reader[1] / reader[0])
        << "the check took " << check[0] << " s and " << check[1] << " s, the reader " << reader[0] << " s and " << reader[1] << " s";
}

class InstallFlow : public test::DeviceFakes {
protected:
    void SetUp() override
    {
        DeviceFakes::SetUp();
        tools({"ideviceinstaller", "idevice_id", "ideviceinfo"});
        ipatool = std::make_unique<test::IpatoolScenario>(root() / "ipatool", tools_bin());
        ipatool->answer("auth info", {{"stdout", {test::account_line(email, "42", "143469")}}});
        service = std::make_unique<test::ListeningService>(root() / "usbmuxd.sock");
        Timing quick = scaled_timing(0.01);
        quick.poll = 20ms;
        set_timing(quick);

        transfer = *shell.app_data_folder() / "Downloads" / "transfer-1";
        fs::create_directories(transfer);
        test::write_ipa(transfer / "123.ipa", test::IpaSpec{});
        control.transfer_folder.set(transfer);
        control.transfer_context.set(downloads::TransferContext{email, std::nullopt, std::nullopt, false});
        request.bundleId = "com.example.demo";
        request.appStoreId = "123";
        request.name = "Demo";
    }
    void TearDown() override
    {
        set_timing(Timing{});
        service.reset();
        ipatool.reset();
        DeviceFakes::TearDown();
    }

    // The phone: its installer's install behaviour, list behaviour and apps; idevice_id lists it and
    // ideviceinfo answers unless told otherwise.
    void phone(Json install, Json list = Json::object(), Json apps = Json::array(), const char* syntax = "current",
               Json idevice_id = Json{{"udids", {UDID}}})
    {
        scenario(test::install_phone_scenario(UDID, root() / "phone.json", install, list, apps, syntax, idevice_id));
    }

    // The syntax is learnt once per tool file, so a test that speaks the older one gets a file of
    // its own.
    void own_installer()
    {
        fs::remove(tools_bin() / "ideviceinstaller");
        fs::copy_file(fs::path(TEZMAR_FAKES_DIR) / "ideviceinstaller", tools_bin() / "ideviceinstaller");
    }

    std::expected<InstallResult, CommandError> run()
    {
        return install_app(shell, request, UDID, control, state, journal);
    }

    // Given the application, the transfer's file is written as well.
    void begin_attempt(AppHandle* app = nullptr) { test::begin_attempt(journal, test::demo_transfer(), app); }
    std::vector<std::string> journal_statuses() { return test::live_statuses(journal); }

    std::vector<std::string> phases()
    {
        std::vector<std::string> out;
        for (const auto& e : shell.events()) {
            std::string phase = (*e.payload)["phase"].get<std::string>();
            if (!(*e.payload)["percent"].is_null()) phase += " " + std::to_string((*e.payload)["percent"].get<int>());
            out.push_back(phase);
        }
        return out;
    }

    std::vector<std::vector<std::string>> installer_calls(std::string_view first_command)
    {
        std::vector<std::vector<std::string>> out;
        for (const auto& call : calls())
            if (call["tool"] == "ideviceinstaller" && call["args"].size() > 2 && call["args"][2] == first_command)
                out.push_back(call["args"].get<std::vector<std::string>>());
        return out;
    }

    // True while any process still has the package on its command line.
    bool package_process_left()
    {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string text = test::read_text(entry.path() / "cmdline");
            if (text.find((transfer / "123.ipa").string()) != std::string::npos) return true;
        }
        return false;
    }

    test::RecordingShell shell;
    downloads::DownloadControl control;
    InstallControl state;
    history::HistoryControl journal;
    records::DownloadRequest request;
    fs::path transfer;
    std::unique_ptr<test::IpatoolScenario> ipatool;
    std::unique_ptr<test::ListeningService> service;
};

TEST_F(InstallFlow, an_installation_in_either_syntax_sends_its_progress_is_confirmed_and_counted)
{
    for (const char* syntax : {"current", "legacy"}) {
        fs::remove(root() / "phone.json");
        fs::remove_all(*shell.app_data_folder() / "installation-counts.json");
        fs::remove(log_path());
        own_installer();
        phone(Json::object(), Json::object(), Json::array(), syntax);
        auto before = shell.events().size();
        auto result = run();
        ASSERT_TRUE(result) << syntax << ": " << result.error().message;
        EXPECT_EQ(*result, (InstallResult{"installed", "Установлено: приложение подтверждено на выбранном iPhone.", {}, {},
                                          true}))
            << syntax;
        auto sent = phases();
        sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
        EXPECT_EQ(sent, (std::vector<std::string>{"verify", "transfer", "install", "install 5", "install 15",
                                                  "install 20", "install 40", "install 90", "confirm", "confirm"}))
            << syntax << ": the tool's own completion, then the flow's";
        EXPECT_EQ(test::read_text(*shell.app_data_folder() / "installation-counts.json"), "{\n  \"123\": 1\n}");
        const std::string package = (transfer / "123.ipa").string();
        bool legacy = std::string(syntax) == "legacy";
        auto installs = installer_calls(legacy ? "-i" : "install");
        ASSERT_EQ(installs.size(), 1u) << syntax;
        EXPECT_EQ(installs[0], (legacy ? std::vector<std::string>{"-u", UDID, "-i", package}
                                       : std::vector<std::string>{"-u", UDID, "install", package}));
        auto queries = installer_calls(legacy ? "-l" : "list");
        ASSERT_EQ(queries.size(), 2u) << syntax << ": one before, one to confirm";
        EXPECT_EQ(queries[0], (legacy ? std::vector<std::string>{"-u", UDID, "-l", "-o", "list_user", "-o", "xml"}
                                      : std::vector<std::string>{"-u", UDID, "list", "--user", "--xml", "-b",
                                                                 "com.example.demo", "-a", "CFBundleIdentifier", "-a",
                                                                 "Path", "-a", "IsPlaceholder", "-a", "IsDemotedApp",
                                                                 "-a", "ApplicationType"}));
        EXPECT_FALSE(control.installation_running.load());
    }
}

TEST_F(InstallFlow, answers_before_the_installer_starts)
{
    // An App Store ID that walks out of the transfer folder is refused before any path or tool.
    request.appStoreId = "../1";
    phone(Json::object());
    EXPECT_EQ(run().error(), CommandError::make("invalid", "Некорректное устройство или пакет."));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(ipatool->calls().empty());
    for (const char* id : {"0", "123456789012345678901", "12a"}) {
        request.appStoreId = id;
        EXPECT_EQ(run().error().code, "invalid") << id;
    }
    request.appStoreId = "123";
    EXPECT_EQ(install_app(shell, request, UDID.substr(1), control, state, journal).error().code, "invalid");
    EXPECT_EQ(install_app(shell, request, "g" + UDID.substr(1), control, state, journal).error().code, "invalid");

    app_update::apply_update_policy({{"x-tezmar-minimum", "99.0.0"}});
    EXPECT_EQ(run().error(), CommandError::make("update_required", "Нужна новая версия программы. Обновите её и повторите перенос."));
    app_update::apply_update_policy({{"x-tezmar-minimum", "0.0.1"}});
    ASSERT_FALSE(app_update::update_required_error());

    control.installation_running = true;
    EXPECT_EQ(run().error(), CommandError::make("busy", "Дождитесь завершения другой операции."));
    EXPECT_TRUE(control.installation_running.load()) << "the other run's slot is left alone";
    control.installation_running = false;

    state.stop_requested = true;
    EXPECT_EQ(*run(), (InstallResult{"cancelled", "Очередь остановлена.", {}, {}, false}));
    state.stop_requested = false;

    request.appStoreId = "124";
    EXPECT_EQ(run().error(), CommandError::make("verify", "Пакет не найден."));
    request.appStoreId = "123";

    request.bundleId = "com.example.other";
    auto mismatch = run();
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().code, "verify");
    request.bundleId = "com.example.demo";

    phone(Json::object(), Json{{"exit", 1}});
    EXPECT_EQ(run().error().code, "device_unavailable");
    EXPECT_TRUE(installer_calls("install").empty());
    EXPECT_FALSE(control.installation_running.load());
}

TEST_F(InstallFlow, an_app_the_phone_lists_twice_is_skipped_and_once_is_installed)
{
    phone(Json::object(), Json::object(), Json::array({real_app()}));
    EXPECT_EQ(*run(), (InstallResult{"skipped",
                                     "Установка не выполнялась: приложение дважды найдено на этом iPhone. Оставили "
                                     "текущую версию.",
                                     {}, {}, false}));
    EXPECT_TRUE(installer_calls("install").empty());

    phone(Json::object(),
          Json{{"sequence", Json::array({Json{{"apps", Json::array({real_app()})}}, Json::object()})}});
    EXPECT_EQ(run()->status, "installed");
}

TEST_F(InstallFlow, with_the_older_installer_a_phone_of_5000_apps_is_checked_and_the_installation_confirmed)
{
    // Guards against the installed-app check keeping the usual 16 MiB for 1.1.1's whole listing:
    // on a phone with thousands of apps nothing could be installed.
    namespace p = test::plist;
    const std::string before = test::every_attribute_listing(5000);
    ASSERT_GT(before.size(), DEVICE_TOOL_OUT_CAP);
    const auto end = before.rfind("</array>");
    ASSERT_NE(end, std::string::npos);
    const std::string after = before.substr(0, end) +
                              p::dict(p::str("CFBundleIdentifier", "com.example.demo") + p::str("ApplicationType", "User") +
                                      p::str("Path", "/var/App.app")) +
                              before.substr(end);
    test::write_text(root() / "before.xml", before);
    test::write_text(root() / "after.xml", after);
    // The device tools' 30 seconds are a phone's: the stand-in and this process, built with the
    // sanitizers, take half of them to hand over and read 5,000 apps on a loaded machine.
    const test::ScopedVariable time_limit("TEZMAR_TEST_DEVICE_TOOL_TIMEOUT", std::to_string(test::HANG_GUARD / 1ms));
    own_installer();
    phone(Json::object(),
          Json{{"sequence", Json::array({Json{{"stdoutFile", (root() / "before.xml").string()}},
                                         Json{{"stdoutFile", (root() / "after.xml").string()}}})}},
          Json::array(), "legacy");

    auto result = run();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, (InstallResult{"installed", "Установлено: приложение подтверждено на выбранном iPhone.", {}, {},
                                      true}));
    EXPECT_EQ(installer_calls("-l").size(), 2u) << "one check before, one confirmation";
    EXPECT_EQ(installer_calls("-i").size(), 1u);
}

TEST_F(InstallFlow, the_installed_check_and_the_installer_are_ended_at_the_resident_cap)
{
    // Guards against ideviceinstaller reading the phone's answers, for the check and during the
    // installation, without the resident watch only the app listing had.
    const test::LoweredResidentCap cap(std::size_t{128} << 20);
    const Json swelling = {{"residentMiB", cap.swell_mib()}, {"hang", true}};
    // The watch, not the time limit, must end the swelling installer, however long a loaded
    // machine takes it to swell.
    Timing guarded = timing();
    guarded.limit = 2min;
    set_timing(guarded);
    for (const char* syntax : {"current", "legacy"}) {
        own_installer();
        fs::remove(root() / "phone.json");
        phone(Json::object(), swelling, Json::array(), syntax);
        EXPECT_EQ(run().error(), CommandError::make("response_too_large", "Устройство вернуло слишком большой ответ."))
            << syntax << ": the check before the installation";
        EXPECT_TRUE(installer_calls(std::string(syntax) == "legacy" ? "-i" : "install").empty()) << syntax;

        fs::remove(root() / "phone.json");
        phone(swelling, Json::object(), Json::array(), syntax);
        EXPECT_EQ(run().error(), CommandError::make("install", "Не удалось получить результат установки. Проверьте iPhone."))
            << syntax << ": the installation, ended rather than waited for to its time limit";
        EXPECT_FALSE(package_process_left()) << syntax;
    }
}

TEST_F(InstallFlow, failures_are_classified_with_a_detail)
{
    const std::string verification = "ERROR: Install failed. Got error \"ApplicationVerificationFailed\" with code "
                                     "0xe8008015: Failed to verify code signature\n";
    struct Case {
        Json install;
        Json idevice_id;
        const char* code;
        const char* detail;
        const char* why;
    } cases[] = {
        {{{"chunks", {{{"out", "Copying '/home/jane/x.ipa' to device " + UDID + "... DONE.\n"}}, {{"err", verification}}}},
          {"exit", 128}},
         {{"udids", {UDID}}}, "signature_rejected",
         "ERROR Install failed Got error ApplicationVerificationFailed with code 0xe8008015 Failed code",
         "the phone refused the signature; the path and the phone's id stay out of the journal's text"},
        {{{"chunks", {{{"err", "AFC Write error: 4\n"}}}}, {"installs", false}},
         {{"udids", {UDID}}}, "install_interrupted", "AFC error 4", "the older tool's exit 0 after a broken upload"},
        {{{"chunks", {{{"err", "ideviceinstaller: Device removed\n"}}}}, {"installs", false}},
         {{"udids", Json::array()}}, "device_disconnected", "PhoneNotInUsbList", "exit 0 with the phone gone"},
        {{{"stderr", "broken pipe"}, {"exit", 1}}, {{"exit", 1}}, "install_failed",
         "UsbListNotRead Installing Install 5 Install 15 Install 15 Install 20 Install 40 Install 90 Install",
         "a connection word and an unreadable list"},
    };
    own_installer();
    for (const Case& c : cases) {
        fs::remove(root() / "phone.json");
        phone(c.install, Json::object(), Json::array(), "legacy", c.idevice_id);
        auto result = run();
        ASSERT_TRUE(result) << c.why << ": " << result.error().message;
        EXPECT_EQ(result->status, "error") << c.why;
        EXPECT_EQ(result->code, c.code) << c.why;
        EXPECT_TRUE(result->started) << c.why;
        ASSERT_TRUE(result->detail) << c.why;
        EXPECT_EQ(*result->detail, c.detail) << c.why;
    }
}

TEST_F(InstallFlow, the_journal_marks_the_app_installing_once_the_installer_starts_and_not_before)
{
    begin_attempt();
    phone({{"hang", true}});
    state.stop_requested = true;
    EXPECT_EQ(run()->status, "cancelled");
    EXPECT_EQ(journal_statuses(), (std::vector<std::string>{"pending", "pending"})) << "stopped before the installer";
    state.stop_requested = false;

    // Looked at once the installer's first output has come back, which the flow reads only after it
    // has started the installer: a loaded machine can take longer than any guessed wait to get there.
    // The time limit, not the look, ends a run whose installer never speaks.
    Timing guarded = timing();
    guarded.limit = 2min;
    set_timing(guarded);
    std::vector<std::string> seen;
    shell.on_event([&](const test::RecordedEvent& e) {
        if ((*e.payload)["phase"] != "transfer") return;
        seen = journal_statuses();
        state.stop_requested = true;
    });
    auto result = run();
    shell.on_event({});
    EXPECT_EQ(result->status, "cancelled");
    EXPECT_EQ(seen, (std::vector<std::string>{"installing", "pending"})) << "while the installer runs";
}

TEST_F(InstallFlow, an_installer_that_cannot_start_leaves_no_installation_to_recover)
{
    // Guards against the app marked "installing" before the installer ran, which recovery then
    // took for an installation the program's end cut off.
    begin_attempt(&shell);

    phone(Json::object());
    // Its version and the check before the installation run; the installation cannot start.
    test::link_fake_that_stops_starting("ideviceinstaller", tools_bin() / "ideviceinstaller", 2);
    EXPECT_EQ(run().error(), CommandError::make("install", "Не удалось начать установку."));
    EXPECT_EQ(journal_statuses(), (std::vector<std::string>{"pending", "pending"}));

    const auto runs = test::runs_after_restart(shell);
    ASSERT_EQ(runs.size(), 1u);
    const records::Item& demo = runs[0].items[0];
    EXPECT_EQ(demo.status, "cancelled");
    EXPECT_FALSE(demo.reason) << *demo.reason;
    EXPECT_TRUE(std::none_of(demo.steps.begin(), demo.steps.end(),
                             [](const records::Step& step) { return step.step == "install"; }));
}

TEST_F(InstallFlow, a_package_whose_metadata_nests_too_deep_or_shares_objects_costs_no_more_than_its_size)
{
    // Guards against a package's metadata overflowing a reader's recursion, or having shared
    // objects copied into gigabytes, on the way to the phone.
    const struct {
        std::string metadata;
        bool read;
        const char* why;
    } cases[] = {
        {test::deep_binary_arrays(100000), false, "the 100,000-deep binary reproducer"},
        {test::binary_plist_of(Json{{"itemId", 123}, {"more", {{"$doubling", 21}}}}), true,
         "shared arrays a copying reader would expand to 4 million values"},
    };
    for (const auto& c : cases) {
        test::IpaSpec spec;
        spec.metadata = false;
        spec.files.push_back({"iTunesMetadata.plist", c.metadata});
        test::write_ipa(transfer / "123.ipa", spec);
        fs::remove(root() / "phone.json");
        phone(Json::object());
        // In a fresh process: a forked child starts with every block the earlier tests freed, and
        // what a copying reader takes fitted unseen in those the 5,000-app test left. The installs
        // are counted there, in that process's own home.
        auto measured = test::run_in_fresh_process(c.why, [&] {
            const std::size_t installs_before = installer_calls("install").size();
            auto result = run();
            const std::size_t installs = installer_calls("install").size() - installs_before;
            return (result ? "status " + result->status : "error " + result.error().code + ": " + result.error().message) +
                   "; installs: " + std::to_string(installs);
        });
        ASSERT_TRUE(measured) << c.why;
        EXPECT_EQ(measured->outcome, c.read ? "status installed; installs: 1"
                                            : "error verify: Не удалось прочитать метаданные IPA.; installs: 0")
            << c.why;
        EXPECT_LT(measured->peak_growth, 100u << 20) << c.why << ": " << (measured->peak_growth >> 20) << " MiB";
    }
}

TEST_F(InstallFlow, stopping_and_the_time_limit_end_the_run_and_leave_no_process)
{
    // The stand-in ignores SIGTERM: only the group kill ends it.
    // Stopped once the installer is known to run, not after a guessed delay that a loaded machine
    // can outlast before the installer has even started.
    phone({{"hang", true}, {"ignoreTerm", true}});
    shell.on_event([&](const test::RecordedEvent& e) {
        if ((*e.payload)["phase"] == "transfer") state.stop_requested = true;
    });
    auto result = run();
    shell.on_event({});
    EXPECT_EQ(*result, (InstallResult{"cancelled", stopped, {}, {}, true}));
    EXPECT_FALSE(package_process_left());
    state.stop_requested = false;

    Timing limited = timing();
    limited.limit = 400ms;
    set_timing(limited);
    result = run();
    EXPECT_EQ(*result, (InstallResult{"error", stopped, "not_confirmed", {}, true}));
    EXPECT_FALSE(package_process_left());
}

TEST_F(InstallFlow, verification_gives_up_after_four_queries_or_on_a_stop)
{
    phone({{"chunks", {{{"out", "Installing 'com.example.demo'\n"}}}}, {"appearAfter", -1}});
    auto result = run();
    EXPECT_EQ(*result, (InstallResult{"error",
                                      "Установку не подтвердили: приложения нет в актуальном списке iPhone. Повторите "
                                      "попытку или проверьте телефон.",
                                      "install_not_verified", {}, true}));
    EXPECT_EQ(installer_calls("list").size(), 5u) << "one before the start, four after";
    EXPECT_FALSE(fs::exists(*shell.app_data_folder() / "installation-counts.json"));

    shell.on_event([&](const test::RecordedEvent& e) {
        if ((*e.payload)["phase"] == "confirm") state.stop_requested = true;
    });
    result = run();
    EXPECT_EQ(*result, (InstallResult{"cancelled", "Проверка результата остановлена. Проверьте iPhone.", {}, {}, true}));
}

TEST_F(InstallFlow, in_personal_mode_the_package_goes_after_the_install_and_a_failed_removal_is_said)
{
    control.personal_mode = true;
    fs::path personal = *shell.app_data_folder() / "PersonalDownloads" / "t";
    fs::create_directories(personal);
    test::write_ipa(personal / "123.ipa", test::IpaSpec{});
    test::write_text(personal / "123.json", "{}");
    control.transfer_folder.set(personal);
    phone(Json::object());
    EXPECT_EQ(run()->message, "Установлено: приложение подтверждено на выбранном iPhone.");
    EXPECT_FALSE(fs::exists(personal / "123.ipa"));
    EXPECT_FALSE(fs::exists(personal / "123.json"));

    // A folder in the description's place cannot be removed.
    test::write_ipa(personal / "123.ipa", test::IpaSpec{});
    fs::create_directories(personal / "123.json");
    fs::remove(root() / "phone.json");
    EXPECT_EQ(*run(), (InstallResult{"installed",
                                     "Установлено: приложение подтверждено на iPhone. Временный файл не удалён; "
                                     "завершите очистку перед выходом.",
                                     {}, {}, true}));
    test::write_ipa(personal / "123.ipa", test::IpaSpec{});
    phone(Json::object(), Json::object(), Json::array({real_app()}));
    EXPECT_EQ(*run(), (InstallResult{"skipped",
                                     "Приложение уже есть на iPhone. Временный файл не удалён; завершите очистку перед "
                                     "выходом.",
                                     {}, {}, false}));
}

TEST_F(InstallFlow, a_saved_package_of_the_chosen_account_and_version_is_installed)
{
    ipatool->answer("auth info", {{"stderr", {test::error_line(test::keyring_not_found)}}, {"exit", 1}});
    fs::path saved = *shell.app_data_folder() / "Downloads" / "saved-1";
    fs::create_directories(saved);
    test::write_ipa(saved / "123.ipa", test::IpaSpec{});
    auto size = fs::file_size(saved / "123.ipa");
    auto describe = [&](const char* account, const char* external) {
        return R"({"appStoreId":"123","bundleId":"com.example.demo","verified":true,"bytes":)" + std::to_string(size) +
               R"(,"accountEmail":")" + account + R"(","externalVersionId":")" + external + R"("})";
    };
    test::write_text(saved / "123.json", describe(" Jane.Doe@example.com", "77"));
    fs::path other = *shell.app_data_folder() / "Downloads" / "saved-2";
    fs::create_directories(other);
    fs::copy_file(saved / "123.ipa", other / "123.ipa");
    test::write_text(other / "123.json", describe("someone@example.com", "77"));

    control.transfer_folder.set(std::nullopt);
    control.transfer_context.set(downloads::TransferContext{std::nullopt, normalize_apple_id(email), std::nullopt, true});
    EXPECT_EQ(install_package_path(shell, request, control), saved / "123.ipa");
    request.externalVersionId = "78";
    EXPECT_EQ(install_package_path(shell, request, control).error(), CommandError::make("verify", "Пакет не найден."));
    request.externalVersionId.reset();

    phone(Json::object());
    auto result = run();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, "installed");
    EXPECT_EQ(installer_calls("install").at(0).back(), (saved / "123.ipa").string());
}

} // namespace
} // namespace quindal::install
