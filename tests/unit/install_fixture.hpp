#pragma once
// The device stand-ins' scenario for one receiving phone, shared by the installation tests that run
// the flow in-process and those that drive it through the headless driver.
#include <filesystem>
#include <string>

#include "common/json.hpp"

namespace quindal::test {

// The phone `udid`: its installer's install behaviour, list behaviour, apps and syntax, with the
// installs it takes remembered in `state`; idevice_id as given and ideviceinfo answering.
inline json::Json install_phone_scenario(const std::string& udid, const std::filesystem::path& state, json::Json install,
                                         json::Json list, json::Json apps, const char* syntax, json::Json idevice_id)
{
    json::Json installer = {{"install", install}, {"apps", apps}, {"state", state.string()}};
    if (!list.empty()) installer["list"] = list;
    return {{"ideviceinstaller", {{"syntax", syntax}, {"phones", {{udid, installer}}}}},
            {"idevice_id", idevice_id},
            {"ideviceinfo", {{"phones", {{udid, {{"properties", {{"DeviceClass", "iPhone"}}}}}}}}}};
}

} // namespace quindal::test
