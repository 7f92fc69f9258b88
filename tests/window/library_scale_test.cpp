// The library page with thousands of saved apps in the real window: the keyboard goes card to card
// through a grid that draws only the cards near the window, and a search that narrows or widens
// the list leaves the focus where the person typed. Keys are sent through the X server as a
// person's are (xdotool).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "window_home.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Running;

const fs::path build_dir = TEZMAR_BUILD_DIR;

constexpr int saved_apps = 2000;
// A grid that draws the cards near the window draws a few screens of them: far fewer than this.
constexpr int drawn_at_most = 400;

// A small PNG, as the library file keeps an icon: a data address.
constexpr const char* icon = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

std::string app_name(int i)
{
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", i);
    return std::string("Приложение ") + digits;
}

std::string library_of(int count)
{
    json::Json apps = json::Json::array();
    for (int i = 0; i < count; ++i) {
        apps.push_back({{"bundleId", "ru.example.app" + std::to_string(i)},
                        {"name", app_name(i)},
                        {"version", "1.0"},
                        {"appStoreId", std::to_string(300000000 + i)},
                        {"icon", icon},
                        {"accounts", json::Json::array()},
                        {"versions", json::Json::array()},
                        {"savedAt", "2024-01-01T00:00:00.000Z"},
                        {"updatedAt", "2024-01-01T00:00:00.000Z"},
                        {"source", "manual"}});
    }
    return json::dump(json::Json{{"schemaVersion", 1}, {"groups", json::Json::array()}, {"apps", apps}});
}

bool is_ready(const json::Value& focus) { return focus["where"] == "ready"; }
bool on_card(const json::Value& focus) { return focus["card"] == true; }
bool in_search(const json::Value& focus) { return focus["control"] == "input search"; }

class LibraryScale_ : public test::WindowHome {
protected:
    void SetUp() override
    {
        WindowHome::SetUp();
        test::write_text(home() / ".local/share/app.quindal.desktop/Library/library.json", library_of(saved_apps));
        test::write_text(home() / ".local/share/app.quindal.desktop/WindowState.json",
                         json::dump(json::Json{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}}));
    }

    // Starts the program with the focus probe and the grid's (F7 waits for the next count of
    // `lists`), then opens the library with a click on its button in the side bar, its heading
    // holding the focus.
    std::unique_ptr<test::ProbedWindow> open_library(const std::vector<int>& lists)
    {
        const fs::path here = fs::path(TEZMAR_SOURCE_DIR) / "tests/window";
        const fs::path setting = root() / "probe_library.js";
        test::write_text(setting, "window.libraryProbe = " + json::dump(json::Json{{"lists", lists}}) + ";\n");
        const std::string scripts = (here / "probe_kit.js").string() + ":" + (here / "focus_probe.js").string() + ":" +
                                    setting.string() + ":" + (here / "library_probe.js").string();
        test::ScopedVariable script("TEZMAR_WINDOW_EXTRA_SCRIPT", scripts);
        // No App Store here: the lookups fail at once.
        test::ScopedVariable store("TEZMAR_STORE_URL", "https://127.0.0.1:9/");
        auto opened = open_probed(build_dir / "quindal-window-test", "focus", is_ready, "window-library-scale-not-ready.png", 600s);
        if (!opened) return nullptr;
        click(opened->window, opened->ready["nav"]["Библиотека"]);
        // The library's heading takes the focus in the drawing that shows the view: the keys start there.
        if (!test::next_report(opened->app, "focus", [](const json::Value& f) { return f["name"] == "Библиотека"; })) {
            ADD_FAILURE() << "the library's heading never took the focus; stderr:\n" << opened->app.err();
            return nullptr;
        }
        return opened;
    }

    // The grid once it lists `listed` apps: the cards near the window drawn, each with its icon.
    std::optional<json::Value> grid(test::ProbedWindow& opened)
    {
        press(opened.window, "F7");
        // The probe waits up to ten minutes for the list; each look here waits two.
        std::optional<json::Value> now;
        for (int look = 0; look < 6 && !now && !HasFailure(); ++look) now = test::next_report(opened.app, "grid", test::any_report);
        if (!now) {
            ADD_FAILURE() << "the grid never reported; stderr:\n" << opened.app.err();
            return std::nullopt;
        }
        EXPECT_LE((*now)["drawn"].get<int>(), drawn_at_most) << "every card of the list drawn: " << json::dump(*now);
        EXPECT_EQ((*now)["icons"], (*now)["drawn"]) << "an icon for each card drawn and no other: " << json::dump(*now);
        return now;
    }
};

// The fault: the grid built every card of the library and decoded every icon, 2,000 of them, with
// ten in view; a grid that draws only the cards near the window must still let Tab go card to card
// past the last card it drew, the focus never on the page's body.
TEST_F(LibraryScale_, tab_goes_card_to_card_past_the_cards_drawn_first_never_to_the_body)
{
    auto opened = open_library({saved_apps, saved_apps});
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;
    auto first = grid(*opened);
    ASSERT_TRUE(first);
    // The last card drawn before any key: Tab goes on past it.
    const int edge = std::stoi((*first)["last"].get<std::string>().substr(std::string("Приложение ").size()));
    ASSERT_LE(edge, drawn_at_most) << "the whole list drawn: no edge to pass";

    auto card = press_until(*opened, "Tab", "focus", 40, [](const json::Value& f) { return on_card(f) && f["name"] == app_name(0); });
    ASSERT_TRUE(card) << "Tab never reached the first card";
    int frames = (*card)["bodyFrames"].get<int>();
    // Each card: its own button, then its «Подробнее», then the next card's.
    for (int i = 0; i <= edge + 12; ++i) {
        for (const std::string& name : {app_name(i), "Подробнее о приложении " + app_name(i)}) {
            if (i == 0 && name == app_name(0)) continue;
            press(window, "Tab");
            auto moved = test::next_report(app, "focus", test::any_report);
            ASSERT_TRUE(moved) << "no move of the focus reported on the way to «" << name << "»";
            SCOPED_TRACE(json::dump(*moved));
            ASSERT_TRUE(on_card(*moved)) << "Tab left the grid before «" << name << "»";
            ASSERT_EQ((*moved)["name"], name);
            EXPECT_EQ((*moved)["bodyFrames"].get<int>(), frames) << "frames drawn with the focus on the body";
            EXPECT_EQ((*moved)["covered"], false) << "the focused card is out of sight or under something";
            frames = (*moved)["bodyFrames"].get<int>();
        }
    }
    auto past = grid(*opened);
    ASSERT_TRUE(past);
    EXPECT_EQ((*past)["focus"], app_name(edge + 12));
    close(*opened);
}

// The fault guarded: a search that narrows the list, and the Backspace that widens it back to the
// whole library, must leave the focus in the field, and Tab then goes on to the list now shown,
// its first card first, through a grid that draws only the cards near the window.
TEST_F(LibraryScale_, the_focus_stays_in_the_search_as_it_narrows_and_widens_the_list_and_tab_goes_on_to_its_first_card)
{
    // "012" is in 0012, 0120–0129 and 1012.
    std::vector<std::string> matches;
    for (int i = 0; i < saved_apps; ++i)
        if (app_name(i).find("012") != std::string::npos) matches.push_back(app_name(i));
    const int narrowed = static_cast<int>(matches.size());
    auto opened = open_library({saved_apps, narrowed, saved_apps});
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;
    ASSERT_TRUE(grid(*opened));

    auto field = press_until(*opened, "Tab", "focus", 20, in_search);
    ASSERT_TRUE(field) << "Tab never reached the search field";
    const int frames = (*field)["bodyFrames"].get<int>();
    for (const char* key : {"0", "1", "2"}) press(window, key);
    auto narrow = grid(*opened);
    ASSERT_TRUE(narrow);
    EXPECT_EQ((*narrow)["focus"], "search") << json::dump(*narrow);
    EXPECT_EQ((*narrow)["first"], matches.front());
    EXPECT_EQ((*narrow)["bodyFrames"].get<int>(), frames) << "frames drawn with the focus on the body";

    auto first = press_until(*opened, "Tab", "focus", 20, on_card);
    ASSERT_TRUE(first) << "Tab never reached the narrowed list";
    EXPECT_EQ((*first)["name"], matches.front());
    EXPECT_EQ((*first)["bodyFrames"].get<int>(), frames) << "frames drawn with the focus on the body";

    ASSERT_TRUE(press_until(*opened, "shift+Tab", "focus", 20, in_search)) << "Shift+Tab never came back to the search field";
    for (int i = 0; i < 3; ++i) press(window, "BackSpace");
    auto wide = grid(*opened);
    ASSERT_TRUE(wide);
    EXPECT_EQ((*wide)["focus"], "search") << json::dump(*wide);
    EXPECT_EQ((*wide)["first"], app_name(0));
    EXPECT_EQ((*wide)["bodyFrames"].get<int>(), frames) << "frames drawn with the focus on the body";

    auto again = press_until(*opened, "Tab", "focus", 20, on_card);
    ASSERT_TRUE(again) << "Tab never reached the whole list";
    EXPECT_EQ((*again)["name"], app_name(0));
    EXPECT_EQ((*again)["bodyFrames"].get<int>(), frames) << "frames drawn with the focus on the body";
    close(*opened);
}

} // namespace
} // namespace quindal
