#pragma once
// What every window test starts from: a home of its own, Russian texts and the virtual display.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/desktop.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/temp_home.hpp"
#include "unit/device_fixture.hpp"
#include "unit/plist_text.hpp"

namespace quindal::test {

class StandInPhones;

// A library of one app with two versions met, for a test's home.
inline constexpr const char* one_app_library =
    R"({"schemaVersion":1,"groups":[],"apps":[{"bundleId":"ru.example.maps","name":"Карты",)"
    R"("version":"18.2","appStoreId":"313877526","accounts":["anna@example.com"],"versions":[)"
    R"({"version":"18.2","externalVersionId":"1","seenAt":"2024-01-01T00:00:00.000Z"},)"
    R"({"version":"17.9","externalVersionId":"2","seenAt":"2024-01-01T00:00:00.000Z"}],)"
    R"("savedAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z","source":"manual"}]})";

class WindowHome : public TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        ::setenv("LANGUAGE", "ru", 1);
        ASSERT_TRUE(desktop.open()) << "no X display: run under xvfb-run";
    }

    // A copy of the window test application in the folder that stands for the executable's: the
    // tools it finds there and the processes counted by its path are this test's.
    std::filesystem::path own_program() const
    {
        const auto program = app_dir() / "quindal-window-test";
        std::filesystem::copy_file(std::filesystem::path(TEZMAR_BUILD_DIR) / "quindal-window-test", program);
        return program;
    }

    // TEZMAR_WINDOW_EXTRA_SCRIPT's value for one of the probes here, with what the probes share.
    static std::string probe(const char* file)
    {
        const std::filesystem::path here = std::filesystem::path(TEZMAR_SOURCE_DIR) / "tests/window";
        return (here / "probe_kit.js").string() + ":" + (here / file).string();
    }

    // TEZMAR_WINDOW_EXTRA_SCRIPT's value for target_probe.js, which opens `page` (none: the first
    // screen) and reports where `target` is, then any probes of `more` after it.
    std::string target_probe(const char* page, const char* target, const std::vector<const char*>& more = {}) const
    {
        json::Json settings = {{"target", target}};
        settings["page"] = page ? json::Json(page) : json::Json(nullptr);
        const std::filesystem::path setting = root() / "probe_target.js";
        write_text(setting, "window.probeTarget = " + json::dump(settings) + ";\n");
        const std::filesystem::path here = std::filesystem::path(TEZMAR_SOURCE_DIR) / "tests/window";
        std::string value = (here / "probe_kit.js").string() + ":" + setting.string() + ":" + (here / "target_probe.js").string();
        for (const char* file : more) value += ":" + (here / file).string();
        return value;
    }

    // The program's own copy with the stand-in App Store tool beside it, prepared and signed in as
    // anna@example.com.
    std::unique_ptr<IpatoolScenario> signed_in_tool()
    {
        auto tool = std::make_unique<IpatoolScenario>(root(), tools_bin());
        tool->answer("auth info", {{"stdout", {account_line("anna@example.com", "77", "143469")}}});
        tool->set("prepare", {{"lines", json::Json::array({json::Json{{"ready", true}}})}});
        own_program();
        return tool;
    }

    // The program's own copy with two stand-in phones beside it.
    std::unique_ptr<StandInPhones> stand_in_phones(const std::string& source_apps, const std::string& target_apps);

    Desktop desktop;
};

// Two stand-in phones behind the real device layer, their tools in `tools_bin` and their files in
// `root`: the old phone holding `source_apps` and the new one `target_apps`, each an app list as the
// phone writes it. They stand for as long as this object (WindowHome::stand_in_phones).
class StandInPhones {
public:
    static constexpr const char* old_phone = "00008110-000A1B2C3D4E5F60";
    static constexpr const char* new_phone = "00008120-00112233AABBCCDD";

    StandInPhones(const std::filesystem::path& root, const std::filesystem::path& tools_bin, const std::string& source_apps,
                  const std::string& target_apps)
        : m_usbmuxd(with_tools(root, tools_bin) / "usbmuxd.sock"),
          m_scenario("TEZMAR_FAKE_SCENARIO", (root / "tools.json").string()),
          m_phones("TEZMAR_FAKE_IMOBILEDEVICE", (root / "phones.json").string())
    {
        const json::Json tools = {
            {"log", (root / "tools.log").string()},
            {"idevice_id", {{"udids", {new_phone, old_phone}}}},
            {"ideviceinfo",
             {{"phones",
               {{old_phone, {{"properties", {{"DeviceName", "iPhone Анны"}, {"ProductType", "iPhone14,5"}, {"ProductVersion", "17.5"}}}}},
                {new_phone, {{"properties", {{"DeviceName", "Новый"}, {"ProductType", "iPhone17,3"}, {"ProductVersion", "18.1"}}}}}}}}},
            {"idevicescreenshot", {{"phones", json::Json::object()}}},
            {"ideviceinstaller", {{"phones", json::Json::object()}}},
        };
        write_text(root / "tools.json", json::dump(tools));
        write_text(root / "phones.json",
                   json::dump(json::Json{{"phones", {{old_phone, {{"apps", source_apps}}}, {new_phone, {{"apps", target_apps}}}}}}));
    }

    // The App Store data of an app bought by the old phone's owner.
    static std::string bought(const std::string& item_id)
    {
        using namespace plist;
        return metadata(integer("itemId", item_id) + str("apple-id", "anna@example.com") + integer("DSPersonID", "77"));
    }

private:
    // The tools are in place before the service's socket opens (the first member made).
    static const std::filesystem::path& with_tools(const std::filesystem::path& root, const std::filesystem::path& tools_bin)
    {
        std::filesystem::create_directories(tools_bin);
        for (const char* tool : {"idevice_id", "ideviceinfo", "ideviceinstaller", "idevicescreenshot"})
            link_fake(tool, tools_bin / tool);
        link_fake("libimobiledevice/full/libimobiledevice-1.0.so", tools_bin / "libimobiledevice-1.0.so");
        std::filesystem::create_symlink("/usr/lib/x86_64-linux-gnu/libplist-2.0.so.3", tools_bin / "libplist-2.0.so");
        return root;
    }

    ListeningService m_usbmuxd;
    ScopedVariable m_scenario;
    ScopedVariable m_phones;
};

inline std::unique_ptr<StandInPhones> WindowHome::stand_in_phones(const std::string& source_apps, const std::string& target_apps)
{
    auto phones = std::make_unique<StandInPhones>(root(), tools_bin(), source_apps, target_apps);
    own_program();
    return phones;
}

} // namespace quindal::test
