// The transfer page with two stand-in phones and their apps in the real window: what the page's
// console says as it starts, and where the page stands as the keys move the focus over it. WebKit
// lays out, observes and scrolls by its own rules, unlike the browser the page's other tests run in.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/desktop.hpp"
#include "support/temp_home.hpp"
#include "window_home.hpp"

namespace quindal {
namespace {

using test::StandInPhones;

class PagePair_ : public test::WindowHome {
protected:
    // Forty apps on the old phone, more than a window shows.
    std::unique_ptr<StandInPhones> phones() { return transfer_phones(40); }

    // The program with the ring probe, its window given the keyboard and the probe ready.
    std::unique_ptr<test::ProbedWindow> open_window()
    {
        test::ScopedVariable script("TEZMAR_WINDOW_EXTRA_SCRIPT", probe("ring_probe.js"));
        // No App Store here: the lookups fail at once.
        test::ScopedVariable store("TEZMAR_STORE_URL", "https://127.0.0.1:9/");
        return open_probed(app_dir() / "quindal-window-test", "ring", test::holding("ready"));
    }

    // Presses `key` until the focus stops where `wanted` accepts (at most `limit` presses).
    std::optional<json::Value> press_to(test::ProbedWindow& opened, const char* key, int limit, const test::ReportTest& wanted)
    {
        return press_until(opened, key, "ring", limit, wanted);
    }
};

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
    auto opened = open_window();
    ASSERT_TRUE(opened);
    test::screenshot("window-pair-started.png");

    // Whatever the page wrote up to its end counts, the last drawings of the list among it.
    close(*opened);
    const std::string err = opened->app.err();
    EXPECT_EQ(err.find("ResizeObserver"), std::string::npos) << "the console's errors: " << testing::PrintToString(console_errors(err));
}

// The fault: at 800×620 Shift+Tab back up to the account plaque scrolled the page only as far as the
// plaque's own edge (16 px), and the top of its ring was off the window.
TEST_F(PagePair_, shift_tab_back_to_the_plaque_shows_its_whole_ring_in_a_small_window)
{
    test::write_text(home() / ".local/share/app.quindal.desktop/WindowState.json", R"({"x":0,"y":0,"width":800,"height":620})");
    const auto stand_ins = phones();
    auto opened = open_window();
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->ready["view"], (json::Value{{"width", 800}, {"height", 620}})) << json::dump(opened->ready);

    // Down the page with Tab until it has scrolled well past the side bar, then back up with
    // Shift+Tab to the plaque, the first control of the page.
    ASSERT_TRUE(press_to(*opened, "Tab", 40, [](const json::Value& r) { return r["scroll"].get<int>() > 200; }))
        << "Tab never took the page down";
    auto plaque = press_to(*opened, "shift+Tab", 60, [](const json::Value& r) { return r["plaque"] == true; });
    ASSERT_TRUE(plaque) << "Shift+Tab never came back to the plaque";
    test::screenshot("window-800x620-shift-tab-to-plaque.png");
    SCOPED_TRACE(json::dump(*plaque));
    ASSERT_TRUE((*plaque)["ring"].is_object()) << "the plaque is ringed";
    EXPECT_GE((*plaque)["ring"]["top"].get<int>(), 0) << "the top of its ring is in the window";
    EXPECT_LE((*plaque)["ring"]["bottom"].get<int>(), 620) << "the bottom of its ring is in the window";
    EXPECT_EQ((*plaque)["cuts"], json::Value::array()) << "and nothing cuts its ring off";

    close(*opened);
}

} // namespace
} // namespace quindal
