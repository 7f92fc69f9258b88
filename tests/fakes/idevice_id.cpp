// Stand-in for idevice_id: "-l" lists the scenario's phones, one identifier a line.
//   "idevice_id": {"udids": ["<udid>", ...], ...behaviour}   ("stdout" replaces the list)
#include <span>
#include <string>

#include "fakes/support/fake_tool.hpp"

using namespace quindal;

// The call goes to the log before its arguments are checked, so a call with wrong arguments is
// handed over too.
int main(int argc, char** argv)
{
    const json::Json scenario = fake::load_scenario();
    std::span<char*> args(argv + 1, static_cast<std::size_t>(argc - 1));
    fake::log_call(scenario, "idevice_id", args);

    if (args.size() != 1 || (std::string_view(args[0]) != "-l" && std::string_view(args[0]) != "--list"))
        fake::usage_error("idevice_id", "only \"-l\" is known here");

    const json::Json* node = fake::member(scenario, "idevice_id");
    json::Json behaviour = node ? fake::pick(*node, "idevice_id") : json::Json::object();
    std::string listing;
    const json::Json* udids = fake::member(behaviour, "udids");
    // A list in the picked behaviour wins over the one on the tool's own node. With neither, the
    // listing stays empty.
    if (udids == nullptr && node != nullptr) udids = fake::member(*node, "udids");
    // Each identifier ends its own line, so ["a", "b"] gives "a\nb\n".
    if (udids != nullptr)
        for (const auto& udid : *udids) listing += udid.get<std::string>() + "\n";
    fake::perform(behaviour, listing);
}
