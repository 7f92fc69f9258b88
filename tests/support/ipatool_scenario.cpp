/*
 * Scripts the fake tool's replies: each change goes into memory and the whole scenario file is
 * then rewritten, so a tool started next sees it. The constructor makes the folder, links the
 * tool, writes a first file and only then puts its path in an environment variable. That variable
 * belongs to the whole process, so two scenarios must not be alive at once.
 */
#include "support/ipatool_scenario.hpp"

#include <cstdlib>
#include <fstream>

#include "support/temp_home.hpp"

namespace quindal::test {

IpatoolScenario::IpatoolScenario(const std::filesystem::path& folder, const std::filesystem::path& tools_bin)
    : m_file(folder / "ipatool-scenario.json"), m_log(folder / "ipatool-calls.jsonl")
{
    std::filesystem::create_directories(folder);
    link_fake("ipatool", tools_bin / "ipatool");
    save();
    ::setenv("TEZMAR_IPATOOL_SCENARIO", m_file.c_str(), 1);
}

IpatoolScenario::~IpatoolScenario()
{
    ::unsetenv("TEZMAR_IPATOOL_SCENARIO");
}

IpatoolScenario& IpatoolScenario::answer(std::string_view command, json::Json reply)
{
    m_commands[std::string(command)] = std::move(reply);
    save();
    return *this;
}

IpatoolScenario& IpatoolScenario::set(std::string_view key, json::Json value)
{
    m_top[std::string(key)] = std::move(value);
    save();
    return *this;
}

std::vector<std::vector<std::string>> IpatoolScenario::calls() const
{
    std::vector<std::vector<std::string>> out;
    // While no log exists the stream stays closed, the loop reads nothing and the result is empty.
    std::ifstream in(m_log);
    for (std::string line; std::getline(in, line);)
        out.push_back(json::Json::parse(line).at("args").get<std::vector<std::string>>());
    return out;
}

void IpatoolScenario::save() const
{
    json::Json scenario = m_top;
    // Set after the copy of m_top, so these two keys win over top-level entries of the same name.
    scenario["log"] = m_log.string();
    scenario["commands"] = m_commands;
    // Written whole and renamed, so a stand-in started meanwhile never reads half a file.
    write_text(m_file.string() + ".new", json::dump(scenario));
    std::filesystem::rename(m_file.string() + ".new", m_file);
}

json::Json error_line(std::string_view text)
{
    return {{"error", std::string(text)}, {"success", false}};
}

json::Json account_line(std::string_view email, std::string_view dsid, std::string_view store_front)
{
    return {{"email", std::string(email)},
            {"directoryServicesIdentifier", std::string(dsid)},
            {"storeFront", std::string(store_front)},
            {"success", true}};
}

} // namespace quindal::test
