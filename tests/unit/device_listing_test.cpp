#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "device_fixture.hpp"
#include "devices/listing.hpp"
#include "devices/usbmux_probe.hpp"
#include "main/commands.hpp"
#include "support/plist_builder.hpp"
#include "support/recording_shell.hpp"

namespace quindal {
namespace {

using json::Json;
using records::DeviceInfo;
using test::DeviceFakes;
using test::ListeningService;

// The two accepted identifier shapes: 40 hexadecimal digits (FIRST and THIRD), and 8 digits, a
// hyphen and 16 more, 25 characters in all (SECOND).
const std::string FIRST(40, 'a');
const std::string SECOND = "00008030-001A2B3C4D5E6F70";
const std::string THIRD(40, 'c');

// On Linux the missing piece is usbmuxd, from the Debian package of that name: the text names both,
// as the missing device tools' text names its packages, and no other maker's software. An installed
// service that does not answer is one to start, not to install.
constexpr const char* SERVICE_NOT_INSTALLED_TEXT =
    "Подключение к iPhone недоступно: не установлена служба usbmuxd. Установите пакет usbmuxd и подключите iPhone заново.";
constexpr const char* SERVICE_NOT_RUNNING_TEXT =
    "Подключение к iPhone недоступно: служба usbmuxd установлена, но не запущена. "
    "Запустите её командой «sudo systemctl start usbmuxd» или подключите iPhone заново.";

// Calls the row's run function directly, so a command marked Async has its answer ready on return
// and the tests need no waiting.
Answer run_row(std::string_view name, const json::Value& args = json::Value::object())
{
    // Both objects are static, so the calls in this program share them: state that one command
    // leaves behind is still there for the next test.
    static test::RecordingShell app;
    static AppStates states;
    const CommandRow* row = find_command(name);
    EXPECT_NE(row, nullptr) << name;
    // EXPECT_NE records the failure but goes on, and ASSERT_NE cannot be used in a function that
    // returns a value, so this return keeps the null row from being dereferenced.
    if (row == nullptr) return std::unexpected(Json("no row"));
    EXPECT_EQ(row->kind, CommandKind::Async) << name;
    Call call(name, args, app, states);
    return row->run(call);
}

TEST(PickUdidTokens, keeps_trimmed_identifier_lines_in_order_with_duplicates)
{
    struct Case {
        std::string output;
        std::vector<std::string> expected;
        const char* why;
    };
    // The line with a g has 39 + 1 = 40 characters, so its length passes and the digit check alone
    // drops it. The lines of 39 and 41 digits hold valid digits and fail on length alone.
    const Case cases[] = {
        {FIRST + "\r\n" + SECOND + "\r\n", {FIRST, SECOND}, "CRLF line ends"},
        {"  " + FIRST + "\t\n", {FIRST}, "white space around the identifier"},
        {"\xc2\xa0" + FIRST + "\xe3\x80\x80\n", {FIRST}, "Unicode white space (no-break and ideographic space)"},
        {FIRST + "\n" + FIRST + "\n", {FIRST, FIRST}, "the same phone twice stays twice"},
        {FIRST, {FIRST}, "a last line without a line end"},
        {std::string(39, 'a') + "g\n" + THIRD, {THIRD}, "a 40-character line with a g is skipped"},
        {std::string(39, 'a') + "\n" + std::string(41, 'a') + "\nERROR: Unable\n\n", {}, "other lengths and text"},
        {"", {}, "no phone"},
        {FIRST + "\r\r\n", {FIRST}, "a stray carriage return is white space"},
    };
    for (const auto& c : cases) EXPECT_EQ(devices::pick_udid_tokens(c.output), c.expected) << c.why;
}

TEST(DeviceInfoFromAnswer, fills_each_field_from_the_property_list_or_its_default)
{
    // Wraps the entries in a minimal XML property list, so a case spells out just the keys it
    // tests; plist("") is a valid but empty dictionary.
    auto plist = [](std::string body) {
        return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + body + "</dict></plist>";
    };
    const std::string long_name(300, 'N');
    std::string answer = plist("<key>DeviceName</key><string>" + long_name +
                               "</string><key>ProductType</key><string>iPhone14,2</string>"
                               "<key>ProductVersion</key><string>17.1</string>"
                               "<key>ActivationDate</key><date>2023-04-05T06:07:08Z</date>");
    DeviceInfo full = devices::device_info(FIRST, &answer);
    EXPECT_EQ(full, (DeviceInfo{FIRST, std::string(200, 'N'), "iPhone14,2", "17.1", true, "2023-04-05T06:07:08Z"}))
        << "a 300-character name is cut to 200";

    // What a phone that gave no usable answer looks like: the udid is known, the rest keeps the
    // defaults of DeviceInfo, and accessible stays false.
    DeviceInfo silent;
    silent.udid = FIRST;
    struct Case {
        std::string answer;
        DeviceInfo expected;
        const char* why;
    };
    // A readable dictionary makes the phone accessible even when its values are unusable: a bad
    // name falls back to "iPhone" and a date of the wrong type to no date. Input that is no
    // dictionary gives the silent record instead.
    const Case cases[] = {
        {plist("<key>DeviceName</key><string>&#x1;&#x2;</string>"), {FIRST, "iPhone", "", "", true, std::nullopt},
         "a name of control characters only"},
        {plist("<key>DeviceName</key><integer>5</integer><key>ActivationDate</key><string>2023-04-05</string>"),
         {FIRST, "iPhone", "", "", true, std::nullopt}, "a name that is no text and a date stored as text"},
        {plist(""), {FIRST, "iPhone", "", "", true, std::nullopt}, "an empty dictionary still answered"},
        {R"(<plist version="1.0"><array><string>x</string></array></plist>)", silent, "not a dictionary"},
        {"not a property list", silent, "unreadable"},
        {"", silent, "nothing printed"},
    };
    // The answer goes in by pointer so that a failed run (null) can be told from a run that
    // printed nothing (an empty string); both end as the silent record.
    for (const auto& c : cases) EXPECT_EQ(devices::device_info(FIRST, &c.answer), c.expected) << c.why;
    EXPECT_EQ(devices::device_info(FIRST, nullptr), silent) << "the run failed";
}

// A binary answer holding one "ActivationDate" of `seconds` since 2001, which XML cannot give
// to the fraction of a second.
std::string answer_with_activation_date(double seconds)
{
    // One dictionary entry: a marker byte and two four-byte references, 1 for the key and 2 for
    // the date, which are their places in the object list below. The length 9 is spelled out
    // because the text holds zero bytes, and a plain C string would end after the first byte.
    std::string top("\xD1\0\0\0\x01\0\0\0\x02", 9);
    std::string date("\x33");
    const auto bits = std::bit_cast<std::uint64_t>(seconds);
    // Binary property lists store numbers with the highest byte first, whatever the byte order of
    // the machine. For 0.75 the bits are 0x3FE8000000000000, so the bytes after the marker are 3F,
    // E8 and six zeros.
    for (int shift = 56; shift >= 0; shift -= 8) date.push_back(static_cast<char>((bits >> shift) & 0xFF));
    // The literal is split because A is a hexadecimal digit: written in one piece, the escape
    // would read on into the name. The marker's low digit, E, is the length 14 of
    // "ActivationDate", so another key needs another marker.
    return test::binary_plist_of_objects({top, "\x5E" "ActivationDate", date});
}

TEST(DeviceInfoFromAnswer, activation_date_is_read_over_the_whole_range_of_a_64_bit_time)
{
    // Guards against dates outside a 32-bit count of seconds from 2001 (before 1933, after 2069)
    // giving no date, and a date just before 2001 rounding up into it.
    struct Case {
        double seconds;
        std::optional<std::string> expected;
        const char* why;
    };
    // Fractions round down, not towards zero: -0.5 becomes -1, the last second of 2000, while 0.75
    // becomes 0. The value for 2100, 3124137600, is above the signed 32-bit limit of 2147483647.
    // 1e17 still fits 64-bit seconds but is about 3.2 billion years, so the year is what overflows
    // there.
    const Case cases[] = {
        {3124137600, "2100-01-01T00:00:00Z", "past 2069"},
        {-3187296000, "1900-01-01T00:00:00Z", "before 1933"},
        {-0.5, "2000-12-31T23:59:59Z", "the last second before 2001, to the second at or before it"},
        {0.75, "2001-01-01T00:00:00Z", "a fraction after 2001 is dropped"},
        {-63113904000, "0001-01-01T00:00:00Z", "the first year of four digits"},
        {252423993599, "9999-12-31T23:59:59Z", "the last second of four-digit years"},
        {1e12, "33689-09-27T01:46:40Z", "a year of five digits keeps them"},
        {-1e11, "-1168-02-16T14:13:20Z", "a year before year 0 keeps its sign"},
        {1e17, std::nullopt, "past the years a calendar year holds"},
        {-1e300, std::nullopt, "past what a 64-bit time holds"},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt, "no number"},
        {std::numeric_limits<double>::infinity(), std::nullopt, "infinity"},
    };
    for (const auto& c : cases) {
        const std::string answer = answer_with_activation_date(c.seconds);
        const DeviceInfo info = devices::device_info(FIRST, &answer);
        // A date that cannot be expressed costs just the date; the phone did answer and stays
        // accessible.
        EXPECT_TRUE(info.accessible) << c.why;
        EXPECT_EQ(info.activationDate, c.expected) << c.why;
    }
}

class DeviceListing : public DeviceFakes {};

// Guards against the notice telling to install usbmuxd when it is installed and only not running.
TEST_F(DeviceListing, without_the_device_service_ids_answer_apple_driver_naming_install_or_start_and_start_nothing)
{
    namespace fs = std::filesystem;
    // The scripted idevice_id would report one phone if it ran, so an error below can come only
    // from the probe of the dead socket that is set next.
    tools({"idevice_id"});
    scenario({{"idevice_id", {{"udids", {FIRST}}}}});
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (root() / "no-service").string()).c_str(), 1);
    const fs::path program = root() / "programs" / "usbmuxd";
    test::write_text(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);

    enum class Put { Nothing, Folder, Plain, Program, Link };
    struct Case {
        Put put;
        const char* expected;
        const char* why;
    };
    // The first folder stays empty in each case, so finding the program proves that the search
    // goes on to the second. Folder and Plain show that the name alone is not enough: it has to be
    // a file that may be executed.
    const Case cases[] = {
        {Put::Nothing, SERVICE_NOT_INSTALLED_TEXT, "no program"},
        {Put::Folder, SERVICE_NOT_INSTALLED_TEXT, "a folder of the program's name"},
        {Put::Plain, SERVICE_NOT_INSTALLED_TEXT, "a file that may not be executed"},
        {Put::Program, SERVICE_NOT_RUNNING_TEXT, "the program, in the second folder"},
        {Put::Link, SERVICE_NOT_RUNNING_TEXT, "a link to the program"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path base = root() / ("case" + std::to_string(++n));
        const fs::path folders[] = {base / "local", base / "sbin"};
        for (const auto& folder : folders) fs::create_directories(folder);
        const fs::path at = folders[1] / "usbmuxd";
        switch (c.put) {
        case Put::Nothing: break;
        case Put::Folder: fs::create_directory(at); break;
        case Put::Plain: test::write_text(at, "#!/bin/sh\n"); break;
        // The copy takes over the execute permission given to the program above, which is what
        // separates this case from Plain.
        case Put::Program: fs::copy_file(program, at); break;
        case Put::Link: fs::create_symlink(program, at); break;
        }
        auto ids = devices::connected_device_ids(folders);
        ASSERT_FALSE(ids) << c.why;
        EXPECT_EQ(ids.error(), CommandError::make("apple_driver", c.expected)) << c.why;
    }
    EXPECT_TRUE(calls().empty()) << "idevice_id must not run";

    // The command looks where the system keeps its programs.
    auto row = run_row("connected_device_ids");
    ASSERT_FALSE(row);
    // The command takes no folders, so the expected text depends on whether the machine running
    // the test has usbmuxd; the same lookup decides it here.
    bool installed = device_service_installed(device_service_folders());
    EXPECT_EQ(row.error(), Json({{"code", "apple_driver"}, {"message", installed ? SERVICE_NOT_RUNNING_TEXT : SERVICE_NOT_INSTALLED_TEXT}}));
}

TEST_F(DeviceListing, ids_come_from_idevice_id_in_order_when_the_service_answers)
{
    tools({"idevice_id"});
    // While this object lives, the probe succeeds and the command gets as far as running
    // idevice_id.
    ListeningService service(root() / "usbmuxd");
    scenario({{"idevice_id", {{"stdout", FIRST + "\r\n  " + SECOND + "\nnoise\n" + FIRST + "\n"}}}});
    auto row = run_row("connected_device_ids");
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(*row, Json::array({FIRST, SECOND, FIRST}));
    auto logged = calls();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["args"], Json::array({"-l"}));

    // A new scenario replaces the earlier one. No output with a successful exit means no phones,
    // which is an empty array and not an error.
    scenario({{"idevice_id", {{"stdout", ""}}}});
    auto none = run_row("connected_device_ids");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, Json::array());
}

TEST_F(DeviceListing, a_failing_phone_list_is_answered_with_the_runner_record_unchanged)
{
    // The service answers but no tool has been installed yet, so the id command passes its probe
    // and fails on the tool, with the same code as the list.
    ListeningService service(root() / "usbmuxd");
    auto missing = run_row("list_devices");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Json({{"code", "missing_tool"},
                                     {"message", "Не найден инструмент подключения. Проверьте зависимости в настройках."}}));
    auto missing_ids = devices::connected_device_ids();
    ASSERT_FALSE(missing_ids);
    EXPECT_EQ(missing_ids.error().code, "missing_tool");

    tools({"idevice_id"});
    scenario({{"idevice_id", {{"stderr", "ERROR: Unable to retrieve device list!\n"}, {"exit", 255}}}});
    auto failed = devices::connected_device_ids();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "device_unavailable");
    auto failed_list = run_row("list_devices");
    ASSERT_FALSE(failed_list);
    EXPECT_EQ(failed_list.error()["code"], "device_unavailable");
}

TEST_F(DeviceListing, lists_each_phone_in_turn_without_probing_the_service)
{
    // The socket set next does not exist. A probe would end the command with apple_driver, so a
    // successful list proves that none was made.
    tools({"idevice_id", "ideviceinfo"});
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (root() / "no-service").string()).c_str(), 1);
    // One phone that answers, one that never finishes, and one that prints a valid list but exits
    // with 1. The hanging one makes this test last about 5 seconds.
    Json phones = {
        {FIRST,
         {{"properties",
           {{"DeviceName", "Телефон Анны"}, {"ProductType", "iPhone14,2"}, {"ProductVersion", "17.1"},
            {"ActivationDate", {{"$date", "2023-04-05T06:07:08Z"}}}}}}},
        {SECOND, {{"hang", true}}},
        {THIRD, {{"properties", {{"DeviceName", "Second"}}}, {"exit", 1}}},
    };
    scenario({{"idevice_id", {{"udids", {FIRST, SECOND, THIRD, FIRST}}}}, {"ideviceinfo", {{"phones", phones}}}});

    auto row = run_row("list_devices");
    ASSERT_TRUE(row) << row.error();
    Json silent = {{"name", "iPhone"}, {"model", ""}, {"iosVersion", ""}, {"accessible", false}, {"activationDate", nullptr}};
    auto expect_silent = [&](const Json& device, const std::string& udid, const char* why) {
        Json expected = {{"udid", udid}};
        expected.update(silent);
        EXPECT_EQ(device, expected) << why;
    };
    ASSERT_EQ(row->size(), 4u);
    EXPECT_EQ((*row)[0], Json({{"udid", FIRST}, {"name", "Телефон Анны"}, {"model", "iPhone14,2"},
                               {"iosVersion", "17.1"}, {"accessible", true}, {"activationDate", "2023-04-05T06:07:08Z"}}));
    expect_silent((*row)[1], SECOND, "a phone whose query hangs is given up after 5 seconds");
    expect_silent((*row)[2], THIRD, "a failing query drops even a valid answer");
    EXPECT_EQ((*row)[3], (*row)[0]) << "a phone listed twice is asked twice";

    auto logged = calls();
    // One call for the list and one for each of its four entries; the repeated phone is not
    // answered from an earlier result.
    ASSERT_EQ(logged.size(), 5u);
    EXPECT_EQ(logged[0]["tool"], "idevice_id");
    const std::string order[] = {FIRST, SECOND, THIRD, FIRST};
    // Entry 0 of the log is idevice_id, so the query for phone i is at i + 1. The log order also
    // shows that a hanging or failing phone does not move the ones after it.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(logged[i + 1]["tool"], "ideviceinfo");
        EXPECT_EQ(logged[i + 1]["args"], Json::array({"-u", order[i], "-x"}));
    }
}

TEST_F(DeviceListing, a_phone_answering_a_deeply_nested_list_is_listed_as_silent)
{
    // Guards against ideviceinfo's 300,000-deep answer overflowing libplist's recursion.
    tools({"idevice_id", "ideviceinfo"});
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (root() / "no-service").string()).c_str(), 1);
    // Outside the scenario, which every call reads: the second phone's call would read it too, and
    // under load take longer than its 5 seconds.
    const auto deep = root() / "deep.xml";
    test::write_text(deep, test::deep_xml_arrays(300000));
    Json phones = {{FIRST, {{"stdoutFile", deep.string()}}}, {SECOND, {{"properties", {{"DeviceName", "Second"}}}}}};
    scenario({{"idevice_id", {{"udids", {FIRST, SECOND}}}}, {"ideviceinfo", {{"phones", phones}}}});

    auto row = run_row("list_devices");
    ASSERT_TRUE(row) << row.error();
    ASSERT_EQ(row->size(), 2u);
    // Reaching this line is part of the check: a stack overflow in the parser would end the whole
    // test program rather than fail one expectation.
    EXPECT_EQ((*row)[0]["accessible"], false);
    EXPECT_EQ((*row)[1]["name"], "Second") << "the next phone is still asked";
}

} // namespace
} // namespace quindal
