// Stand-in for ideviceinfo: "-u UDID" with "-x" (the phone's properties as an XML property list)
// and/or "-k KEY" (one property).
//   "ideviceinfo": {"phones": {"<udid>": {"properties": {...}, "xml": "<raw -x output>", ...behaviour}}}
// A phone missing from "phones" is not connected: a message on standard error and status 1.
#include <span>
#include <string>

#include "fakes/support/fake_tool.hpp"

using namespace quindal;

namespace {

// Strings come out bare, without JSON quotes, and an object holding "$date" gives just that text.
// Anything else is dumped as JSON, so the number 111 prints as 111.
std::string plain_text(const json::Json& value)
{
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.contains("$date")) return value["$date"].get<std::string>();
    return json::dump(value);
}

} // namespace

int main(int argc, char** argv)
{
    const json::Json scenario = fake::load_scenario();
    std::span<char*> args(argv + 1, static_cast<std::size_t>(argc - 1));
    fake::log_call(scenario, "ideviceinfo", args);

    std::optional<std::string> udid;
    std::optional<std::string> key;
    bool xml = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // An option counts only once and only with a value after it: a trailing "-u" or a second
        // "-u" falls through to the usage error below.
        if ((arg == "-u" || arg == "--udid") && i + 1 < args.size() && !udid) {
            udid = args[++i];
        } else if ((arg == "-k" || arg == "--key") && i + 1 < args.size() && !key) {
            key = args[++i];
        } else if ((arg == "-x" || arg == "--xml") && !xml) {
            xml = true;
        } else {
            fake::usage_error("ideviceinfo", "unexpected argument \"" + std::string(arg) + "\"");
        }
    }
    if (!udid) fake::usage_error("ideviceinfo", "this stand-in is always asked with -u UDID");

    const json::Json* tool = fake::member(scenario, "ideviceinfo");
    const json::Json* phones = tool ? fake::member(*tool, "phones") : nullptr;
    const json::Json* phone = phones ? fake::member(*phones, *udid) : nullptr;
    // An unlisted phone is answered before any behaviour is picked or performed.
    if (phone == nullptr) {
        fake::write_all(2, "No device found with udid " + *udid + ".\n");
        return 1;
    }
    json::Json behaviour = fake::pick(*phone, "ideviceinfo." + *udid);
    const json::Json* properties = fake::member(behaviour, "properties");
    // Properties in the picked behaviour replace the phone's own as a whole; the two sets are not
    // merged.
    if (properties == nullptr) properties = fake::member(*phone, "properties");
    // Declared at this level because the pointer may refer to it until the output is built.
    const json::Json empty = json::Json::object();
    if (properties == nullptr) properties = &empty;

    std::string output;
    if (key) {
        const json::Json* value = fake::member(*properties, *key);
        // An unknown key leaves the output empty and is not an error here. With "-x" the single
        // value becomes a property list.
        if (value != nullptr) output = xml ? fake::xml_plist(*value) : plain_text(*value) + "\n";
    } else if (xml) {
        // The scenario's raw text stands in for the full listing only; "-k" with "-x" never reads
        // it.
        const json::Json* raw = fake::member(behaviour, "xml");
        if (raw == nullptr) raw = fake::member(*phone, "xml");
        output = raw ? raw->get<std::string>() : fake::xml_plist(*properties);
    } else {
        for (const auto& [name, value] : properties->items()) output += name + ": " + plain_text(value) + "\n";
    }
    fake::perform(behaviour, output);
}
