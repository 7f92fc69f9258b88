// The application's window under a virtual X display (run through xvfb-run): the real start-up,
// the page talking to the program over ipc://, an event reaching the page, and the placement kept
// across a restart. Screenshots are kept in <build>/artifacts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "catalog/icons.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "support/desktop.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "window_home.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Desktop;
using test::Geometry;
using test::Running;
using test::screenshot;

const fs::path build_dir = TEZMAR_BUILD_DIR;

std::optional<json::Value> stored_placement(const fs::path& file)
{
    if (!fs::exists(file)) return std::nullopt;
    auto parsed = json::parse(test::read_text(file), json::Duplicates::Refuse);
    if (!parsed) return std::nullopt;
    return *parsed;
}

class Window_ : public test::WindowHome {
protected:
    fs::path state_file() const { return home() / ".local/share/app.quindal.desktop/WindowState.json"; }
};

TEST_F(Window_, the_page_calls_commands_receives_an_event_and_the_window_reopens_where_it_was_left)
{
    frames_on_the_body_not_counted("no key and no click: the page is only looked at");
    const Geometry moved{140, 70, 1100, 760};
    // An icon the catalog names, for the page to load through the appicon scheme.
    const auto data = home() / ".local/share/app.quindal.desktop";
    const std::string icon = *base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
    const std::string stamp = crypto::sha256_hex(icon);
    test::write_text(data / "CatalogIcons" / (stamp + ".png"), icon);
    test::write_text(data / "Catalog.json",
                     json::dump(json::Json{{"origin", "x"}, {"revision", "r"}, {"groups", json::Json::array()},
                                           {"apps", {{{"match", catalog::match_value("com.example.Icon")}, {"iconSha256", stamp}}}}}));
    {
        Running app(build_dir / "quindal-window-test");
        auto probe = app.wait_for_probe(120s);
        ASSERT_TRUE(probe) << "the page never reported; stderr:\n" << app.err();
        SCOPED_TRACE(json::dump(*probe));
        const json::Value& report = *probe;
        EXPECT_EQ(report.value("desktop", false), true) << "the shell's flag was set before the page ran";
        EXPECT_EQ(report.value("pageTookHub", false), true) << "the page's own script ran under the policy";
        EXPECT_EQ(report["environment"]["status"], 200);
        ASSERT_TRUE(report["environment"]["value"].is_array());
        EXPECT_EQ(report["environment"]["value"].size(), 4u);
        EXPECT_EQ(report["environment"]["value"][0]["name"], "idevice_id");
        EXPECT_EQ(report["layout"]["status"], 200);
        EXPECT_EQ(report["layout"]["value"], "Английская (США)") << "Xvfb's US layout, in Russian";
        EXPECT_EQ(report["unknown"]["status"], 400);
        EXPECT_TRUE(report["unknown"]["value"].is_string());
        EXPECT_EQ(report["badArgs"]["status"], 400);
        EXPECT_EQ(report["event"], (json::Value{{"n", 1}, {"text", "привет"}}));
        // The preparation started at set-up and found no App Store tool beside the executable.
        EXPECT_EQ(report["prepare"]["value"]["state"], "failed");
        EXPECT_EQ(report["prepare"]["value"]["reason"], "missing_tool");
        EXPECT_EQ(report["icon"], (json::Json{{"loaded", true}, {"width", 1}})) << "the catalog's icon is served";
        EXPECT_EQ(report["badIcon"], (json::Json{{"loaded", false}})) << "a bad address is answered 404";
        EXPECT_EQ(report["width"], 1320);
        EXPECT_EQ(report["height"], 860);
        EXPECT_EQ(report["drawing"], "cpu") << "Xvfb has only a software renderer: the page's loops step";

        auto window = desktop.wait_for("Tezmar", 120s);
        ASSERT_TRUE(window);
        screenshot("window-first-start.png");
        // The user drags and resizes the window; the placement follows.
        desktop.move_resize(*window, moved);
        json::Value expected = {{"x", 140.0}, {"y", 70.0}, {"width", 1100.0}, {"height", 760.0}, {"maximized", false}};
        test::eventually([&] { return stored_placement(state_file()) == expected; });
        EXPECT_EQ(stored_placement(state_file()), expected);
        desktop.close(*window);
        EXPECT_EQ(app.wait_for_exit(60s), 0) << app.err();
    }
    {
        Running app(build_dir / "quindal-window-test");
        ASSERT_TRUE(app.wait_for_probe(120s)) << app.err();
        auto window = desktop.wait_for("Tezmar", 120s);
        ASSERT_TRUE(window);
        EXPECT_EQ(desktop.geometry(*window), moved);
        screenshot("window-after-restart.png");
        desktop.close(*window);
        EXPECT_EQ(app.wait_for_exit(60s), 0) << app.err();
    }
}

TEST_F(Window_, the_page_keeps_its_loops_smooth_where_webkit_chooses_how_to_draw)
{
    frames_on_the_body_not_counted("no key and no click: the page is only looked at");
    ::setenv("TEZMAR_WINDOW_ACCELERATION", "on_demand", 1);
    Running app(build_dir / "quindal-window-test");
    auto probe = app.wait_for_probe(120s);
    ::unsetenv("TEZMAR_WINDOW_ACCELERATION");
    ASSERT_TRUE(probe) << "the page never reported; stderr:\n" << app.err();
    EXPECT_EQ((*probe)["desktop"], true);
    EXPECT_EQ((*probe)["drawing"], nullptr) << "the root is marked only where every frame is painted on the CPU";
    auto window = desktop.wait_for("Tezmar", 120s);
    ASSERT_TRUE(window);
    desktop.close(*window);
    EXPECT_EQ(app.wait_for_exit(60s), 0) << app.err();
}

TEST_F(Window_, the_application_opens_at_a_stored_placement_fitted_onto_the_screen)
{
    frames_on_the_body_not_counted("no key and no click: the window alone is moved and sized, with no probe in its page");
    // Wider than the 1600 × 1000 screen: shrunk to its width, and moved up so that its 900
    // pixels fit.
    test::write_text(state_file(), R"({"x":300,"y":200,"width":2000,"height":900})");
    Running app(build_dir / "quindal");
    auto window = desktop.wait_for("Tezmar", 120s);
    ASSERT_TRUE(window) << app.err();
    const Geometry fitted{0, 100, 1600, 900};
    test::eventually([&] { return desktop.geometry(*window) == fitted; });
    EXPECT_EQ(desktop.geometry(*window), fitted);
    screenshot("window-fitted.png");
    desktop.close(*window);
    EXPECT_EQ(app.wait_for_exit(60s), 0) << app.err();
    // Closing saved the placement it had.
    EXPECT_EQ(stored_placement(state_file()),
              (json::Value{{"x", 0.0}, {"y", 100.0}, {"width", 1600.0}, {"height", 900.0}, {"maximized", false}}));
}

TEST_F(Window_, the_window_is_never_smaller_than_its_minimum)
{
    frames_on_the_body_not_counted("no key and no click: the window alone is moved and sized, with no probe in its page");
    Running app(build_dir / "quindal");
    auto window = desktop.wait_for("Tezmar", 120s);
    ASSERT_TRUE(window) << app.err();
    desktop.move_resize(*window, {10, 10, 400, 300});
    // The move comes with the resize in one request: once the window stands at 10,10 the toolkit
    // has been told its new size, and it answers with its own.
    auto moved = [&] { Geometry g = desktop.geometry(*window); return g.x == 10 && g.y == 10; };
    ASSERT_TRUE(test::eventually(moved)) << desktop.geometry(*window);
    test::eventually([&] { Geometry g = desktop.geometry(*window); return g.width >= 760 && g.height >= 620; });
    Geometry now = desktop.geometry(*window);
    // Without a window manager the hint is the toolkit's to keep: it sizes itself back up.
    EXPECT_GE(now.width, 760) << now;
    EXPECT_GE(now.height, 620) << now;
    desktop.close(*window);
    EXPECT_EQ(app.wait_for_exit(60s), 0) << app.err();
}


// Two stand-in phones behind the real device layer: the old one with its apps, the new one with
// two placeholders. The page shows the pair, gives the new phone the target role and lists the
// apps in sections.
TEST_F(Window_, the_transfer_page_shows_two_stand_in_phones_with_roles_and_their_apps)
{
    frames_on_the_body_not_counted("no key and no click: the page is only looked at");
    using namespace test::plist;
    using test::StandInPhones;
    const auto phones = stand_in_phones(
        document(dict(key("ru.example.maps") +
                      dict(str("CFBundleDisplayName", "Карты") + str("CFBundleShortVersionString", "2.0") + StandInPhones::bought("313877526")) +
                      key("ru.example.taxi") +
                      dict(str("CFBundleDisplayName", "Такси") + str("CFBundleShortVersionString", "5.1") + StandInPhones::bought("472650686")) +
                      key("ru.example.bank") +
                      dict(str("CFBundleDisplayName", "Банк") + str("CFBundleShortVersionString", "9.0") + StandInPhones::bought("492224193")))),
        document(dict(key("ru.example.bank") +
                      dict(str("CFBundleDisplayName", "Банк") + boolean("IsPlaceholder", true) + StandInPhones::bought("492224193")) +
                      key("ru.example.mail") +
                      dict(str("CFBundleDisplayName", "Почта") + boolean("IsPlaceholder", true) + StandInPhones::bought("511310430")))));

    ::setenv("TEZMAR_WINDOW_EXTRA_SCRIPT", (fs::path(TEZMAR_SOURCE_DIR) / "tests/window/transfer_probe.js").c_str(), 1);
    // No App Store here: the lookups fail at once and the apps wait in "App Store не ответил".
    ::setenv("TEZMAR_STORE_URL", "https://127.0.0.1:9/", 1);
    Running app(app_dir() / "quindal-window-test");
    auto seen = app.wait_for_report("transfer", 150s);
    ::unsetenv("TEZMAR_WINDOW_EXTRA_SCRIPT");
    ::unsetenv("TEZMAR_STORE_URL");
    ASSERT_TRUE(seen) << "the page never reported; stderr:\n" << app.err();
    SCOPED_TRACE(json::dump(*seen));
    const json::Value& page = *seen;
    EXPECT_EQ(page["gate"], false) << "the clean-up gate let the page through";
    ASSERT_EQ(page["ready"], true);
    EXPECT_EQ(page["pills"], (json::Value{"Источник", "Получатель"}));
    EXPECT_EQ(page["names"], (json::Value{"iPhone Анны", "Новый"})) << "the phone with the placeholders receives";
    EXPECT_EQ(page["models"], (json::Value{"iPhone 13", "iPhone 16"}));
    ASSERT_TRUE(page["sections"].is_array());
    EXPECT_GE(page["sections"].size(), 2u) << "grouped by the placeholders' App Store state";
    EXPECT_EQ(page["cards"].size(), 4u) << "two placeholders and two apps the new phone lacks";

    auto window = desktop.wait_for("Tezmar", 120s);
    ASSERT_TRUE(window);
    screenshot("window-transfer-pair.png");
    desktop.close(*window);
    EXPECT_EQ(app.wait_for_exit(60s), 0) << app.err();
}

// The first screen comes with the page's script; the history, the library and the sign-in dialog
// are scripts of their own with their own stylesheets, fetched when first opened. They must come
// from the app's scheme under the shell's policy, each styled from its first drawing. Each is
// opened with a click, as a person opens it.
TEST_F(Window_, the_screens_fetched_when_first_opened_draw_under_the_shells_policy)
{
    test::ScopedVariable script("TEZMAR_WINDOW_EXTRA_SCRIPT", probe("later_screens_probe.js"));
    auto opened = open_probed(build_dir / "quindal-window-test", "later", test::holding("click"), "window-later-screens-not-ready.png");
    ASSERT_TRUE(opened);
    // The probe asks for each click once the screen before it is drawn.
    json::Value step = opened->ready;
    for (const char* next : {"history", "library", "plaque", "cancel"}) {
        ASSERT_EQ(step["click"], next) << json::dump(step);
        click(opened->window, step["at"]);
        auto asked = test::next_report(opened->app, "later", test::any_report);
        ASSERT_TRUE(asked) << "the page never reported after the click on " << next << "; stderr:\n" << opened->app.err();
        step = *asked;
    }
    SCOPED_TRACE(json::dump(step));
    const json::Value& page = step;
    EXPECT_FALSE(page.contains("error"));
    EXPECT_EQ(page["history"], "ИсторияЧто и на какой iPhone переносили с этого компьютера.");
    EXPECT_EQ(page["library"], "Библиотека");
    EXPECT_EQ(page["signin"], "Вход в Apple ID");
    // Laid out by rules only the screen's own stylesheet holds, as soon as it was inserted.
    EXPECT_EQ(page["styled"], (json::Value{{"history", "flex"}, {"library", "grid"}, {"signin", "flex"}}));
    EXPECT_EQ(page["violations"], json::Value::array());

    screenshot("window-library-after-history.png");
    close(*opened);
}

} // namespace
} // namespace quindal
