#pragma once
// A temporary home whose tools folder holds the stand-in libimobiledevice (one of its variants)
// and a link to the real libplist, with the stand-in's scenario and call log in the home.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/temp_home.hpp"

namespace quindal::test {

class DeviceLibHome : public TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        ::setenv("TEZMAR_FAKE_IMOBILEDEVICE", (root() / "phones.json").c_str(), 1);
        ::setenv("TEZMAR_FAKE_IMOBILEDEVICE_LOG", log_path().c_str(), 1);
        write_text(root() / "phones.json", "{}");
    }
    void TearDown() override
    {
        ::unsetenv("TEZMAR_FAKE_IMOBILEDEVICE");
        ::unsetenv("TEZMAR_FAKE_IMOBILEDEVICE_LOG");
        TempHome::TearDown();
    }

    // variant: "full", "legacy_events" (only the older event API) or "no_icon_free".
    void install_fake_library(const std::string& variant = "full")
    {
        link_fake("libimobiledevice/" + variant + "/libimobiledevice-1.0.so", tools_bin() / "libimobiledevice-1.0.so");
        std::filesystem::create_symlink("/usr/lib/x86_64-linux-gnu/libplist-2.0.so.3", tools_bin() / "libplist-2.0.so");
    }

    void set_scenario(const json::Json& scenario) { write_text(root() / "phones.json", json::dump(scenario)); }

    std::filesystem::path log_path() const { return root() / "library.log"; }

    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_text(log_path()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

inline constexpr const char* phone_udid = "00008030-001A2B3C4D5E6F70";
inline constexpr const char* phone_udid40 = "0123456789abcdef0123456789ABCDEF01234567";

} // namespace quindal::test
