// Every screen a person reaches with the stand-in phones, walked round with Tab and with Shift+Tab
// in the real window at a large and at a small size: each stop a control the person sees holding
// the focus, its ring drawn whole, cut by no box that clips what it holds and by no edge of the
// window, and nothing drawn over the control. WebKit lays out, clips and scrolls by its own rules,
// so only this window shows what a keyboard user sees; its console is read after every round.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/desktop.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/temp_home.hpp"
#include "window_home.hpp"

namespace quindal {
namespace {

using namespace std::chrono_literals;
using test::Plugged;

// What the test does around a screen's rounds, beyond the F9 that has the probe open it.
enum class Before { Nothing, PlugInPhones };
enum class After { Nothing, Escape, SignIn, Close };

struct Screen {
    const char* name; // as screens_probe.js knows it
    const char* why;
    int limit;        // presses a round takes at most
    Before before;
    After after;
};

// In the order a person meets them: each opened from the one before, a dialog from the screen
// under it and closed again before the next.
const Screen screens[] = {
    {"welcome", "no phone yet: the welcome with its help link", 20, Before::Nothing, After::Nothing},
    {"transfer", "the pair and the old phone's apps, the toolbar and the dock", 60, Before::PlugInPhones, After::Nothing},
    {"signin", "the sign-in dialog over two phones, nobody signed in", 15, Before::Nothing, After::SignIn},
    {"save", "the dialog that saves a card's app to the library", 20, Before::Nothing, After::Escape},
    {"picker", "the library's apps picked for the transfer, in a dialog", 50, Before::Nothing, After::Escape},
    {"end", "the end of a transfer whose download failed", 60, Before::Nothing, After::Close},
    {"history", "History's list with that transfer", 40, Before::Nothing, After::Nothing},
    {"detail", "the transfer's detail with its app rows", 40, Before::Nothing, After::Nothing},
    {"library", "the library's apps, its groups and the account cards", 60, Before::Nothing, After::Nothing},
    {"details", "an app's details", 20, Before::Nothing, After::Escape},
    {"question", "the delete question in the details", 20, Before::Nothing, After::Escape},
    {"move", "the move of a chosen app to a group", 20, Before::Nothing, After::Escape},
    {"settings", "the settings", 30, Before::Nothing, After::Nothing},
};

// Four apps saved under two accounts, two of them in groups.
std::string library_with_groups_and_accounts()
{
    json::Json apps = json::Json::array();
    const struct {
        const char* bundle;
        const char* name;
        const char* account;
        const char* group;
    } saved[] = {
        {"ru.example.maps", "Карты", "anna@example.com", "g1"},
        {"ru.example.notes", "Заметки", "anna@example.com", nullptr},
        {"ru.example.chess", "Шахматы", "boris@example.com", "g2"},
        {"ru.example.weather", "Погода", "boris@example.com", nullptr},
    };
    int store_id = 313877500;
    for (const auto& app : saved) {
        json::Json entry = {{"bundleId", app.bundle}, {"name", app.name}, {"version", "2.0"}, {"appStoreId", std::to_string(++store_id)},
                            {"accounts", {app.account}}, {"savedAt", "2024-01-01T00:00:00.000Z"},
                            {"updatedAt", "2024-01-01T00:00:00.000Z"}, {"source", "manual"}};
        if (app.group != nullptr) entry["groupId"] = app.group;
        apps.push_back(entry);
    }
    return json::dump(json::Json{{"schemaVersion", 1},
                                 {"groups", {{{"id", "g1"}, {"name", "Работа"}}, {{"id", "g2"}, {"name", "Игры"}}}},
                                 {"apps", apps}});
}

class Rounds_ : public test::WindowHome, public ::testing::WithParamInterface<std::pair<int, int>> {
protected:
    // Presses `key` until the focus comes back to where the first press took it, checking every
    // stop; the stops' names.
    std::vector<std::string> walk_round(test::ProbedWindow& opened, const Screen& screen, const char* key)
    {
        std::vector<std::string> round;
        std::set<int> seen;
        for (int presses = 0; presses < screen.limit; ++presses) {
            press(opened.window, key);
            auto stop = test::next_report(opened.app, "screens", test::holding("id"));
            if (!stop) {
                ADD_FAILURE() << "no move of the focus reported after " << presses << " presses";
                return round;
            }
            SCOPED_TRACE(key + std::string(" onto «") + (*stop)["name"].get<std::string>() + "»: " + json::dump(*stop));
            EXPECT_EQ((*stop)["screen"], screen.name) << "the stop is on the screen";
            EXPECT_NE((*stop)["where"], "body") << "the focus fell to the page's body";
            if ((*stop)["where"] != "body") {
                EXPECT_EQ((*stop)["ringed"], true) << "ringed";
                EXPECT_EQ((*stop)["cuts"], json::Value::array()) << "its ring whole: nothing clips it";
                EXPECT_EQ((*stop)["covered"], false) << "nothing drawn over it";
            }
            if (!seen.insert((*stop)["id"].get<int>()).second) return round;
            round.push_back((*stop)["name"].get<std::string>());
        }
        ADD_FAILURE() << key << " never came round in " << screen.limit << " presses: " << ::testing::PrintToString(round);
        return round;
    }

    // Types the stand-in account's address and password into the sign-in dialog, which closes.
    void sign_in(test::ProbedWindow& opened)
    {
        const auto field = [](const char* type) { return [type](const json::Value& stop) { return stop["control"] == type; }; };
        ASSERT_TRUE(press_until(opened, "Tab", "screens", 15, field("input email"), test::holding("id")))
            << "Tab never reached the e-mail field";
        xdotool({"type", "--delay", "20", "anna@example.com"});
        press(opened.window, "Return");
        ASSERT_TRUE(test::next_report(opened.app, "screens", field("input password"))) << "the password step never took the focus";
        xdotool({"type", "--delay", "20", "secret"});
        press(opened.window, "Return");
        ASSERT_TRUE(test::next_report(opened.app, "screens", [](const json::Value& s) { return s.contains("id") && s["where"] != "dialog"; }))
            << "the dialog never closed; stderr:\n" << opened.app.err();
    }

    // The fault: the end's «Закрыть» went with the run's view and left the focus on the page's body.
    void close_the_end(test::ProbedWindow& opened)
    {
        const auto close = [](const json::Value& stop) { return stop["name"] == "Закрыть"; };
        ASSERT_TRUE(press_until(opened, "Tab", "screens", 60, close, test::holding("id"))) << "Tab never reached «Закрыть»";
        press(opened.window, "Return");
        auto after = test::next_report(opened.app, "screens", test::holding("id"));
        ASSERT_TRUE(after);
        EXPECT_NE((*after)["where"], "body") << "the transfer page took the focus: " << json::dump(*after);
    }
};

// The faults: History's transfer rows were clipped whole by their list, a transfer's app rows and
// the library's account cards had their rings cut by the boxes that hold them, and the page logged
// a ResizeObserver loop as the sign-in dialog opened in a small window; a check against the
// window's edges alone saw none of it.
TEST_P(Rounds_, every_screen_goes_round_with_tab_and_shift_tab_each_stop_ringed_whole_and_uncovered)
{
    const auto [width, height] = GetParam();
    test::write_text(home() / ".local/share/app.quindal.desktop/WindowState.json",
                     json::dump(json::Json{{"x", 0}, {"y", 0}, {"width", width}, {"height", height}}));
    test::write_text(home() / ".local/share/app.quindal.desktop/Library/library.json", library_with_groups_and_accounts());
    // Nobody signed in at the start; the stand-in account signs in through the dialog. Apple refuses
    // every download, so the transfer ends at once.
    test::IpatoolScenario tool(root(), tools_bin());
    tool.set("state", (root() / "ipatool-account.json").string());
    tool.set("prepare", {{"lines", json::Json::array({json::Json{{"ready", true}}})}});
    tool.set("login", {{"email", "anna@example.com"}, {"password", "secret"}, {"dsid", "77"}, {"storeFront", "143469"}});
    tool.answer("download", {{"stdout", {test::error_line("the requested app is not available")}}, {"exit", 1}});
    const auto phones = transfer_phones(4, Plugged::No);
    // No App Store here: the lookups fail at once.
    test::ScopedVariable store("TEZMAR_STORE_URL", "https://127.0.0.1:9/");
    std::ostringstream order;
    for (const auto& screen : screens) order << (order.tellp() > 0 ? "," : "") << '"' << screen.name << '"';
    const std::filesystem::path setting = root() / "probe_screens.js";
    test::write_text(setting, "window.screensProbe = {screens: [" + order.str() + "]};\n");
    const std::filesystem::path here = std::filesystem::path(TEZMAR_SOURCE_DIR) / "tests/window";
    test::ScopedVariable script("TEZMAR_WINDOW_EXTRA_SCRIPT",
                                (here / "probe_kit.js").string() + ":" + setting.string() + ":" + (here / "screens_probe.js").string());

    const auto started = std::chrono::steady_clock::now();
    auto opened = open_probed(app_dir() / "quindal-window-test", "screens", test::holding("ready"), "window-rounds-not-ready.png", 900s);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->ready["view"], (json::Value{{"width", width}, {"height", height}})) << json::dump(opened->ready);
    // WebKit writes the page's console to standard error as it comes: what it wrote since the last
    // look, told with the screen it came on.
    std::size_t read = 0;
    const auto expect_no_resize_loop = [&] {
        const std::string console = opened->app.err();
        const std::string fresh = console.substr(std::min(read, console.size()));
        read = console.size();
        EXPECT_EQ(fresh.find("ResizeObserver"), std::string::npos) << "the console:\n" << fresh;
    };
    for (const auto& screen : screens) {
        SCOPED_TRACE(std::string(screen.name) + ": " + screen.why);
        if (&screen != &screens[0]) {
            if (screen.before == Before::PlugInPhones) phones->plug_in();
            press(opened->window, "F9");
            auto ready = test::next_report(opened->app, "screens", test::holding("ready"));
            if (!ready) test::screenshot("window-round-" + std::to_string(width) + "-" + screen.name + "-never-came.png");
            ASSERT_TRUE(ready && (*ready)["ready"] == screen.name) << "the screen never came; stderr:\n" << opened->app.err();
        }
        for (const char* key : {"Tab", "shift+Tab"}) {
            SCOPED_TRACE(key);
            const auto round = walk_round(*opened, screen, key);
            EXPECT_GE(round.size(), 2u) << "a round of more than one stop";
        }
        test::screenshot("window-round-" + std::to_string(width) + "-" + screen.name + ".png");
        expect_no_resize_loop();
        if (screen.after == After::Escape) press(opened->window, "Escape");
        if (screen.after == After::SignIn) sign_in(*opened);
        if (screen.after == After::Close) close_the_end(*opened);
        if (HasFatalFailure()) return;
    }
    std::cout << "rounds at " << width << "×" << height << ": "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() << " s\n";
    close(*opened);
    expect_no_resize_loop();
}

INSTANTIATE_TEST_SUITE_P(Sizes, Rounds_, ::testing::Values(std::pair{1280, 800}, std::pair{800, 620}),
                         [](const auto& info) { return std::to_string(info.param.first) + "x" + std::to_string(info.param.second); });

} // namespace
} // namespace quindal
