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
//        "install": {behaviour, see below},
//        "state": "<file>"}}}                       (where a successful install is remembered)
// Install: reads the bundle identifier from the package's Payload/<Name>.app/Info.plist as the real
// tool does, then prints, unbuffered and with pauses of "pauseMs" (default 20) between pieces,
// 1.1.1's byte stream: "Copying '<P>' to device... " without a line end, "DONE.\n",
// "Installing '<id>'\n", each status as "\rInstall: <Status> (<N>%)" (a line feed only when the
// status name changes), "\rInstall: Complete\n"; with "holdUntil": "<file>" it waits after
// "Installing '<id>'" until that file exists. Instead:
//   "lines": ["Install: ...", ...] - those lines, each with a line feed;
//   "chunks": [{"out": text} | {"err": text} | {"sleepMs": N}, ...] - exactly those pieces.
// Then the behaviour ends the run as usual ("stderr", "exit", "hang", ...); "ignoreTerm": true
// ignores SIGTERM from the start. When the run exits 0 and "installs" is not false, the app is
// written into the phone's "state" file as a real installed app (with a Path), replacing any entry
// of that identifier; later listings show it after "appearAfter" of them (default 0), or never
// with "appearAfter": -1.
// Listing: with "phoneAnswerFile": "<file>" in the list behaviour, the tool reads the phone's own
// answer from that file (binary or XML), parses it with libplist as the real tool parses what the
// phone sends, and prints it whole as XML (--xml or -o xml only); otherwise it prints its "apps".
// --user (the default) leaves out apps whose "ApplicationType" is "System"; the legacy
// syntax also never lists offloaded placeholders (1.1.1 does not ask the phone for them). With
// "-a" only the named attributes of each app are printed. A phone missing from "phones" is not
// connected: a message on standard error and status 1.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <span>
#include <thread>

#include <plist/plist.h>
#include <zip.h>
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

// The phone's answer in the file, parsed and written again as XML.
std::string phone_answer_xml(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) fake::usage_error(TOOL, "cannot read the phone's answer " + path);
    std::string bytes;
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, got);
    std::fclose(file);
    plist_t answer = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &answer);
    if (answer == nullptr) fake::usage_error(TOOL, "the phone's answer is not a property list");
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(answer, &xml, &length);
    plist_free(answer);
    std::string out(xml, length);
    plist_to_xml_free(xml);
    return out;
}

// The bundle identifier of the package's Payload/<Name>.app/Info.plist, or nothing.
std::optional<std::string> package_bundle_id(const std::string& package)
{
    int error = 0;
    zip_t* archive = zip_open(package.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) return std::nullopt;
    std::optional<std::string> found;
    zip_int64_t entries = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < entries && !found; ++i) {
        std::string_view name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (!name.starts_with("Payload/") || !name.ends_with(".app/Info.plist")) continue;
        if (name.substr(8, name.size() - 8 - 11).find('/') != std::string_view::npos) continue;
        zip_stat_t info;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &info) != 0) continue;
        std::string bytes(static_cast<std::size_t>(info.size), '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (file == nullptr) continue;
        zip_int64_t got = zip_fread(file, bytes.data(), bytes.size());
        zip_fclose(file);
        if (got != static_cast<zip_int64_t>(bytes.size())) continue;
        plist_t root = nullptr;
        plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
        if (root == nullptr) continue;
        plist_t id = plist_dict_get_item(root, "CFBundleIdentifier");
        std::uint64_t length = 0;
        // With its length: libplist 2.2's plist_get_string_val asserts on a NUL inside.
        const char* text = id != nullptr ? plist_get_string_ptr(id, &length) : nullptr;
        if (text != nullptr) found = std::string(text, length);
        plist_free(root);
    }
    zip_close(archive);
    return found;
}

void pause_ms(std::int64_t ms)
{
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void run_install_output(const json::Json& behaviour, const std::string& package, const std::string& bundle_id)
{
    if (const json::Json* lines = fake::member(behaviour, "lines")) {
        for (const auto& line : *lines) fake::write_all(1, line.get<std::string>() + "\n");
        return;
    }
    if (const json::Json* chunks = fake::member(behaviour, "chunks")) {
        for (const auto& chunk : *chunks) {
            if (chunk.contains("out")) fake::write_all(1, chunk["out"].get<std::string>());
            if (chunk.contains("err")) fake::write_all(2, chunk["err"].get<std::string>());
            if (chunk.contains("sleepMs")) pause_ms(chunk["sleepMs"].get<std::int64_t>());
        }
        return;
    }
    const json::Json* pause = fake::member(behaviour, "pauseMs");
    const std::int64_t ms = pause ? pause->get<std::int64_t>() : 20;
    fake::write_all(1, "Copying '" + package + "' to device... ");
    pause_ms(ms);
    fake::write_all(1, "DONE.\n");
    fake::write_all(1, "Installing '" + bundle_id + "'\n");
    // A test that must see the installation under way holds it here until it has looked.
    if (const json::Json* until = fake::member(behaviour, "holdUntil"))
        while (!std::filesystem::exists(until->get<std::string>())) pause_ms(20);
    const std::pair<const char*, int> steps[] = {
        {"CreatingStagingDirectory", 5}, {"ExtractingPackage", 15}, {"ExtractingPackage", 15},
        {"InstallingEmbeddedProfile", 20}, {"VerifyingApplication", 40}, {"GeneratingApplicationMap", 90},
    };
    std::string previous;
    for (const auto& [status, percent] : steps) {
        if (!previous.empty() && previous != status) fake::write_all(1, "\n");
        fake::write_all(1, "\rInstall: " + std::string(status) + " (" + std::to_string(percent) + "%)");
        previous = status;
        pause_ms(ms);
    }
    fake::write_all(1, "\n\rInstall: Complete\n");
}

// The phone's remembered installs: {"apps": [...], "hideFor": N}.
json::Json read_state(const json::Json& phone)
{
    const json::Json* path = fake::member(phone, "state");
    if (path == nullptr) return json::Json::object();
    std::error_code missing;
    if (!std::filesystem::exists(path->get<std::string>(), missing)) return json::Json::object();
    FILE* file = std::fopen(path->get<std::string>().c_str(), "rb");
    std::string text;
    char buffer[4096];
    for (std::size_t got; file && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    if (file) std::fclose(file);
    auto parsed = json::parse(text, json::Duplicates::Refuse);
    return parsed ? json::Json(*parsed) : json::Json::object();
}

void write_state(const json::Json& phone, const json::Json& state)
{
    const json::Json* path = fake::member(phone, "state");
    if (path == nullptr) return;
    std::string text = json::dump(state);
    FILE* file = std::fopen(path->get<std::string>().c_str(), "wb");
    if (file == nullptr) fake::usage_error(TOOL, "cannot write the phone's state file");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

// The phone's apps with the remembered installs laid over them, once they are to be seen.
json::Json apps_with_state(const json::Json& phone, json::Json apps)
{
    json::Json state = read_state(phone);
    if (!state.contains("apps")) return apps;
    std::int64_t hide = state.value("hideFor", std::int64_t{0});
    if (hide < 0) return apps;
    if (hide > 0) {
        state["hideFor"] = hide - 1;
        write_state(phone, state);
        return apps;
    }
    if (!apps.is_array()) apps = json::Json::array();
    for (const auto& installed : state["apps"]) {
        json::Json kept = json::Json::array();
        for (const auto& app : apps)
            if (!(app.is_object() && app.value("CFBundleIdentifier", "") == installed["CFBundleIdentifier"])) kept.push_back(app);
        kept.push_back(installed);
        apps = std::move(kept);
    }
    return apps;
}

[[noreturn]] void finish_install(const json::Json& phone, const json::Json& behaviour, const std::string& bundle_id)
{
    const json::Json* exit = fake::member(behaviour, "exit");
    const json::Json* installs = fake::member(behaviour, "installs");
    const bool hangs = fake::member(behaviour, "hang") && behaviour["hang"] == true;
    if ((exit == nullptr || *exit == 0) && !hangs && !(installs && *installs == false)) {
        json::Json state = read_state(phone);
        json::Json apps = state.contains("apps") ? state["apps"] : json::Json::array();
        json::Json kept = json::Json::array();
        for (const auto& app : apps)
            if (app.value("CFBundleIdentifier", "") != bundle_id) kept.push_back(app);
        kept.push_back({{"CFBundleIdentifier", bundle_id},
                        {"CFBundleShortVersionString", "1.0"},
                        {"ApplicationType", "User"},
                        {"Path", "/private/var/containers/Bundle/Application/0000/App.app"}});
        const json::Json* after = fake::member(behaviour, "appearAfter");
        write_state(phone, {{"apps", kept}, {"hideFor", after ? after->get<std::int64_t>() : 0}});
    }
    json::Json ending = behaviour;
    ending.erase("stdout");
    fake::perform(ending, "");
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
        if (const json::Json* answer = fake::member(behaviour, "phoneAnswerFile")) {
            if (!request.xml) fake::usage_error(TOOL, "the phone's answer is printed only as XML here");
            fake::perform(behaviour, phone_answer_xml(answer->get<std::string>()));
        }
        const json::Json* apps = fake::member(behaviour, "apps");
        if (apps == nullptr) apps = fake::member(*phone, "apps");
        fake::perform(behaviour, listing(apps_with_state(*phone, apps ? *apps : json::Json::array()), request, legacy));
    }

    const json::Json* node = fake::member(*phone, "install");
    json::Json behaviour = node ? fake::pick(*node, "ideviceinstaller." + *request.udid + ".install") : empty;
    std::error_code failed;
    if (!std::filesystem::is_regular_file(request.package, failed)) {
        fake::write_all(2, "ERROR: Could not open file '" + request.package + "'\n");
        return 1;
    }
    if (const json::Json* ignore = fake::member(behaviour, "ignoreTerm"); ignore && *ignore == true)
        std::signal(SIGTERM, SIG_IGN);
    auto bundle_id = package_bundle_id(request.package);
    if (!bundle_id) {
        fake::write_all(2, "ERROR: Unable to read Info.plist from package\n");
        return 1;
    }
    run_install_output(behaviour, request.package, *bundle_id);
    finish_install(*phone, behaviour, *bundle_id);
}
