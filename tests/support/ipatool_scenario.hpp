#pragma once
// Drives the stand-in App Store tool (tests/fakes/ipatool.cpp) from a test: puts it into the
// tools folder, writes its scenario file, points the environment at it, and reads back the
// argument lists it was started with.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quindal::test {

class IpatoolScenario {
public:
    // `folder` holds the scenario and the log; the stand-in is linked as `tools_bin`/ipatool.
    IpatoolScenario(const std::filesystem::path& folder, const std::filesystem::path& tools_bin);
    ~IpatoolScenario();
    IpatoolScenario(const IpatoolScenario&) = delete;
    IpatoolScenario& operator=(const IpatoolScenario&) = delete;

    // The reply to one command ("auth info", "auth revoke", "get-version-metadata",
    // "list-versions", "download"); see the stand-in for the reply's form.
    IpatoolScenario& answer(std::string_view command, json::Json reply);
    // A top-level scenario entry: "dialect", "prepare", "login", "state" (see the stand-in).
    IpatoolScenario& set(std::string_view key, json::Json value);
    // The argument lists of every start so far, in order.
    std::vector<std::vector<std::string>> calls() const;

private:
    void save() const;

    std::filesystem::path m_file;
    std::filesystem::path m_log;
    json::Json m_commands = json::Json::object();
    json::Json m_top = json::Json::object();
};

// One JSON line with the tool's error text, as it prints a failure with "--format json".
json::Json error_line(std::string_view text);
// The "auth info" answer of a signed-in account.
json::Json account_line(std::string_view email, std::string_view dsid, std::string_view store_front);

inline constexpr std::string_view keyring_not_found =
    "failed to get account: failed to get item: The specified item could not be found in the keyring";

} // namespace quindal::test
