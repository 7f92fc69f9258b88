// A whole transfer through the real window: quindal-e2e (the application with the driver script,
// tests/e2e/driver.js, in its page) over the real back end, with stand-ins for the phones, the App
// Store tool and the remote services. The driver stops at each step ("checkpoint <name>"); the
// test takes the step's screenshot, types what the step needs with xdotool, and lets it go on.
// Afterwards the test reads what the run left: the journal, the library, the stand-ins' logs.
//
// TEZMAR_E2E_STEPS (a comma-separated list), when set, limits the walk to those steps while a
// developer works on one of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "fakes/support/fake_tool.hpp"
#include "platform/process.hpp"
#include "support/catalog_service.hpp"
#include "support/https_server.hpp"
#include "support/lookup_service.hpp"
#include "support/temp_home.hpp"
// Last: Xlib defines macros (None, Status) the other headers use as names.
#include "support/desktop.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

const fs::path e2e_dir = TEZMAR_E2E_DIR;
const fs::path build_dir = TEZMAR_BUILD_DIR;

const std::string SOURCE = "00008110-000A11111111111E";
const std::string TARGET = "00008140-000B22222222222E";
const std::string EMAIL = "anna@example.com";
const std::string PASSWORD = "correct horse";
const std::string CODE = "246810";

struct App {
    const char* bundle;
    const char* name;
    const char* store_id;
    const char* version;
    const char* external;
};
const App A{"com.example.notesplus", "Заметки Плюс", "1000000001", "2.3", "800000001"};
const App B{"com.example.weatherpro", "Погода Про", "1000000002", "5.1", "800000010"};
const App C{"com.example.bank", "Банк", "1000000003", "4.0", "800000020"};

// A 1×1 PNG, for the icons and the screenshots the phones give.
const char* small_png_base64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

std::vector<std::string> lines_of(const fs::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The page's console goes to standard output too: its end tells where a silent walk stood.
std::string last_lines(const std::string& text, std::size_t count)
{
    std::size_t at = text.size();
    for (std::size_t seen = 0; at > 0 && seen <= count;)
        if (text[--at] == '\n') ++seen;
    return text.substr(at);
}

// What the phones say of an app bought by Anna: the installation proxy's dictionary.
Json app_entry(const App& app, const char* type)
{
    Json metadata = {{"itemId", std::stoull(app.store_id)},
                     {"bundleShortVersionString", app.version},
                     {"softwareVersionExternalIdentifier", std::stoull(app.external)},
                     {"DSPersonID", 111},
                     {"apple-id", EMAIL},
                     {"s", 143469}};
    Json entry = {{"CFBundleIdentifier", app.bundle},
                  {"CFBundleDisplayName", app.name},
                  {"CFBundleShortVersionString", app.version},
                  {"ApplicationType", type},
                  {"iTunesMetadata", {{"$plistData", metadata}}}};
    if (std::string(type) == "User") entry["Path"] = std::string("/private/var/containers/Bundle/Application/") + app.bundle;
    if (std::string(type) == "PlaceHolder") entry["IsDemotedApp"] = true;
    return entry;
}

class EndToEnd : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        ASSERT_TRUE(desktop.open()) << "no X display: run under xvfb-run";
        ::setenv("LANGUAGE", "ru", 1);
        if (const char* steps = std::getenv("TEZMAR_E2E_STEPS")) {
            std::stringstream list(steps);
            for (std::string step; std::getline(list, step, ',');)
                if (!step.empty()) walked.insert(step);
        }
        listen_as_device_service();
        write_phones();
        write_ipatool();
        start_services();
    }

    bool walks(const std::string& step) const { return walked.empty() || walked.contains(step); }

    void TearDown() override
    {
        if (device_service >= 0) ::close(device_service);
        TempHome::TearDown();
    }

    // The phones' connection service is there (the program looks for it before it lists phones);
    // the stand-in tools answer for the phones themselves.
    void listen_as_device_service()
    {
        const std::string path = (root() / "usbmuxd.sock").string();
        device_service = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(device_service, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(device_service, 16), 0);
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + path).c_str(), 1);
    }

    void write_phones()
    {
        const fs::path png_file = root() / "icon.png";
        test::write_text(png_file, *base64_decode(small_png_base64));
        // The device tools: the two phones, their properties and the installer.
        Json device_properties = {
            {SOURCE,
             {{"properties",
               {{"DeviceName", "iPhone Анны"}, {"ProductType", "iPhone14,5"}, {"ProductVersion", "17.5"},
                {"DeviceClass", "iPhone"}, {"UniqueDeviceID", SOURCE}}}}},
            {TARGET,
             {{"properties",
               {{"DeviceName", "Новый"}, {"ProductType", "iPhone17,3"}, {"ProductVersion", "18.1"},
                {"DeviceClass", "iPhone"}, {"UniqueDeviceID", TARGET}}}}}};
        // The installer's percent lines over about two seconds. The first installation waits for
        // the test to have seen it beside the next download's progress: on a busy machine the
        // installation could otherwise be over before that download shows a percent.
        Json install = {{"pauseMs", 150}};
        if (walks("installing")) install["holdUntil"] = (home() / "e2e-install-go").string();
        Json target_apps = {app_entry(A, "PlaceHolder"), app_entry(B, "PlaceHolder"), app_entry(C, "User")};
        Json source_apps = {app_entry(A, "User"), app_entry(B, "User"), app_entry(C, "User")};
        Json tools = {
            {"log", (root() / "tools.log").string()},
            {"idevice_id", {{"udids", {SOURCE, TARGET}}}},
            {"ideviceinfo", {{"phones", device_properties}}},
            {"idevicescreenshot", {{"phones", {{SOURCE, {{"file", png_file.string()}}}, {TARGET, {{"file", png_file.string()}}}}}}},
            {"ideviceinstaller",
             {{"phones",
               {{SOURCE, {{"apps", source_apps}, {"install", {{"exit", 99}, {"stderr", "never to the source\n"}}}}},
                {TARGET, {{"apps", target_apps}, {"install", install}, {"state", (root() / "target.json").string()}}}}}}}};
        test::write_text(root() / "tools.json", json::dump(tools));
        ::setenv("TEZMAR_FAKE_SCENARIO", (root() / "tools.json").c_str(), 1);

        // The device library: the same apps through the installation proxy, and icons.
        Json icons = Json::object();
        for (const App* app : {&A, &B, &C}) icons[app->bundle] = {{"file", png_file.string()}};
        auto xml = [](const Json& apps) { return fake::xml_plist(apps); };
        Json library = {{"phones",
                         {{SOURCE, {{"apps", xml(source_apps)}, {"icons", icons}}},
                          {TARGET, {{"apps", xml(target_apps)}, {"icons", icons}}}}},
                        {"subscribe", {{"events", Json::array()}}}};
        test::write_text(root() / "library.json", json::dump(library));
        ::setenv("TEZMAR_FAKE_IMOBILEDEVICE", (root() / "library.json").c_str(), 1);
        ::setenv("TEZMAR_FAKE_IMOBILEDEVICE_LOG", (root() / "library.log").c_str(), 1);
    }

    void write_ipatool()
    {
        auto package = [](const App& app) {
            return Json{{"appName", app.name}, {"bundleId", app.bundle}, {"version", app.version},
                        {"itemId", std::stoull(app.store_id)}, {"externalVersionId", std::stoull(app.external)}};
        };
        Json progress = Json{{"pieces", 10}, {"pieceDelayMs", 300}};
        Json pinned = progress, latest_b = progress;
        pinned["package"] = package(A);
        latest_b["package"] = package(B);
        // B's download stops at its first tenth until the test has seen it beside A's installation:
        // on a busy machine its three seconds could otherwise pass before the page showed them.
        if (walks("installing")) {
            latest_b["hangAfter"] = 1;
            latest_b["holdUntil"] = (home() / "e2e-download-go").string();
        }
        Json scenario = {
            {"log", (root() / "ipatool.log").string()},
            {"state", (root() / "ipatool-account.json").string()},
            {"prepare",
             {{"lines", {Json{{"done", 9000000}, {"total", 30000000}}, Json{{"done", 18000000}, {"total", 30000000}}, Json{{"ready", true}}}},
              {"holdUntil", (home() / "e2e-prepare-go").string()}}},
            {"login",
             {{"email", EMAIL}, {"password", PASSWORD}, {"codes", {CODE}}, {"dsid", "111"}, {"name", "Анна"},
              {"storeFront", "143469-16,29"}}},
            {"commands",
             {{"download",
               {{"byApp",
                 {{A.store_id,
                   {{"stdout", {Json{{"error", "the requested version is no longer available"}, {"success", false}}}},
                    {"exit", 1}}},
                  {std::string(A.store_id) + "@" + A.external, pinned},
                  {B.store_id, latest_b}}}}}}}};
        test::write_text(root() / "ipatool.json", json::dump(scenario));
        ::setenv("TEZMAR_IPATOOL_SCENARIO", (root() / "ipatool.json").c_str(), 1);
    }

    void start_services()
    {
        catalog.start();
        ::setenv("TEZMAR_SERVICE_URL", catalog.base_address().c_str(), 1);
        ::setenv("TEZMAR_SERVICE_CA", catalog.ca_file().c_str(), 1);
        test::LookupScenario offered;
        offered.offered["ru"] = {C.store_id};
        lookup = std::make_unique<test::LookupService>(offered);
        lookup->start();
        ::setenv("TEZMAR_STORE_URL", lookup->base_url().c_str(), 1);
        ::setenv("TEZMAR_STORE_CA", lookup->ca_file().c_str(), 1);
        update.routes().Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(update_lock);
            update_requests.push_back(request.target);
            response.status = 204;
        });
        update.start();
        ::setenv("TEZMAR_UPDATE_URL", update.url("/update/{{target}}/{{arch}}/{{current_version}}").c_str(), 1);
        ::setenv("TEZMAR_UPDATE_CA", update.ca_file().c_str(), 1);
    }

    // Types into the window as a person would: the window takes the keyboard first (no window
    // manager under Xvfb to hand it over).
    void type(const std::string& text)
    {
        platform::ProcessSpec search;
        search.program = "/usr/bin/xdotool";
        search.args = {"search", "--name", "^Tezmar$"};
        auto found = platform::run_process(search);
        ASSERT_TRUE(found && found->exit_code == 0) << "xdotool found no window";
        std::string window = found->out.substr(0, found->out.find('\n'));
        for (std::vector<std::string> args : {std::vector<std::string>{"windowfocus", "--sync", window},
                                              std::vector<std::string>{"type", "--delay", "30", text}}) {
            platform::ProcessSpec spec;
            spec.program = "/usr/bin/xdotool";
            spec.args = args;
            auto result = platform::run_process(spec);
            ASSERT_TRUE(result && result->exit_code == 0) << "xdotool " << args.front();
        }
    }

    std::string logs()
    {
        std::string out;
        for (const char* name : {"tools.log", "library.log", "ipatool.log"})
            out += std::string("--- ") + name + "\n" + (fs::exists(root() / name) ? test::read_text(root() / name) : "") + "\n";
        out += "--- services\n";
        for (const auto& request : catalog.requests()) out += "catalog " + request.method + " " + request.target + "\n";
        for (const auto& query : lookup->queries()) out += "lookup " + query.target + "\n";
        std::lock_guard lock(update_lock);
        for (const auto& target : update_requests) out += "update " + target + "\n";
        return out;
    }

    // The stand-in programs of this run still running: those started with this test's home (other
    // tests run the same stand-ins at the same time).
    std::vector<std::string> stand_ins_left() const
    {
        std::vector<std::string> left;
        const fs::path fakes = fs::path(TEZMAR_FAKES_DIR);
        const std::string ours = "HOME=" + home().string();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code error;
            fs::path exe = fs::read_symlink(entry.path() / "exe", error);
            if (error || exe.parent_path() != fakes) continue;
            std::ifstream in(entry.path() / "environ", std::ios::binary);
            std::string variable;
            bool mine = false;
            while (std::getline(in, variable, '\0'))
                if (variable == ours) mine = true;
            if (mine) left.push_back(exe.filename().string() + " " + entry.path().filename().string());
        }
        return left;
    }

    test::Desktop desktop;
    int device_service = -1;
    std::set<std::string> walked;
    test::CatalogService catalog;
    std::unique_ptr<test::LookupService> lookup;
    test::HttpsServer update;
    std::mutex update_lock;
    std::vector<std::string> update_requests;
};

TEST_F(EndToEnd, a_whole_transfer_through_the_window)
{
    // What each step has the person type once its screenshot is taken.
    const std::map<std::string, std::string> typed = {
        {"sign-in-email", EMAIL}, {"sign-in-password", PASSWORD}, {"sign-in-code", CODE}};
    std::vector<std::string> reached;
    {
        // The limits are for a hang only. The whole walk takes under a minute on a quiet machine
        // and up to five and a half under `stress -c 16` beside parallel builds; the run's limit
        // stays below the ctest TIMEOUT so that a hang is reported here, with the stacks.
        test::Running app(e2e_dir / "quindal-e2e", {}, 780s);
        // Whichever way the walk ends, the run is not waited for past it.
        const std::unique_ptr<test::Running, void (*)(test::Running*)> given_up(&app, [](test::Running* run) { run->stop(); });
        bool finished = false;
        while (!finished) {
            auto line = app.next_line("", 120s);
            if (!line) {
                test::screenshot("e2e-failure.png");
                FAIL() << "the program ended or stopped talking after " << (reached.empty() ? "start" : reached.back())
                       << "\n" << app.inspect("e2e-failure-stacks.txt") << "\nstandard output's end:\n"
                       << last_lines(app.out(), 40) << "\n" << logs();
            }
            if (line->starts_with("probe ")) {
                auto report = json::parse(line->substr(6), json::Duplicates::Refuse);
                ASSERT_TRUE(report) << *line;
                if (report->contains("failed")) {
                    test::screenshot("e2e-failure.png");
                    auto window = desktop.find("Tezmar");
                    if (window) desktop.close(*window);
                    if (!app.wait_for_exit(60s)) ADD_FAILURE() << "no exit after the failed step\n" << app.inspect("e2e-exit-stacks.txt");
                    FAIL() << "step " << report->value("failed", "") << ": " << report->value("error", "")
                           << "\npage text:\n" << report->value("text", "") << "\n" << logs();
                }
                continue;
            }
            if (!line->starts_with("checkpoint ")) continue;
            const std::string name = line->substr(11);
            if (name == "end") {
                finished = true;
            } else {
                reached.push_back(name);
                char number[8];
                std::snprintf(number, sizeof number, "%02zu", reached.size());
                test::screenshot("e2e-" + std::string(number) + "-" + name + ".png");
                if (auto text = typed.find(name); text != typed.end()) type(text->second);
                // The preparation waits for this file, so that the password is always held first.
                if (name == "prepare-wait") test::write_text(home() / "e2e-prepare-go", "");
                if (name == "installing") {
                    test::write_text(home() / "e2e-install-go", "");
                    test::write_text(home() / "e2e-download-go", "");
                }
            }
            test::write_text(home() / "e2e-ack" / name, "");
        }
        auto window = desktop.find("Tezmar");
        ASSERT_TRUE(window) << "no window at the end\n" << app.inspect("e2e-exit-stacks.txt");
        desktop.close(*window);
        auto status = app.wait_for_exit(60s);
        EXPECT_EQ(status, 0) << (status ? "" : "no exit within 60 s of the close\n") << app.inspect("e2e-exit-stacks.txt");
    }
    SCOPED_TRACE(logs());
    std::vector<std::string> expected;
    for (const char* step : {"phones", "sign-in-email", "sign-in-password", "prepare-wait", "sign-in-code", "signed-in",
                             "keep-downloads", "downloading", "installing", "done", "journal-list", "journal-detail",
                             "library", "library-dark"})
        if (walks(step)) expected.push_back(step);
    EXPECT_EQ(reached, expected);

    // The stand-ins' logs: nothing was ever installed to the source phone.
    for (const auto& line : lines_of(root() / "tools.log")) {
        auto call = Json::parse(line);
        if (call["tool"] == "ideviceinstaller") {
            auto args = call["args"].get<std::vector<std::string>>();
            EXPECT_FALSE(std::find(args.begin(), args.end(), "install") != args.end() &&
                         std::find(args.begin(), args.end(), SOURCE) != args.end())
                << line;
        }
    }
    if (walks("signed-in")) {
        auto account = Json::parse(test::read_text(root() / "ipatool-account.json"));
        EXPECT_EQ(account["email"], EMAIL);
    }
    if (walks("done")) {
        const fs::path data = home() / ".local/share/app.quindal.desktop";
        auto runs = lines_of(data / "History" / "runs.jsonl");
        ASSERT_EQ(runs.size(), 1u);
        auto run = Json::parse(runs[0]);
        SCOPED_TRACE(runs[0]);
        EXPECT_EQ(run.value("outcome", ""), "ok");
        EXPECT_EQ(run["device"].value("model", ""), "iPhone17,3");
        std::map<std::string, Json> items;
        for (const auto& item : run["items"]) items[item.value("bundleId", "")] = item;
        ASSERT_TRUE(items.contains(A.bundle) && items.contains(B.bundle));
        EXPECT_EQ(items[A.bundle].value("status", ""), "installed");
        EXPECT_EQ(items[B.bundle].value("status", ""), "installed");
        EXPECT_EQ(items[A.bundle].value("versionFrom", ""), "phone");
        EXPECT_EQ(items[B.bundle].value("versionFrom", ""), "latest");
        EXPECT_TRUE(items[A.bundle].contains("latestCode"));
        // A's latest download failed, then the version of the phone was fetched.
        std::vector<std::pair<std::string, bool>> a_downloads;
        for (const auto& step : items[A.bundle].value("steps", Json::array()))
            if (step.value("step", "").starts_with("download"))
                a_downloads.emplace_back(step.value("step", ""), step.value("ok", false));
        EXPECT_EQ(a_downloads, (std::vector<std::pair<std::string, bool>>{{"download", false}, {"download_pinned", true}}));
        EXPECT_TRUE(fs::is_empty(data / "History" / "live"));

        // The library keeps both apps as installed under Anna, A with the phone's version.
        auto library = Json::parse(test::read_text(data / "Library" / "library.json"));
        std::map<std::string, Json> kept;
        auto collect = [&](auto&& self, const Json& node) -> void {
            if (node.is_object() && node.contains("bundleId") && node.contains("source")) kept[node.value("bundleId", "")] = node;
            if (node.is_object() || node.is_array())
                for (const auto& child : node) self(self, child);
        };
        collect(collect, library);
        for (const App* app : {&A, &B}) {
            ASSERT_TRUE(kept.contains(app->bundle)) << app->bundle;
            EXPECT_EQ(kept[app->bundle].value("source", ""), "installed");
            EXPECT_EQ(kept[app->bundle]["accounts"], Json::array({EMAIL}));
        }
        EXPECT_NE(json::dump(kept[A.bundle]["versions"]).find(A.external), std::string::npos);

        // Service mode: the verified packages stay, and no personal session is open.
        platform::ProcessSpec invoke;
        invoke.program = build_dir / "tezmar-invoke";
        invoke.args = {"list_install_packages"};
        auto listed = platform::run_process(invoke);
        ASSERT_TRUE(listed && listed->exit_code == 0) << (listed ? listed->out + listed->err : "");
        EXPECT_NE(listed->out.find(A.bundle), std::string::npos) << listed->out;
        EXPECT_NE(listed->out.find(B.bundle), std::string::npos) << listed->out;
        EXPECT_FALSE(fs::exists(data / "personal-session.pending"));

        // Three downloads: A's latest, A's pinned, B's.
        std::vector<std::string> downloads;
        for (const auto& line : lines_of(root() / "ipatool.log")) {
            auto args = Json::parse(line)["args"].get<std::vector<std::string>>();
            if (std::find(args.begin(), args.end(), "download") == args.end()) continue;
            auto id = std::find(args.begin(), args.end(), "--app-id");
            auto pin = std::find(args.begin(), args.end(), "--external-version-id");
            downloads.push_back(*(id + 1) + (pin != args.end() ? "@" + *(pin + 1) : ""));
        }
        EXPECT_EQ(downloads, (std::vector<std::string>{A.store_id, std::string(A.store_id) + "@" + A.external, B.store_id}));
        // Two installs, A before B, both to the receiving phone.
        std::vector<std::string> installs;
        for (const auto& line : lines_of(root() / "tools.log")) {
            auto call = Json::parse(line);
            if (call["tool"] != "ideviceinstaller") continue;
            auto args = call["args"].get<std::vector<std::string>>();
            auto at = std::find(args.begin(), args.end(), "install");
            if (at == args.end() || at + 1 == args.end()) continue;
            EXPECT_NE(std::find(args.begin(), args.end(), TARGET), args.end()) << line;
            installs.push_back(*(at + 1));
        }
        ASSERT_EQ(installs.size(), 2u);
        EXPECT_NE(installs[0].find(A.store_id), std::string::npos) << installs[0];
        EXPECT_NE(installs[1].find(B.store_id), std::string::npos) << installs[1];
    }
    // Every service request went to the loopback stand-ins; the updater asked only its own address.
    {
        std::lock_guard lock(update_lock);
        for (const auto& target : update_requests) EXPECT_TRUE(target.starts_with("/update/linux/x86_64/")) << target;
    }
    EXPECT_TRUE(catalog.faults().empty()) << ::testing::PrintToString(catalog.faults());
    EXPECT_TRUE(lookup->refused().empty()) << ::testing::PrintToString(lookup->refused());
    EXPECT_EQ(stand_ins_left(), std::vector<std::string>{});
}

} // namespace
} // namespace quindal
