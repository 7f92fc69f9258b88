#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "support/ipa_builder.hpp"
#include "support/invoke_session.hpp"
#include "support/ipatool_scenario.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// The installation commands through the real dispatcher, in one driver process.
class InstallSession : public test::DeviceFakes {
protected:
    void SetUp() override
    {
        DeviceFakes::SetUp();
        tools({"ideviceinstaller", "idevice_id", "ideviceinfo"});
        ipatool = std::make_unique<test::IpatoolScenario>(root() / "ipatool", tools_bin());
    }
    void TearDown() override
    {
        ipatool.reset();
        DeviceFakes::TearDown();
    }

    std::vector<std::string> drive(const std::string& script)
    {
        auto run = test::run_invoke_session({"--tools", app_dir().string(), "--session", "--time-scale", "0.01"}, script);
        EXPECT_TRUE(run.ran) << run.err;
        return run.lines;
    }

    fs::path data() const { return home() / ".local/share/app.quindal.desktop"; }

    std::unique_ptr<test::IpatoolScenario> ipatool;
};

TEST_F(InstallSession, a_walking_app_store_id_is_refused_and_saved_packages_are_listed_and_deleted)
{
    fs::path saved = data() / "Downloads" / "saved-1";
    fs::create_directories(saved);
    test::write_ipa(saved / "123.ipa", test::IpaSpec{});
    const std::string size = std::to_string(fs::file_size(saved / "123.ipa"));
    test::write_text(saved / "123.json", R"({"appStoreId":"123","bundleId":"com.example.demo","verified":true,"bytes":)" +
                                             size +
                                             R"(,"name":"Demo","accountEmail":"jane@example.com"})");
    const std::string request = R"({"request":{"name":"x","bundleId":"com.example.demo","appStoreId":"../1"},)"
                                R"("udid":"00008030-001A2B3C4D5E6F70"})";
    auto lines = drive("install_app " + request + "\n"
                       "list_install_packages\n"
                       "delete_install_packages {\"bundleId\":\"com.example.demo\",\"appStoreId\":\"123\",\"account\":\"JANE@example.com\"}\n"
                       "installation_counts\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], R"(error {"code":"invalid","message":"Некорректное устройство или пакет."})");
    EXPECT_EQ(lines[1], R"(value [{"name":"Demo","bundleId":"com.example.demo","appStoreId":"123","version":"",)"
                        R"("externalVersionId":null,"accountEmail":"jane@example.com","bytes":)" +
                            size + "}]");
    EXPECT_EQ(lines[2], "value []");
    EXPECT_EQ(lines[3], "value {}");
    EXPECT_TRUE(calls().empty()) << "no device tool was started";
    EXPECT_TRUE(ipatool->calls().empty()) << "nor the App Store tool";
    EXPECT_FALSE(fs::exists(saved));
}

} // namespace
} // namespace quindal
