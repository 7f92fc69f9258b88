#pragma once
// What every window test starts from: a home of its own, Russian texts and the virtual display;
// and what the tests that watch the page through a probe share: the program started with its
// window given the keyboard, the probe's reports, keys and clicks sent through the X server as a
// person's are (xdotool).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "platform/process.hpp"
#include "support/desktop.hpp"
#include "support/eventually.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/temp_home.hpp"
#include "unit/device_fixture.hpp"
#include "unit/plist_text.hpp"

namespace quindal::test {

class StandInPhones;

// Whether stand-in phones are connected from the program's start.
enum class Plugged { Yes, No };

// A test that gives up ends the program at once, rather than waiting out its limit.
struct StopAtEnd {
    Running& app;
    ~StopAtEnd() { app.stop(); }
};

using ReportTest = std::function<bool(const json::Value&)>;

inline bool any_report(const json::Value&) { return true; }

// A report that holds `key`.
inline ReportTest holding(std::string key)
{
    return [key = std::move(key)](const json::Value& report) { return report.contains(key); };
}

// The next report under `key` of the page's probes that `wanted` accepts; the others before it
// were steps on the way. Nothing, with the failure told, when the probe gave up.
inline std::optional<json::Value> next_report(Running& app, const std::string& key, const ReportTest& wanted)
{
    // Longer than the probe waits for anything, so that its own word on what it missed comes first.
    const auto until = std::chrono::steady_clock::now() + HANG_GUARD;
    while (std::chrono::steady_clock::now() < until) {
        auto line = app.next_line("probe ", std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now()));
        if (!line) break;
        auto parsed = json::parse(*line, json::Duplicates::Refuse);
        if (!parsed || !parsed->contains(key)) continue;
        const json::Value report = (*parsed)[key];
        if (report.contains("error")) {
            ADD_FAILURE() << "the probe gave up: " << json::dump(report);
            return std::nullopt;
        }
        if (wanted(report)) return report;
    }
    return std::nullopt;
}

struct ProbedWindow;

// What the window test that runs does with each window as it goes, however the test ends
// (WindowHome: reads the window's count of frames drawn with the focus on the page's body).
inline std::function<void(ProbedWindow&)> at_window_end;

// The program started with the probes the test put in TEZMAR_WINDOW_EXTRA_SCRIPT, its window found
// and given the keyboard.
struct ProbedWindow {
    ProbedWindow(const std::filesystem::path& program, std::chrono::seconds limit) : app(program, {}, limit) {}
    // A test that gives up ends the program at once, rather than waiting out its limit.
    ~ProbedWindow()
    {
        if (at_window_end) at_window_end(*this);
        app.stop();
    }

    Running app;
    ::Window id = 0;
    std::string window;
    // The probe's first report (WindowHome::open_probed).
    json::Value ready;
};

// A library of one app with two versions met, for a test's home.
inline constexpr const char* one_app_library =
    R"({"schemaVersion":1,"groups":[],"apps":[{"bundleId":"ru.example.maps","name":"Карты",)"
    R"("version":"18.2","appStoreId":"313877526","accounts":["anna@example.com"],"versions":[)"
    R"({"version":"18.2","externalVersionId":"1","seenAt":"2024-01-01T00:00:00.000Z"},)"
    R"({"version":"17.9","externalVersionId":"2","seenAt":"2024-01-01T00:00:00.000Z"}],)"
    R"("savedAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z","source":"manual"}]})";

// Every window test reads, before its window goes, how many frames the page drew with the focus on
// its body from the test's first key or click on (probe_kit.js), and fails on any: there the focus
// shows nowhere and the next Tab starts again at the window's top. A test whose page cannot count
// them, or whose fault is not the page's, says why (frames_on_the_body_not_counted).
class WindowHome : public TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        ::setenv("LANGUAGE", "ru", 1);
        ASSERT_TRUE(desktop.open()) << "no X display: run under xvfb-run";
        at_window_end = [this](ProbedWindow& opened) { expect_no_frame_on_the_body(opened); };
    }

    void TearDown() override
    {
        at_window_end = nullptr;
        if (m_not_counted.empty() && m_counts_read == 0 && !HasFailure())
            ADD_FAILURE() << "the test read no count of the frames drawn with the focus on the page's body, and says not why";
        TempHome::TearDown();
    }

    // For a test whose window counts no frames with the focus on the body (it sends the page no key
    // and no click, or starts it with no probe), or whose frames there are no fault of the page's:
    // a count read is told, not checked.
    void frames_on_the_body_not_counted(std::string why) { m_not_counted = std::move(why); }

    // The frames drawn with the focus on the page's body from the test's first key or click up to
    // now: none, unless the test said why (frames_on_the_body_not_counted). Once per window, before
    // it goes; close and the window's end do it.
    void expect_no_frame_on_the_body(ProbedWindow& opened)
    {
        if (m_uncounted.erase(&opened) == 0 || HasFatalFailure()) return;
        // F6 marks the end: the kit answers once it has read two more frames.
        press(opened.window, "F6");
        auto count = next_report(opened.app, "bodyFrames", holding("count"));
        ASSERT_TRUE(count) << "the page never told its frames drawn with the focus on the body; stderr:\n" << opened.app.err();
        ++m_counts_read;
        const int frames = (*count)["count"].get<int>();
        RecordProperty("body_frames", frames);
        std::printf("frames drawn with the focus on the page's body: %d\n", frames);
        if (!m_not_counted.empty()) {
            if (frames > 0) std::printf("(not counted: %s) %s\n", m_not_counted.c_str(), json::dump(*count).c_str());
            return;
        }
        EXPECT_EQ(frames, 0) << "frames drawn with the focus on the page's body, where nothing shows it, from the test's first key "
                                "or click on; where each run of them began: "
                             << json::dump((*count)["spells"]);
    }

    // A copy of the window test application in the folder that stands for the executable's: the
    // tools it finds there and the processes counted by its path are this test's.
    std::filesystem::path own_program() const
    {
        const auto program = app_dir() / "quindal-window-test";
        std::filesystem::copy_file(std::filesystem::path(TEZMAR_BUILD_DIR) / "quindal-window-test", program);
        return program;
    }

    // TEZMAR_WINDOW_EXTRA_SCRIPT's value for one of the probes here, with what the probes share.
    static std::string probe(const char* file)
    {
        const std::filesystem::path here = std::filesystem::path(TEZMAR_SOURCE_DIR) / "tests/window";
        return (here / "probe_kit.js").string() + ":" + (here / file).string();
    }

    // TEZMAR_WINDOW_EXTRA_SCRIPT's value for target_probe.js, which opens `page` (none: the first
    // screen) and reports where `target` is, then any probes of `more` after it.
    std::string target_probe(const char* page, const char* target, const std::vector<const char*>& more = {}) const
    {
        json::Json settings = {{"target", target}};
        settings["page"] = page ? json::Json(page) : json::Json(nullptr);
        const std::filesystem::path setting = root() / "probe_target.js";
        write_text(setting, "window.probeTarget = " + json::dump(settings) + ";\n");
        const std::filesystem::path here = std::filesystem::path(TEZMAR_SOURCE_DIR) / "tests/window";
        std::string value = (here / "probe_kit.js").string() + ":" + setting.string() + ":" + (here / "target_probe.js").string();
        for (const char* file : more) value += ":" + (here / file).string();
        return value;
    }

    // The program's own copy with the stand-in App Store tool beside it, prepared and signed in as
    // anna@example.com.
    std::unique_ptr<IpatoolScenario> signed_in_tool()
    {
        auto tool = std::make_unique<IpatoolScenario>(root(), tools_bin());
        tool->answer("auth info", {{"stdout", {account_line("anna@example.com", "77", "143469")}}});
        tool->set("prepare", {{"lines", json::Json::array({json::Json{{"ready", true}}})}});
        own_program();
        return tool;
    }

    // The program's own copy with two stand-in phones beside it.
    std::unique_ptr<StandInPhones> stand_in_phones(const std::string& source_apps, const std::string& target_apps,
                                                   Plugged plugged = Plugged::Yes);

    // The same for the transfer page: the old phone holding `count` apps its owner bought, the new
    // one a placeholder, so that it receives; plugged in now or later (StandInPhones::plug_in).
    std::unique_ptr<StandInPhones> transfer_phones(int count, Plugged plugged = Plugged::Yes);

    // Starts `program` with the probes already set, finds its window and hands it the keyboard.
    // Nothing, with the failure told, when no window comes.
    std::unique_ptr<ProbedWindow> start_window(const std::filesystem::path& program,
                                               std::chrono::seconds limit = std::chrono::seconds(180))
    {
        auto opened = std::make_unique<ProbedWindow>(program, limit);
        auto found = desktop.wait_for("Tezmar", std::chrono::seconds(120));
        if (!found) {
            ADD_FAILURE() << "no window; stderr:\n" << opened->app.err();
            return nullptr;
        }
        opened->id = *found;
        opened->window = std::to_string(*found);
        // Only a page with the probes' kit counts its frames on the body.
        const char* scripts = std::getenv("TEZMAR_WINDOW_EXTRA_SCRIPT");
        if (scripts != nullptr && std::string_view(scripts).find("probe_kit.js") != std::string_view::npos) m_uncounted.insert(opened.get());
        xdotool({"windowfocus", "--sync", opened->window});
        return opened;
    }

    // start_window, then the probe's first report under `key` that `ready` accepts, kept as the
    // window's `ready`. Nothing, with the failure told (and the screen in `shot` when named), when
    // the page never reports.
    std::unique_ptr<ProbedWindow> open_probed(const std::filesystem::path& program, const std::string& key,
                                              const ReportTest& ready, const char* shot = nullptr,
                                              std::chrono::seconds limit = std::chrono::seconds(180))
    {
        auto opened = start_window(program, limit);
        if (!opened) return nullptr;
        auto report = next_report(opened->app, key, ready);
        if (!report) {
            if (shot != nullptr) screenshot(shot);
            ADD_FAILURE() << "the page never reported; stdout:\n" << opened->app.out() << "\nstderr:\n" << opened->app.err();
            return nullptr;
        }
        opened->ready = *report;
        return opened;
    }

    // Closes the window as a person does, its count of frames on the body read first; the program
    // ends well.
    void close(ProbedWindow& opened)
    {
        expect_no_frame_on_the_body(opened);
        desktop.close(opened.id);
        EXPECT_EQ(opened.app.wait_for_exit(std::chrono::seconds(60)), 0) << opened.app.err();
    }

    // The window takes the keyboard first: no window manager under Xvfb hands it over.
    void press(const std::string& window, const std::string& key)
    {
        xdotool({"windowfocus", "--sync", window});
        xdotool({"key", key});
    }

    // Presses `key` until the focus stops where `wanted` accepts, at most `limit` presses; each
    // press moves the focus, so each waits for its report under `report` (the next that `step`
    // accepts). Nothing when no such stop came, the failure told when a press went unreported.
    std::optional<json::Value> press_until(ProbedWindow& opened, const std::string& key, const std::string& report, int limit,
                                           const ReportTest& wanted, const ReportTest& step = any_report)
    {
        for (int presses = 0; presses < limit; ++presses) {
            press(opened.window, key);
            auto moved = next_report(opened.app, report, step);
            if (!moved) {
                ADD_FAILURE() << "no move of the focus reported after " << presses << " presses of " << key;
                return std::nullopt;
            }
            if (wanted(*moved)) return moved;
        }
        return std::nullopt;
    }

    void click(const std::string& window, const json::Value& at)
    {
        ASSERT_TRUE(at.is_object()) << "no place to click";
        xdotool({"mousemove", "--window", window, std::to_string(at["x"].get<int>()), std::to_string(at["y"].get<int>())});
        xdotool({"click", "1"});
    }

    void xdotool(std::vector<std::string> args)
    {
        platform::ProcessSpec spec;
        spec.program = "/usr/bin/xdotool";
        spec.args = std::move(args);
        auto result = platform::run_process(spec);
        ASSERT_TRUE(result && result->exit_code == 0) << "xdotool " << spec.args.front();
    }

    Desktop desktop;

private:
    std::string m_not_counted;
    // The windows open whose count is still to be read.
    std::set<const ProbedWindow*> m_uncounted;
    int m_counts_read = 0;
};

// Two stand-in phones behind the real device layer, their tools in `tools_bin` and their files in
// `root`: the old phone holding `source_apps` and the new one `target_apps`, each an app list as the
// phone writes it. They stand for as long as this object (WindowHome::stand_in_phones).
class StandInPhones {
public:
    static constexpr const char* old_phone = "00008110-000A1B2C3D4E5F60";
    static constexpr const char* new_phone = "00008120-00112233AABBCCDD";

    StandInPhones(const std::filesystem::path& root, const std::filesystem::path& tools_bin, const std::string& source_apps,
                  const std::string& target_apps, Plugged plugged = Plugged::Yes)
        : m_usbmuxd(with_tools(root, tools_bin) / "usbmuxd.sock"),
          m_scenario("TEZMAR_FAKE_SCENARIO", (root / "tools.json").string()),
          m_phones("TEZMAR_FAKE_IMOBILEDEVICE", (root / "phones.json").string()),
          m_root(root)
    {
        write_tools(plugged);
        write_text(root / "phones.json",
                   json::dump(json::Json{{"phones", {{old_phone, {{"apps", source_apps}}}, {new_phone, {{"apps", target_apps}}}}}}));
    }

    // Both phones connected from now on, for the next time the program lists the phones.
    void plug_in() { write_tools(Plugged::Yes); }

    // Only `udids` connected from now on (none: both unplugged).
    void connected(const std::vector<std::string>& udids) const { write_tools(udids); }

    // The App Store data of an app bought by the old phone's owner.
    static std::string bought(const std::string& item_id)
    {
        using namespace plist;
        return metadata(integer("itemId", item_id) + str("apple-id", "anna@example.com") + integer("DSPersonID", "77"));
    }

private:
    void write_tools(Plugged plugged) const
    {
        write_tools(plugged == Plugged::Yes ? std::vector<std::string>{new_phone, old_phone} : std::vector<std::string>{});
    }

    void write_tools(const std::vector<std::string>& udids) const
    {
        const json::Json tools = {
            {"log", (m_root / "tools.log").string()},
            {"idevice_id", {{"udids", udids}}},
            {"ideviceinfo",
             {{"phones",
               {{old_phone, {{"properties", {{"DeviceName", "iPhone Анны"}, {"ProductType", "iPhone14,5"}, {"ProductVersion", "17.5"}}}}},
                {new_phone, {{"properties", {{"DeviceName", "Новый"}, {"ProductType", "iPhone17,3"}, {"ProductVersion", "18.1"}}}}}}}}},
            {"idevicescreenshot", {{"phones", json::Json::object()}}},
            {"ideviceinstaller", {{"phones", json::Json::object()}}},
        };
        write_text(m_root / "tools.json", json::dump(tools));
    }

    // The tools are in place before the service's socket opens (the first member made).
    static const std::filesystem::path& with_tools(const std::filesystem::path& root, const std::filesystem::path& tools_bin)
    {
        std::filesystem::create_directories(tools_bin);
        for (const char* tool : {"idevice_id", "ideviceinfo", "ideviceinstaller", "idevicescreenshot"})
            link_fake(tool, tools_bin / tool);
        link_fake("libimobiledevice/full/libimobiledevice-1.0.so", tools_bin / "libimobiledevice-1.0.so");
        std::filesystem::create_symlink("/usr/lib/x86_64-linux-gnu/libplist-2.0.so.3", tools_bin / "libplist-2.0.so");
        return root;
    }

    ListeningService m_usbmuxd;
    ScopedVariable m_scenario;
    ScopedVariable m_phones;
    std::filesystem::path m_root;
};

inline std::unique_ptr<StandInPhones> WindowHome::stand_in_phones(const std::string& source_apps, const std::string& target_apps,
                                                                 Plugged plugged)
{
    auto phones = std::make_unique<StandInPhones>(root(), tools_bin(), source_apps, target_apps, plugged);
    own_program();
    return phones;
}

inline std::unique_ptr<StandInPhones> WindowHome::transfer_phones(int count, Plugged plugged)
{
    using namespace plist;
    std::string source_apps;
    for (int i = 1; i <= count; ++i)
        source_apps += key("ru.example.app" + std::to_string(i)) +
                       dict(str("CFBundleDisplayName", "Приложение " + std::to_string(i)) + str("CFBundleShortVersionString", "1.0") +
                            StandInPhones::bought(std::to_string(300000000 + i)));
    return stand_in_phones(document(dict(source_apps)),
                           document(dict(key("ru.example.mail") + dict(str("CFBundleDisplayName", "Почта") + boolean("IsPlaceholder", true) +
                                                                        StandInPhones::bought("511310430")))),
                           plugged);
}

} // namespace quindal::test
