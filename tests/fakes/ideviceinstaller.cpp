// Stand-in for ideviceinstaller, speaking either of the two option syntaxes the program meets:
//
// "current" (the default):
//   -u UDID list [--user|--system|--all] [--xml] [-b BUNDLE]... [-a ATTRIBUTE]...
//   -u UDID install PATH
//   -h | --help, -v | --version
// "legacy" (Debian's 1.1.1), which refuses everything of the current syntax:
//   -u UDID -l [-o list_user|list_system|list_all|xml]...
//   -u UDID -i PATH
//   -h | --help, -v | --version
//   ("-a" means "archive" there; this stand-in refuses it loudly so that no caller sends it.)
//
// Scenario:
//   "ideviceinstaller": {
//     "syntax": "current" | "legacy",
//     "version": "<text printed by -v>",
//     "phones": {"<udid>": {
//        "apps": [ {app dictionary}, ... ],        (scenario JSON, see xml_plist)
//        "list": {behaviour, may hold "apps" or "xml" for that call},
//        "install": {behaviour, may hold "lines": ["Install: ...", ...]}}}}
// Listing: --user (the default) leaves out apps whose "ApplicationType" is "System"; the legacy
// syntax also never lists offloaded placeholders (1.1.1 does not ask the phone for them). With
// "-a" only the named attributes of each app are printed. A phone missing from "phones" is not
// connected: a message on standard error and status 1.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "fakes/support/fake_tool.hpp"

using namespace quindal;

namespace {

constexpr std::string_view TOOL = "ideviceinstaller";

const char* CURRENT_HELP = R"(Usage: ideviceinstaller [OPTIONS] COMMAND

Manage apps on iOS devices.

COMMANDS:
  list              List installed apps
    -b, --bundle-identifier BUNDLEID  Only query given bundle identifier
    -a, --attribute ATTR              Return only the given attribute
    --user                            List user apps only (default)
    --system                          List system apps only
    --all                             List all types of apps
    --xml                             Print output as XML property list
  install PATH      Install app from package file PATH

OPTIONS:
  -u, --udid UDID   Target specific device by UDID
  -h, --help        Print usage information
  -v, --version     Print version information
)";

const char* LEGACY_HELP = R"(Usage: ideviceinstaller OPTIONS

Manage apps on iOS devices.

OPTIONS:
  -u, --udid UDID	Target specific device by UDID.
  -l, --list-apps	List apps, possible options:
       -o list_user	- list user apps only (this is the default)
       -o list_system	- list system apps only
       -o list_all	- list all types of apps
       -o xml		- print full output as xml plist
  -i, --install ARCHIVE	Install app from package file specified by ARCHIVE.
  -a, --archive APPID	Archive app specified by APPID
  -h, --help		prints usage information
  -v, --version		print version information
)";

enum class Kind { Help, Version, List, Install };
enum class Which { User, System, All };

struct Request {
    Kind kind = Kind::Help;
    std::optional<std::string> udid;
    Which which = Which::User;
    bool xml = false;
    std::vector<std::string> bundles;
    std::vector<std::string> attributes;
    std::string package;
};

[[noreturn]] void refuse(std::string_view arg)
{
    fake::usage_error(TOOL, "unexpected argument \"" + std::string(arg) + "\"");
}

Request parse_current(std::span<char*> args)
{
    Request request;
    std::optional<Kind> kind;
    std::optional<Which> which;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        bool more = i + 1 < args.size();
        if ((arg == "-u" || arg == "--udid") && more && !request.udid) {
            request.udid = args[++i];
        } else if ((arg == "-h" || arg == "--help") && !kind) {
            kind = Kind::Help;
        } else if ((arg == "-v" || arg == "--version") && !kind) {
            kind = Kind::Version;
        } else if (arg == "list" && !kind) {
            kind = Kind::List;
        } else if (arg == "install" && more && !kind) {
            kind = Kind::Install;
            request.package = args[++i];
        } else if (kind == Kind::List && (arg == "--user" || arg == "--system" || arg == "--all") && !which) {
            which = arg == "--user" ? Which::User : arg == "--system" ? Which::System : Which::All;
        } else if (kind == Kind::List && arg == "--xml" && !request.xml) {
            request.xml = true;
        } else if (kind == Kind::List && (arg == "-b" || arg == "--bundle-identifier") && more) {
            request.bundles.push_back(args[++i]);
        } else if (kind == Kind::List && (arg == "-a" || arg == "--attribute") && more) {
            request.attributes.push_back(args[++i]);
        } else {
            refuse(arg);
        }
    }
    if (!kind) fake::usage_error(TOOL, "no command given");
    request.kind = *kind;
    request.which = which.value_or(Which::User);
    return request;
}

Request parse_legacy(std::span<char*> args)
{
    Request request;
    std::optional<Kind> kind;
    std::optional<Which> which;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        bool more = i + 1 < args.size();
        if ((arg == "-u" || arg == "--udid") && more && !request.udid) {
            request.udid = args[++i];
        } else if ((arg == "-h" || arg == "--help") && !kind) {
            kind = Kind::Help;
        } else if ((arg == "-v" || arg == "--version") && !kind) {
            kind = Kind::Version;
        } else if ((arg == "-l" || arg == "--list-apps") && !kind) {
            kind = Kind::List;
        } else if ((arg == "-i" || arg == "--install") && more && !kind) {
            kind = Kind::Install;
            request.package = args[++i];
        } else if ((arg == "-o" || arg == "--options") && more) {
            std::string_view option = args[++i];
            if (option == "xml" && !request.xml)
                request.xml = true;
            else if (option == "list_user" && !which)
                which = Which::User;
            else if (option == "list_system" && !which)
                which = Which::System;
            else if (option == "list_all" && !which)
                which = Which::All;
            else
                refuse(option);
        } else if (arg == "-a" || arg == "--archive") {
            fake::usage_error(TOOL, "\"-a\" means \"archive\" in this version; nothing may be archived here");
        } else {
            refuse(arg);
        }
    }
    if (!kind) fake::usage_error(TOOL, "no command given");
    request.kind = *kind;
    request.which = which.value_or(Which::User);
    return request;
}

bool is_placeholder(const json::Json& app)
{
    const json::Json* flag = fake::member(app, "IsPlaceholder");
    if (flag && *flag == true) return true;
    const json::Json* type = fake::member(app, "ApplicationType");
    if (type == nullptr || !type->is_string()) return false;
    std::string text = type->get<std::string>();
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text == "placeholder";
}

bool wanted(const json::Json& app, const Request& request, bool legacy)
{
    if (legacy && is_placeholder(app)) return false;
    const json::Json* type = fake::member(app, "ApplicationType");
    bool system = type && *type == "System";
    if (request.which == Which::User && system) return false;
    if (request.which == Which::System && !system) return false;
    if (!request.bundles.empty()) {
        const json::Json* id = fake::member(app, "CFBundleIdentifier");
        if (id == nullptr || !id->is_string()) return false;
        if (std::find(request.bundles.begin(), request.bundles.end(), id->get<std::string>()) == request.bundles.end())
            return false;
    }
    return true;
}

std::string text_field(const json::Json& app, std::string_view key)
{
    const json::Json* value = fake::member(app, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string listing(const json::Json& apps, const Request& request, bool legacy)
{
    json::Json chosen = json::Json::array();
    if (apps.is_array()) {
        for (const auto& app : apps) {
            if (!app.is_object() || !wanted(app, request, legacy)) continue;
            if (request.attributes.empty()) {
                chosen.push_back(app);
                continue;
            }
            json::Json trimmed = json::Json::object();
            for (const auto& attribute : request.attributes)
                if (app.contains(attribute)) trimmed[attribute] = app[attribute];
            chosen.push_back(std::move(trimmed));
        }
    }
    if (request.xml) return fake::xml_plist(chosen);
    std::string out = "CFBundleIdentifier, CFBundleShortVersionString, CFBundleDisplayName\n";
    for (const auto& app : chosen)
        out += text_field(app, "CFBundleIdentifier") + ", \"" + text_field(app, "CFBundleShortVersionString") +
               "\", \"" + text_field(app, "CFBundleDisplayName") + "\"\n";
    return out;
}

std::string install_lines(const json::Json& behaviour, const std::string& package)
{
    if (const json::Json* lines = fake::member(behaviour, "lines")) {
        std::string out;
        for (const auto& line : *lines) out += line.get<std::string>() + "\n";
        return out;
    }
    std::string name = std::filesystem::path(package).filename().string();
    return "Copying '" + package + "' to device... DONE.\n"
           "Installing '" + name + "'\n"
           "Install: CreatingStagingDirectory (5%)\n"
           "Install: InstallingEmbeddedProfile (20%)\n"
           "Install: VerifyingApplication (40%)\n"
           "Install: GeneratingApplicationMap (90%)\n"
           "Install: Complete\n";
}

} // namespace

int main(int argc, char** argv)
{
    const json::Json scenario = fake::load_scenario();
    std::span<char*> args(argv + 1, static_cast<std::size_t>(argc - 1));
    fake::log_call(scenario, TOOL, args);

    const json::Json* tool = fake::member(scenario, "ideviceinstaller");
    const json::Json empty = json::Json::object();
    if (tool == nullptr) tool = &empty;
    const json::Json* syntax = fake::member(*tool, "syntax");
    const bool legacy = syntax && *syntax == "legacy";
    if (syntax && !legacy && *syntax != "current") fake::usage_error(TOOL, "the scenario names an unknown syntax");

    Request request = legacy ? parse_legacy(args) : parse_current(args);
    if (request.kind == Kind::Help) {
        fake::write_all(1, legacy ? LEGACY_HELP : CURRENT_HELP);
        return 0;
    }
    if (request.kind == Kind::Version) {
        const json::Json* version = fake::member(*tool, "version");
        fake::write_all(1, (version ? version->get<std::string>()
                                    : std::string(legacy ? "ideviceinstaller 1.1.1" : "ideviceinstaller 1.2.0")) +
                               "\n");
        return 0;
    }
    if (!request.udid) fake::usage_error(TOOL, "this stand-in is always asked with -u UDID");

    const json::Json* phones = fake::member(*tool, "phones");
    const json::Json* phone = phones ? fake::member(*phones, *request.udid) : nullptr;
    if (phone == nullptr) {
        fake::write_all(2, "No device found with udid " + *request.udid + ".\n");
        return 1;
    }

    if (request.kind == Kind::List) {
        const json::Json* node = fake::member(*phone, "list");
        json::Json behaviour = node ? fake::pick(*node, "ideviceinstaller." + *request.udid + ".list") : empty;
        if (const json::Json* raw = fake::member(behaviour, "xml"); raw && request.xml)
            fake::perform(behaviour, raw->get<std::string>());
        const json::Json* apps = fake::member(behaviour, "apps");
        if (apps == nullptr) apps = fake::member(*phone, "apps");
        fake::perform(behaviour, listing(apps ? *apps : json::Json::array(), request, legacy));
    }

    const json::Json* node = fake::member(*phone, "install");
    json::Json behaviour = node ? fake::pick(*node, "ideviceinstaller." + *request.udid + ".install") : empty;
    std::error_code failed;
    if (!std::filesystem::is_regular_file(request.package, failed)) {
        fake::write_all(2, "ERROR: Could not open file '" + request.package + "'\n");
        return 1;
    }
    fake::perform(behaviour, install_lines(behaviour, request.package));
}
