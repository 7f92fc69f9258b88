#include "devices/device_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_lib_fixture.hpp"

namespace quindal::device_library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::phone_udid;

class DeviceLibrary : public test::DeviceLibHome {};

TEST_F(DeviceLibrary, candidate_is_the_so_file_in_the_tools_folder_only)
{
    // Holds without install_fake_library, so the candidate path is built from the name whether or
    // not the file is there.
    EXPECT_THAT(device_library_candidates("libplist-2.0"), ElementsAre(tools_bin() / "libplist-2.0.so"));
}

TEST_F(DeviceLibrary, nothing_loads_without_the_library_in_the_tools_folder)
{
    // Debian's own libimobiledevice is installed on this machine; it must not be picked up.
    EXPECT_FALSE(load_imobiledevice());
    EXPECT_FALSE(open_device_service(phone_udid, "instproxy_client_start_service", "instproxy_client_free"));
}

TEST_F(DeviceLibrary, service_is_released_client_then_device_then_library)
{
    install_fake_library();
    set_scenario({{"phones", {{phone_udid, json::Json::object()}}}});
    {
        auto service = open_device_service(phone_udid, "instproxy_client_start_service", "instproxy_client_free");
        ASSERT_TRUE(service);
        EXPECT_NE(service->client(), nullptr);
        auto moved = std::move(*service);
        service.reset(); // a moved-from service releases nothing
    }
    // Leaving the block destroyed the moved-to service, so one free per handle here also proves
    // the move did not release twice.
    EXPECT_THAT(log_lines(), ElementsAre(std::string("idevice_new ") + phone_udid + " -> 0",
                                         std::string("instproxy_client_start_service ") + phone_udid + " -> 0",
                                         std::string("instproxy_client_free ") + phone_udid,
                                         std::string("idevice_free ") + phone_udid, "unload devices=0 clients=0"));
}

TEST_F(DeviceLibrary, failures_release_everything_already_made)
{
    install_fake_library();
    struct Case {
        json::Json phone;
        const char* why;
    } cases[] = {
        {{{"connect", -3}}, "the phone is not connected"},
        {{{"instproxy", -5}}, "the service does not start"},
        {{{"instproxy", -5}, {"clientOnError", true}}, "the start fails but hands out a client anyway"},
    };
    for (const auto& c : cases) {
        // Without this, the unload line of the previous case could satisfy the check on the last
        // line.
        std::filesystem::remove(log_path());
        set_scenario({{"phones", {{phone_udid, c.phone}}}});
        EXPECT_FALSE(open_device_service(phone_udid, "instproxy_client_start_service", "instproxy_client_free")) << c.why;
        auto lines = log_lines();
        // Stops the test before back() would be called on an empty vector.
        ASSERT_FALSE(lines.empty()) << c.why;
        EXPECT_EQ(lines.back(), "unload devices=0 clients=0") << c.why;
    }
}

TEST_F(DeviceLibrary, unknown_phone_gives_no_service)
{
    // No scenario is set, so the "{}" from SetUp stands and lists no phones.
    install_fake_library();
    EXPECT_FALSE(open_device_service(phone_udid, "sbservices_client_start_service", "sbservices_client_free"));
}

TEST_F(DeviceLibrary, missing_entry_point_unloads_without_calling_the_library)
{
    install_fake_library("no_icon_free");
    // The phone is present, so only the missing free function can make the open fail; no
    // idevice_new line may appear.
    set_scenario({{"phones", {{phone_udid, json::Json::object()}}}});
    EXPECT_FALSE(open_device_service(phone_udid, "sbservices_client_start_service", "sbservices_client_free"));
    EXPECT_THAT(log_lines(), ElementsAre("unload devices=0 clients=0"));
}

TEST_F(DeviceLibrary, udid_with_nul_never_reaches_the_library)
{
    install_fake_library();
    set_scenario({{"phones", {{phone_udid, json::Json::object()}}}});
    // Has the same 25 characters in length as phone_udid, but a C string would end after 24 and
    // name a different id.
    const std::string with_nul = std::string("00008030-001A2B3C4D5E6F7") + '\0';
    EXPECT_FALSE(open_device_service(with_nul, "instproxy_client_start_service", "instproxy_client_free"));
    // Not even an unload line: the id is refused before the library is loaded.
    EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(DeviceLibrary, symbols_resolve_typed_and_missing_ones_are_null)
{
    install_fake_library("legacy_events");
    auto library = load_imobiledevice();
    ASSERT_TRUE(library);
    EXPECT_NE(library->symbol<EventSubscribeFn>("idevice_event_subscribe"), nullptr);
    EXPECT_EQ(library->symbol<EventsSubscribeFn>("idevice_events_subscribe"), nullptr);
}

} // namespace
} // namespace quindal::device_library
