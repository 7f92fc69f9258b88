#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "install_fixture.hpp"
#include "support/ipa_builder.hpp"
#include "support/invoke_session.hpp"
#include "support/ipatool_scenario.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Must stand above install_request, which copies it when the file's constants are set up in order.
const std::string UDID = "00008030-001A2B3C4D5E6F70";
const std::string install_request = R"({"request":{"name":"Demo","bundleId":"com.example.demo","appStoreId":"123"},)"
                                    R"("udid":")" + UDID + R"("})";
// The transfer of saved files, as the page opens it before installing them.
const std::string open_saved_transfer = "prepare_installation\n"
                                        R"(prepare_downloads {"mode":"service","useSaved":true,"savedAccount":"Jane@Example.com"})"
                                        "\n";

// The installation commands through the real dispatcher, in one driver process, against the device
// stand-ins, a signed-out App Store tool and a listening device service.
class InstallSession : public test::DeviceFakes {
protected:
    void SetUp() override
    {
        DeviceFakes::SetUp();
        tools({"ideviceinstaller", "idevice_id", "ideviceinfo"});
        ipatool = std::make_unique<test::IpatoolScenario>(root() / "ipatool", tools_bin());
        // The App Store tool fails its account query with the keyring error, which plays a
        // signed-out user; the installs below must therefore manage with the saved file.
        ipatool->answer("auth info", {{"stderr", {test::error_line(test::keyring_not_found)}}, {"exit", 1}});
        service = std::make_unique<test::ListeningService>(root() / "usbmuxd.sock");
    }
    void TearDown() override
    {
        // The two helpers go before the base class is torn down, in the reverse order of SetUp,
        // because both work inside its root folder.
        service.reset();
        ipatool.reset();
        DeviceFakes::TearDown();
    }

    // Each call is a new driver process, so nothing held in memory carries over to the next. A
    // failed run is noted but its lines are still returned, which is why callers assert the number
    // of answers before indexing them.
    std::vector<std::string> drive(const std::string& script)
    {
        auto run = test::run_invoke_session({"--tools", app_dir().string(), "--session", "--time-scale", "0.01"}, script);
        EXPECT_TRUE(run.ran) << run.err;
        EXPECT_EQ(run.status, 0) << run.err;
        return run.lines;
    }

    fs::path data() const { return home() / ".local/share/app.quindal.desktop"; }

    // A package saved under jane@example.com in an earlier transfer; its path.
    fs::path save_package()
    {
        fs::path saved = data() / "Downloads" / "saved-1";
        fs::create_directories(saved);
        test::write_ipa(saved / "123.ipa", test::IpaSpec{});
        // The byte count is read from the finished .ipa, so the package must be written first;
        // with a different count the pair would not be accepted as a saved package.
        test::write_text(saved / "123.json",
                         R"({"appStoreId":"123","bundleId":"com.example.demo","verified":true,"bytes":)" +
                             std::to_string(fs::file_size(saved / "123.ipa")) +
                             R"(,"name":"Demo","accountEmail":"jane@example.com"})");
        return saved / "123.ipa";
    }

    // An empty install object gives a successful installation; other values script the installer's
    // answers. The idevice_id argument scripts the tool that lists connected phones, and by
    // default it reports this one. Tests that describe a phone more than once delete phone.json
    // first, so that no state is carried over.
    void phone(Json install, const char* syntax = "current", Json idevice_id = Json{{"udids", {UDID}}})
    {
        scenario(test::install_phone_scenario(UDID, root() / "phone.json", install, Json::object(), Json::array(), syntax,
                                              idevice_id));
    }

    // The syntax is learnt once per tool file, so each syntax gets a file of its own.
    void own_installer()
    {
        // copy_file refuses an existing target, so the old entry has to go first.
        fs::remove(tools_bin() / "ideviceinstaller");
        fs::copy_file(fs::path(TEZMAR_FAKES_DIR) / "ideviceinstaller", tools_bin() / "ideviceinstaller");
    }

    // Calls begin with "-u" and the UDID, so the command is the third argument. The size check
    // keeps shorter calls from being indexed past their end.
    std::vector<std::vector<std::string>> installer_calls(std::string_view first_command)
    {
        std::vector<std::vector<std::string>> out;
        for (const auto& call : calls())
            if (call["tool"] == "ideviceinstaller" && call["args"].size() > 2 && call["args"][2] == first_command)
                out.push_back(call["args"].get<std::vector<std::string>>());
        return out;
    }

    // The phases of the "installation-progress" lines, with the percent when there is one.
    static std::vector<std::string> phases(const std::vector<std::string>& lines)
    {
        const std::string prefix = "event installation-progress ";
        std::vector<std::string> out;
        for (const auto& line : lines) {
            if (!line.starts_with(prefix)) continue;
            Json payload = Json::parse(line.substr(prefix.size()));
            EXPECT_EQ(payload["bundleId"], "com.example.demo");
            std::string phase = payload["phase"].get<std::string>();
            if (!payload["percent"].is_null()) phase += " " + std::to_string(payload["percent"].get<int>());
            out.push_back(phase);
        }
        return out;
    }

    // The answers alone, events left out.
    static std::vector<std::string> answers(const std::vector<std::string>& lines)
    {
        std::vector<std::string> out;
        for (const auto& line : lines)
            if (!line.starts_with("event ")) out.push_back(line);
        return out;
    }

    // True while any process still has the package on its command line.
    static bool package_process_left(const fs::path& package)
    {
        // Reads the Linux process table: cmdline holds a process's arguments split by zero bytes,
        // and the package path is a single argument, so a plain text search finds it.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string text = test::read_text(entry.path() / "cmdline");
            if (text.find(package.string()) != std::string::npos) return true;
        }
        return false;
    }

    std::unique_ptr<test::IpatoolScenario> ipatool;
    std::unique_ptr<test::ListeningService> service;
};

TEST_F(InstallSession, a_saved_package_is_installed_in_either_syntax_with_its_progress_and_counted)
{
    const fs::path package = save_package();
    for (const char* syntax : {"current", "legacy"}) {
        SCOPED_TRACE(syntax);
        const bool legacy = std::string(syntax) == "legacy";
        // Both passes share one home, so the phone's state, the counts and the log are cleared
        // first. With the old counts file left in place, the second pass would answer 2 for app
        // 123 instead of 1.
        fs::remove(root() / "phone.json");
        fs::remove(data() / "installation-counts.json");
        fs::remove(log_path());
        own_installer();
        phone(Json::object(), syntax);
        auto lines = drive(open_saved_transfer + "install_app " + install_request + "\ninstallation_counts\n");

        EXPECT_EQ(phases(lines), (std::vector<std::string>{"verify", "transfer", "install", "install 5", "install 15",
                                                           "install 20", "install 40", "install 90", "confirm", "confirm"}))
            << "the tool's own completion, then the flow's";
        auto said = answers(lines);
        ASSERT_EQ(said.size(), 4u);
        EXPECT_EQ(said[0], "value null");
        EXPECT_TRUE(said[1].starts_with("value \"" + (data() / "Downloads").string() + "/")) << said[1];
        EXPECT_EQ(said[2], R"(value {"status":"installed","message":"Установлено: приложение подтверждено на выбранном )"
                           R"(iPhone.","started":true})");
        EXPECT_EQ(said[3], R"(value {"123":1})");
        EXPECT_EQ(test::read_text(data() / "installation-counts.json"), "{\n  \"123\": 1\n}");

        auto installs = installer_calls(legacy ? "-i" : "install");
        ASSERT_EQ(installs.size(), 1u);
        // The saved file itself is handed to the installer, not a copy in the transfer's own
        // folder.
        EXPECT_EQ(installs[0], (std::vector<std::string>{"-u", UDID, legacy ? "-i" : "install", package.string()}));
        auto queries = installer_calls(legacy ? "-l" : "list");
        ASSERT_EQ(queries.size(), 2u) << "one before, one to confirm";
        // The legacy query lists the user's apps as a whole, so the wanted one must be picked out
        // of the result; the current query names the bundle id and just the attributes needed.
        EXPECT_EQ(queries[1], (legacy ? std::vector<std::string>{"-u", UDID, "-l", "-o", "list_user", "-o", "xml"}
                                      : std::vector<std::string>{"-u", UDID, "list", "--user", "--xml", "-b",
                                                                 "com.example.demo", "-a", "CFBundleIdentifier", "-a",
                                                                 "Path", "-a", "IsPlaceholder", "-a", "IsDemotedApp",
                                                                 "-a", "ApplicationType"}));
    }
}

TEST_F(InstallSession, each_failure_of_the_installer_answers_its_code_message_and_a_detail)
{
    const fs::path package = save_package();
    // The quote mark opened here is closed inside each caller's text, right after the error's name
    // and before "with code".
    const auto refused = [](const std::string& error) {
        return Json{{"pauseMs", 0}, {"stderr", "ERROR: Install failed. Got error \"" + error + "\n"}, {"exit", 128}};
    };
    struct Outcome {
        const char* code;
        const char* message;
        const char* in_detail; // the error's code, or the phone check's finding, survives the cleaning
    };
    // The installs and outcomes run in step: the installer's n-th answer must give the n-th
    // outcome. The phone list answer holds for the whole session.
    struct Session {
        Json idevice_id;
        std::vector<Json> installs;
        std::vector<Outcome> outcomes;
        const char* why;
    };
    const Json listed = Json{{"udids", {UDID}}};
    // In the first session the phone stays listed, so the installer's own text picks the code and
    // message. The other two share one installer answer, "broken pipe" with exit status 1, and
    // differ only in the phone list: an empty list means the phone is gone, while a list that
    // cannot be read must not be taken for a lost phone and gives install_failed.
    const std::vector<Session> sessions = {
        {listed,
         {refused("ApplicationVerificationFailed\" with code 0xe8008015: Failed to verify code signature"),
          refused("MismatchedApplicationIdentifierEntitlement\" with code 0xe8000013: Upgrade's application-identifier "
                  "entitlement does not match"),
          refused("ApplicationInstallFailed\" with code 0xe8000063: Not enough space to install"),
          refused("DeviceOSVersionTooLow\" with code 0xe8000058: MinimumOSVersion 99.0"),
          refused("DeviceLocked\" with code 0xe8000081: The device is locked"),
          refused("APIInternalError\" with code 0xe8000067: There was an internal API error"),
          Json{{"chunks", {{{"err", "AFC Write error: 4\n"}}}}, {"installs", false}}},
         {{"signature_rejected",
           "iPhone не подтвердил подпись или право на эту копию. Скачайте её заново и повторите. Данные заглушки не "
           "удалялись.",
           "0xe8008015"},
          {"package_mismatch",
           "Идентификатор пакета не соответствует приложению на iPhone. Скачайте подходящую копию. Эта ошибка сама по "
           "себе не определяет аккаунт прежней покупки.",
           "0xe8000013"},
          {"device_storage_full", "На iPhone недостаточно свободного места для установки. Освободите место и повторите.",
           "0xe8000063"},
          {"incompatible_os", "Эта версия приложения несовместима с устройством или его версией iOS.",
           "0xe8000058"},
          {"device_locked", "iPhone заблокирован. Разблокируйте телефон и повторите установку.", "0xe8000081"},
          {"install_failed",
           "iPhone отклонил установку. Причину и аккаунт покупки определить не удалось. Проверьте доверие компьютеру, "
           "свободное место и доступность приложения для вашего Apple Account.",
           "0xe8000067"},
          {"install_interrupted",
           "Передача файла на iPhone оборвалась, хотя телефон остался подключён. Повторите установку.", "AFC"}},
         "the phone stays connected: the installer's words decide"},
        {Json{{"udids", Json::array()}},
         {Json{{"stderr", "broken pipe"}, {"exit", 1}}},
         {{"device_disconnected",
           "Связь с iPhone потеряна. Проверьте кабель, доверие и наличие приложения на телефоне перед повтором.",
           "PhoneNotInUsbList"}},
         "the phone left the list"},
        {Json{{"exit", 1}},
         {Json{{"stderr", "broken pipe"}, {"exit", 1}}},
         {{"install_failed",
           "Установка оборвалась, а проверить связь с iPhone не удалось. Проверьте кабель и доверие компьютеру и "
           "повторите.",
           "UsbListNotRead"}},
         "the phone's list could not be read"},
    };
    for (const auto& session : sessions) {
        SCOPED_TRACE(session.why);
        fs::remove(root() / "phone.json");
        phone(Json{{"sequence", session.installs}}, "current", session.idevice_id);
        std::string script = open_saved_transfer;
        // One install_app for each planned answer, all within one transfer, so a failure must
        // leave the transfer usable for the next attempt.
        for (std::size_t i = 0; i < session.installs.size(); ++i) script += "install_app " + install_request + "\n";
        auto said = answers(drive(script));
        ASSERT_EQ(said.size(), 2 + session.outcomes.size());
        for (std::size_t i = 0; i < session.outcomes.size(); ++i) {
            const Outcome& expected = session.outcomes[i];
            SCOPED_TRACE(expected.code);
            ASSERT_TRUE(said[2 + i].starts_with("value ")) << said[2 + i];
            Json result = Json::parse(said[2 + i].substr(6));
            EXPECT_EQ(result["status"], "error");
            EXPECT_EQ(result["code"], expected.code);
            EXPECT_EQ(result["message"], expected.message);
            // True for each of these failures, because the installer had already been run and the
            // phone may have been touched.
            EXPECT_EQ(result["started"], true);
            ASSERT_TRUE(result.contains("detail")) << result.dump();
            EXPECT_NE(result["detail"].get<std::string>().find(expected.in_detail), std::string::npos) << result.dump();
            EXPECT_EQ(result["detail"].get<std::string>().find(package.string()), std::string::npos)
                << "the package's path stays out of the detail";
        }
    }
    EXPECT_FALSE(fs::exists(data() / "installation-counts.json")) << "no failure is counted";
}

TEST_F(InstallSession, a_cancel_while_the_installer_runs_stops_the_wait_and_leaves_no_process)
{
    const fs::path package = save_package();
    // The stand-in starts copying, then hangs and ignores SIGTERM: only the group kill ends it.
    phone(Json{{"chunks", {{{"out", "Copying '" + package.string() + "' to device... "}}}},
               {"hang", true},
               {"ignoreTerm", true}});
    // The ampersand runs install_app in the background so that the script can go on. The await
    // holds the cancel back until the transfer phase has been announced, so the cancel meets an
    // installation under way, and join then waits for the background answer.
    auto lines = drive(open_saved_transfer + "& install_app " + install_request +
                       "\n"
                       "await installation-progress phase \"transfer\" 20000\n"
                       "cancel_installation\n"
                       "join\n");
    auto said = answers(lines);
    ASSERT_EQ(said.size(), 4u);
    // The cancel answers before join does, so it comes first. The installation's answer carries
    // the tag [3], its place as the third command of the script.
    EXPECT_EQ(said[2], "value null") << "the cancel";
    EXPECT_EQ(said[3], R"([3] value {"status":"cancelled","message":"Ожидание установки остановлено. Операция на iPhone )"
                       R"(могла продолжиться; проверьте телефон перед повтором.","started":true})");
    EXPECT_EQ(installer_calls("install").size(), 1u);
    // Looked up after the driver has ended, so an installer that outlived it would still show the
    // path among its arguments.
    EXPECT_FALSE(package_process_left(package));
    EXPECT_FALSE(fs::exists(data() / "installation-counts.json"));
}

TEST_F(InstallSession, saved_packages_are_listed_while_a_transfer_is_open_and_deleted_only_after_it_ends)
{
    save_package();
    const std::string remove = R"(delete_install_packages {"bundleId":"com.example.demo","appStoreId":"123"})";
    // The same deletion runs twice with end_transfer between. Answers 2 to 5 are the listing, the
    // busy refusal, the null of end_transfer and the list left after the second deletion, now
    // empty.
    auto said = answers(drive(open_saved_transfer + "list_install_packages\n" + remove + "\nend_transfer\n" + remove + "\n"));
    ASSERT_EQ(said.size(), 6u);
    EXPECT_TRUE(said[2].starts_with(R"(value [{"name":"Demo","bundleId":"com.example.demo","appStoreId":"123",)")) << said[2];
    EXPECT_EQ(said[3], R"(error {"code":"busy","message":"Сначала завершите перенос или вход, затем повторите операцию."})");
    EXPECT_EQ(said[4], "value null");
    EXPECT_EQ(said[5], "value []");
    EXPECT_FALSE(fs::exists(data() / "Downloads" / "saved-1" / "123.ipa"));
}

TEST_F(InstallSession, a_walking_app_store_id_is_refused_and_saved_packages_are_listed_and_deleted)
{
    fs::path saved = data() / "Downloads" / "saved-1";
    fs::create_directories(saved);
    test::write_ipa(saved / "123.ipa", test::IpaSpec{});
    const std::string size = std::to_string(fs::file_size(saved / "123.ipa"));
    test::write_text(saved / "123.json", R"({"appStoreId":"123","bundleId":"com.example.demo","verified":true,"bytes":)" +
                                             size +
                                             R"(,"name":"Demo","accountEmail":"jane@example.com"})");
    // An id of "../1" would climb out of a folder if it were used as a file name. It must be
    // refused before a device tool starts, which the empty call list below confirms.
    const std::string request = R"({"request":{"name":"x","bundleId":"com.example.demo","appStoreId":"../1"},)"
                                R"("udid":"00008030-001A2B3C4D5E6F70"})";
    // No transfer is opened here and the deletion still works, with the account in other letter
    // case than saved. Four commands give four lines and no events, so the lines are indexed
    // directly.
    auto lines = drive("install_app " + request + "\n"
                       "list_install_packages\n"
                       "delete_install_packages {\"bundleId\":\"com.example.demo\",\"appStoreId\":\"123\",\"account\":\"JANE@example.com\"}\n"
                       "installation_counts\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], R"(error {"code":"invalid","message":"Некорректное устройство или пакет."})");
    // The description has neither a version nor an external version id, and the two gaps are shown
    // differently: an empty text and a null.
    EXPECT_EQ(lines[1], R"(value [{"name":"Demo","bundleId":"com.example.demo","appStoreId":"123","version":"",)"
                        R"("externalVersionId":null,"accountEmail":"jane@example.com","bytes":)" +
                            size + "}]");
    EXPECT_EQ(lines[2], "value []");
    EXPECT_EQ(lines[3], "value {}");
    EXPECT_TRUE(calls().empty()) << "no device tool was started";
    // The sign-in preparation starts the tool's "prepare" on its own from start-up, and may have
    // got to it before the session ended; no command started the tool.
    for (const auto& call : ipatool->calls())
        EXPECT_EQ(call, std::vector<std::string>{"prepare"}) << "nor the App Store tool";
    // The two files were all the subfolder held, so it goes with them.
    EXPECT_FALSE(fs::exists(saved));
}

} // namespace
} // namespace quindal
