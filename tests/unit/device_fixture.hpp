#pragma once
// A TempHome whose tools folder holds the stand-in device tools, driven by a scenario file.
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "support/temp_home.hpp"

namespace quindal::test {

class DeviceFakes : public TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        ::setenv("TEZMAR_FAKE_SCENARIO", scenario_path().c_str(), 1);
        scenario(json::Json::object());
    }
    void TearDown() override
    {
        ::unsetenv("TEZMAR_FAKE_SCENARIO");
        TempHome::TearDown();
    }

    std::filesystem::path scenario_path() const { return root() / "scenario.json"; }
    std::filesystem::path log_path() const { return root() / "calls.jsonl"; }

    // Replaces the scenario; the call log is kept.
    void scenario(json::Json value)
    {
        value["log"] = log_path().string();
        write_text(scenario_path(), json::dump(value));
    }

    void tools(std::initializer_list<std::string_view> names)
    {
        for (auto name : names) link_fake(name, tools_bin() / std::string(name));
    }

    // Every logged call, in order: {"tool": ..., "args": [...]}.
    std::vector<json::Json> calls() const
    {
        std::vector<json::Json> out;
        std::string text = read_text(log_path());
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            auto line = json::parse(std::string_view(text).substr(start, end - start), json::Duplicates::Refuse);
            if (line) out.push_back(*line);
            start = end + 1;
        }
        return out;
    }
};

} // namespace quindal::test
