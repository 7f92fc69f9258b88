#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "devices/device_tools.hpp"
#include "devices/installer_syntax.hpp"
#include "install/install_failure.hpp"
#include "install/install_flow.hpp"

namespace quindal::install {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

const PhoneState connected{PhoneState::Kind::Connected, ""};
const PhoneState gone{PhoneState::Kind::Gone, ""};
// This and the next state share one kind and differ only in the second text, which tells an
// unreadable list from a listed phone that gives no answer.
const PhoneState unread{PhoneState::Kind::Undetermined, "UsbListNotRead"};
const PhoneState no_lockdown{PhoneState::Kind::Undetermined, "PhoneListedNoLockdown"};

const InstallFailure signature{"signature_rejected", "iPhone не подтвердил подпись или право на эту копию. Скачайте её заново и повторите. Данные заглушки не удалялись."};
const InstallFailure mismatch{"package_mismatch", "Идентификатор пакета не соответствует приложению на iPhone. Скачайте подходящую копию. Эта ошибка сама по себе не определяет аккаунт прежней покупки."};
const InstallFailure storage{"device_storage_full", "На iPhone недостаточно свободного места для установки. Освободите место и повторите."};
const InstallFailure incompatible{"incompatible_os", "Эта версия приложения несовместима с устройством или его версией iOS."};
const InstallFailure locked{"device_locked", "iPhone заблокирован. Разблокируйте телефон и повторите установку."};
const InstallFailure disconnected{"device_disconnected", "Связь с iPhone потеряна. Проверьте кабель, доверие и наличие приложения на телефоне перед повтором."};
// Shares its code with `unchecked` below, so only the message tells a refusal by the phone from a
// break whose cause could not be checked.
const InstallFailure refused{"install_failed", "iPhone отклонил установку. Причину и аккаунт покупки определить не удалось. Проверьте доверие компьютеру, свободное место и доступность приложения для вашего Apple Account."};
const InstallFailure interrupted{"install_interrupted", "Передача файла на iPhone оборвалась, хотя телефон остался подключён. Повторите установку."};
const InstallFailure unchecked{"install_failed", "Установка оборвалась, а проверить связь с iPhone не удалось. Проверьте кабель и доверие компьютеру и повторите."};

// Groups are tried in order and the first match wins: "code 0xE8008015 and Disk Space" fits groups
// 1 and 3 and gives the signature failure. Text outside the groups is settled by the phone's
// state. With an unread list, "usbmux error" gives `unchecked`, but "something odd" gives
// `refused`, because without a connection word an undetermined phone does not count as a broken
// link.
TEST(InstallFailureClass, texts_and_phone_states_give_codes_and_messages)
{
    const struct {
        const char* text;
        PhoneState phone;
        InstallFailure expected;
        const char* why;
    } cases[] = {
        {"ApplicationVerificationFailed", gone, signature, "group 1 whatever the phone"},
        {"code 0xE8008015 and Disk Space", connected, signature, "group 1 wins over group 3"},
        {"0xe8008016", unread, signature, "the other code"},
        {"BundleIdentifier ... DeviceLocked", connected, mismatch, "group 2 before group 5"},
        {"MismatchedApplicationIdentifierEntitlement", connected, mismatch, "group 2"},
        {"Not enough space", gone, storage, "group 3"},
        {"StorageFull", connected, storage, "group 3, other word"},
        {"MinimumOSVersion too high", connected, incompatible, "group 4"},
        {"DeviceFamily", connected, incompatible, "group 4, other word"},
        {"PasswordProtected", connected, locked, "group 5"},
        {"Broken Pipe", connected, interrupted, "a connection word, phone there"},
        {"Broken Pipe", gone, disconnected, "a connection word, phone gone"},
        {"usbmux error", unread, unchecked, "a connection word, list unread"},
        {"AFC Write error: 4", no_lockdown, unchecked, "the upload's word, phone not answering"},
        {"AFC Write error: 4", connected, interrupted, "a broken upload with the phone there"},
        {"something odd", unread, refused, "no word at all, even undetermined"},
        {"something odd", gone, disconnected, "no word, phone gone"},
        {"", connected, refused, "empty text"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_install_error(c.text, c.phone), c.expected) << c.why;
}

TEST(InstallFailureClass, outcome_builders)
{
    // The builder leaves code and detail empty and the last field, `started`, false: such an
    // outcome says the installer never ran.
    EXPECT_EQ(make_install_outcome("skipped", "m"), (records::InstallResult{"skipped", "m", {}, {}, false}));
    EXPECT_EQ(install_error(), CommandError::make("install", "Не удалось начать установку."));
}

// The listening socket is left to each test instead of `SetUp`, since one test needs it absent.
class PhoneCheck : public test::DeviceFakes {
protected:
    void SetUp() override
    {
        DeviceFakes::SetUp();
        tools({"idevice_id", "ideviceinfo"});
    }
    const std::string udid = "00008030-001A2B3C4D5E6F70";
    const PhoneCheckTiming quick{500ms, 10ms};
};

TEST_F(PhoneCheck, states_from_the_list_and_the_phone_answer)
{
    // Must outlive the loop: with nothing listening, the check gives `unread` before running any
    // tool.
    test::ListeningService service(root() / "usbmuxd.sock");
    const std::string lower = "00008030-001a2b3c4d5e6f70";
    const std::string other = "00008030-0000000000000001";
    Json answering = {{"phones", {{udid, {{"properties", {{"DeviceClass", "iPhone"}}}}}}}};
    Json silent = {{"phones", {{udid, {{"exit", 1}}}}}};
    // Sixteen other ids push the wanted one to position 17, just past the last entry looked at, so
    // it counts as missing.
    std::vector<std::string> seventeen(16, other);
    seventeen.push_back(udid);
    // `gone` takes two lists that were both read and both lack the phone. If the second cannot be
    // read, the state stays `unread`; if the first did show the phone, a later absence still gives
    // `no_lockdown`.
    const struct {
        Json idevice_id;
        Json ideviceinfo;
        PhoneState expected;
        const char* why;
    } cases[] = {
        {{{"udids", {udid}}}, answering, connected, "listed and answering"},
        {{{"udids", {lower}}}, answering, connected, "listed in lower case"},
        {{{"udids", {other}}}, answering, gone, "missing from both lists"},
        {{{"udids", seventeen}}, answering, gone, "only the first 16 are looked at"},
        {{{"exit", 1}}, answering, unread, "the list cannot be read"},
        {{{"sequence", {{{"udids", {udid}}}, {{"udids", Json::array()}}}}}, silent, no_lockdown,
         "listed but silent, then missing"},
        {{{"sequence", {{{"udids", Json::array()}}, {{"exit", 1}}}}}, answering, unread, "missing, then unread"},
    };
    for (const auto& c : cases) {
        // Clears the counts kept beside the scenario, so that each case's "sequence" starts from
        // its first answer.
        for (const auto& entry : fs::directory_iterator(root()))
            if (entry.path().filename().string().starts_with("scenario.json.count.")) fs::remove(entry.path());
        scenario({{"idevice_id", c.idevice_id}, {"ideviceinfo", c.ideviceinfo}});
        EXPECT_EQ(check_phone_after_failure(udid, quick), c.expected) << c.why;
    }
}

TEST_F(PhoneCheck, without_the_device_service_the_list_is_not_read)
{
    ::setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent", 1);
    // The list would name the phone if asked, so `unread` below can only come from the missing
    // service.
    scenario({{"idevice_id", {{"udids", {udid}}}}});
    EXPECT_EQ(check_phone_after_failure(udid, quick), unread);
    EXPECT_TRUE(calls().empty()) << "no tool runs without the service";
}

// Debian's own tools, with no phone and no device service.
class RealInstallerTools : public test::TempHome {};

TEST_F(RealInstallerTools, debians_installer_is_legacy_and_without_a_phone_the_query_and_the_check_fail_plainly)
{
    for (const char* tool : {"ideviceinstaller", "idevice_id", "ideviceinfo"}) {
        // One missing tool skips the whole test, before the environment is changed.
        if (!fs::exists(fs::path("/usr/bin") / tool)) GTEST_SKIP() << tool << " is not installed";
        fs::create_directories(tools_bin());
        fs::create_symlink(fs::path("/usr/bin") / tool, tools_bin() / tool);
    }
    ::setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent", 1);
    EXPECT_EQ(installer_syntax(tools_bin() / "ideviceinstaller"), InstallerSyntax::Legacy);
    auto found = find_installed_app("00008030-001A2B3C4D5E6F70", "com.example.app");
    // Checks that there is an error instead of an answer: an unreachable phone must not pass for
    // one without the app.
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), device_unavailable_error());
    EXPECT_EQ(check_phone_after_failure("00008030-001A2B3C4D5E6F70", {500ms, 10ms}), unread);
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

} // namespace
} // namespace quindal::install
