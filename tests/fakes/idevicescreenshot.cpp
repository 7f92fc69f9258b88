// Stand-in for idevicescreenshot: "-u UDID FILE" copies the phone's picture to FILE.
//   "idevicescreenshot": {"phones": {"<udid>": {"file": "<picture to copy>", ...behaviour}}}
// The copy is written before the behaviour runs, so a run can leave a file and still fail. A phone
// missing from "phones" is not connected: a message on standard error and status 1.
#include <filesystem>
#include <span>
#include <string>

#include "fakes/support/fake_tool.hpp"

using namespace quindal;

int main(int argc, char** argv)
{
    const json::Json scenario = fake::load_scenario();
    std::span<char*> args(argv + 1, static_cast<std::size_t>(argc - 1));
    fake::log_call(scenario, "idevicescreenshot", args);

    std::optional<std::string> udid;
    std::optional<std::string> file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if ((arg == "-u" || arg == "--udid") && i + 1 < args.size() && !udid)
            udid = args[++i];
        else if (!arg.starts_with("-") && !file)
            file = arg;
        else
            fake::usage_error("idevicescreenshot", "unexpected argument \"" + std::string(arg) + "\"");
    }
    if (!udid || !file) fake::usage_error("idevicescreenshot", "this stand-in is always asked with -u UDID FILE");

    const json::Json* tool = fake::member(scenario, "idevicescreenshot");
    const json::Json* phones = tool ? fake::member(*tool, "phones") : nullptr;
    const json::Json* phone = phones ? fake::member(*phones, *udid) : nullptr;
    if (phone == nullptr) {
        fake::write_all(2, "No device found with udid " + *udid + ".\n");
        return 1;
    }
    json::Json behaviour = fake::pick(*phone, "idevicescreenshot." + *udid);
    const json::Json* source = fake::member(behaviour, "file");
    if (source == nullptr) source = fake::member(*phone, "file");
    if (source != nullptr) {
        std::error_code failed;
        std::filesystem::copy_file(source->get<std::string>(), *file,
                                   std::filesystem::copy_options::overwrite_existing, failed);
        if (failed) {
            fake::write_all(2, "Could not write " + *file + ": " + failed.message() + "\n");
            return 1;
        }
    }
    fake::perform(behaviour, source ? "Screenshot saved to " + *file + "\n" : "");
}
