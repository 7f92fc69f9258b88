// The transfer page with two stand-in phones and their apps in the real window: what the page's
// console says as it starts, and where the page stands as the keys move the focus over it. WebKit
// lays out, observes and scrolls by its own rules, unlike the browser the page's other tests run in.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "platform/process.hpp"
#include "support/desktop.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "window_home.hpp"

namespace quindal {
namespace {

using namespace std::chrono_literals;
using test::Running;
using test::StandInPhones;

// A test that gives up ends the program at once, rather than waiting out its limit.
struct StopAtEnd {
    Running& app;
    ~StopAtEnd() { app.stop(); }
};

class PagePair_ : public test::WindowHome {
protected:
    // Forty apps on the old phone, more than a window shows; the new one holds a placeholder, so it
    // receives.
    std::unique_ptr<StandInPhones> phones()
    {
        using namespace test::plist;
        std::string source_apps;
        for (int i = 1; i <= 40; ++i)
            source_apps += key("ru.example.app" + std::to_string(i)) +
                           dict(str("CFBundleDisplayName", "Приложение " + std::to_string(i)) + str("CFBundleShortVersionString", "1.0") +
                                StandInPhones::bought(std::to_string(300000000 + i)));
        return stand_in_phones(document(dict(source_apps)),
                               document(dict(key("ru.example.mail") + dict(str("CFBundleDisplayName", "Почта") + boolean("IsPlaceholder", true) +
                                                                            StandInPhones::bought("511310430")))));
    }

    // The window takes the keyboard first: no window manager under Xvfb hands it over.
    void press(const std::string& window, const std::string& key)
    {
        xdotool({"windowfocus", "--sync", window});
        xdotool({"key", key});
    }

    void xdotool(std::vector<std::string> args)
    {
        platform::ProcessSpec spec;
        spec.program = "/usr/bin/xdotool";
        spec.args = std::move(args);
        auto result = platform::run_process(spec);
        ASSERT_TRUE(result && result->exit_code == 0) << "xdotool " << spec.args.front();
    }
};

// The next report of the ring probe that `wanted` accepts; the others before it were steps on the way.
std::optional<json::Value> next_ring(Running& app, const std::function<bool(const json::Value&)>& wanted)
{
    // Longer than the probe waits for anything, so that its own word on what it missed comes first.
    const auto until = std::chrono::steady_clock::now() + test::HANG_GUARD;
    while (std::chrono::steady_clock::now() < until) {
        auto line = app.next_line("probe ", std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now()));
        if (!line) break;
        auto parsed = json::parse(*line, json::Duplicates::Refuse);
        if (!parsed || !parsed->contains("ring")) continue;
        const json::Value report = (*parsed)["ring"];
        if (report.contains("error")) {
            ADD_FAILURE() << "the probe gave up: " << json::dump(report);
            return std::nullopt;
        }
        if (wanted(report)) return report;
    }
    return std::nullopt;
}

// The lines of the page's console that WebKit wrote as errors (to standard error).
std::vector<std::string> console_errors(const std::string& err)
{
    std::vector<std::string> errors;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (line.find("CONSOLE JS ERROR") != std::string::npos) errors.push_back(line);
    return errors;
}

// The fault: with two phones the page wrote "ResizeObserver loop completed with undelivered
// notifications" as an error once per start: an observer changed the size of what it observes.
TEST_F(PagePair_, two_phones_and_their_apps_start_with_no_resize_observer_loop)
{
    const auto stand_ins = phones();
    test::ScopedVariable script("TEZMAR_WINDOW_EXTRA_SCRIPT", probe("ring_probe.js"));
    // No App Store here: the lookups fail at once.
    test::ScopedVariable store("TEZMAR_STORE_URL", "https://127.0.0.1:9/");
    Running app(app_dir() / "quindal-window-test");
    StopAtEnd guard{app};
    auto found = desktop.wait_for("Tezmar", 120s);
    ASSERT_TRUE(found) << app.err();
    xdotool({"windowfocus", "--sync", std::to_string(*found)});
    ASSERT_TRUE(next_ring(app, [](const json::Value& r) { return r.contains("ready"); })) << "the page never reported; stderr:\n" << app.err();
    test::screenshot("window-pair-started.png");

    // Whatever the page wrote up to its end counts, the last drawings of the list among it.
    desktop.close(*found);
    EXPECT_EQ(app.wait_for_exit(60s), 0) << app.err();
    const std::string err = app.err();
    EXPECT_EQ(err.find("ResizeObserver"), std::string::npos) << "the console's errors: " << testing::PrintToString(console_errors(err));
}

// The fault: at 800×620 Shift+Tab back up to the account plaque scrolled the page only as far as the
// plaque's own edge (16 px), and the top of its ring was off the window.
TEST_F(PagePair_, shift_tab_back_to_the_plaque_shows_its_whole_ring_in_a_small_window)
{
    test::write_text(home() / ".local/share/app.quindal.desktop/WindowState.json", R"({"x":0,"y":0,"width":800,"height":620})");
    const auto stand_ins = phones();
    test::ScopedVariable script("TEZMAR_WINDOW_EXTRA_SCRIPT", probe("ring_probe.js"));
    test::ScopedVariable store("TEZMAR_STORE_URL", "https://127.0.0.1:9/");
    Running app(app_dir() / "quindal-window-test");
    StopAtEnd guard{app};
    auto found = desktop.wait_for("Tezmar", 120s);
    ASSERT_TRUE(found) << app.err();
    const std::string window = std::to_string(*found);
    xdotool({"windowfocus", "--sync", window});
    auto ready = next_ring(app, [](const json::Value& r) { return r.contains("ready"); });
    ASSERT_TRUE(ready) << "the page never reported; stderr:\n" << app.err();
    ASSERT_EQ((*ready)["view"], (json::Value{{"width", 800}, {"height", 620}})) << json::dump(*ready);

    // Down the page with Tab until it has scrolled well past the side bar; each press moves the
    // focus, so each is reported.
    std::optional<json::Value> down;
    for (int presses = 0; presses < 40 && !down; ++presses) {
        press(window, "Tab");
        auto moved = next_ring(app, [](const json::Value&) { return true; });
        ASSERT_TRUE(moved);
        if ((*moved)["scroll"].get<int>() > 200) down = moved;
    }
    ASSERT_TRUE(down) << "Tab never took the page down";

    // Back up with Shift+Tab to the plaque, the first control of the page.
    std::optional<json::Value> plaque;
    for (int presses = 0; presses < 60 && !plaque; ++presses) {
        press(window, "shift+Tab");
        auto moved = next_ring(app, [](const json::Value&) { return true; });
        ASSERT_TRUE(moved);
        if ((*moved)["plaque"] == true) plaque = moved;
    }
    ASSERT_TRUE(plaque) << "Shift+Tab never came back to the plaque";
    test::screenshot("window-800x620-shift-tab-to-plaque.png");
    SCOPED_TRACE(json::dump(*plaque));
    ASSERT_TRUE((*plaque)["ring"].is_object()) << "the plaque is ringed";
    EXPECT_GE((*plaque)["ring"]["top"].get<int>(), 0) << "the top of its ring is in the window";
    EXPECT_LE((*plaque)["ring"]["bottom"].get<int>(), 620) << "the bottom of its ring is in the window";

    desktop.close(*found);
    EXPECT_EQ(app.wait_for_exit(60s), 0) << app.err();
}

} // namespace
} // namespace quindal
