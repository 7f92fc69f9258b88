// A press that brings the window the keyboard, in the real window under a virtual X display: the
// keyboard taken away by another program's window, then a click on the account plaque that gives
// it back (as a desktop that focuses a window on click does) or Enter right after it came back.
// Every focus of the window has the page read the account again from the App Store tool, so only
// a window whose focus comes and goes shows what a press meets then, and how often the tool runs
// and the phones are listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "common/json.hpp"
#include "support/desktop.hpp"
#include "support/eventually.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/temp_home.hpp"
#include "window_home.hpp"

namespace quindal {
namespace {

using namespace std::chrono_literals;

class Refocus_ : public test::WindowHome {
protected:
    std::optional<json::Value> next(test::ProbedWindow& opened, const char* key)
    {
        return test::next_report(opened.app, "refocus", test::holding(key));
    }
};

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// Another program's small window, that takes the keyboard away when told. The other window tests
// share the display, which starts with the keyboard following the pointer: it goes back to that.
struct OtherWindow {
    explicit OtherWindow(Display* x) : x(x), id(XCreateSimpleWindow(x, DefaultRootWindow(x), 1500, 900, 60, 60, 0, 0, 0))
    {
        XMapRaised(x, id);
        XSync(x, False);
    }
    ~OtherWindow()
    {
        XDestroyWindow(x, id);
        XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(x, False);
    }
    void take_keyboard() const
    {
        XSetInputFocus(x, id, RevertToParent, CurrentTime);
        XSync(x, False);
    }
    Display* x;
    ::Window id;
};

// The fault: each focus of the window read the account again, and until the App Store tool
// answered the plaque refused presses and remembered none, so a click that brought the window the
// keyboard, or Enter right after coming back to it, was lost every time.
TEST_F(Refocus_, a_click_or_enter_that_brings_the_window_the_keyboard_opens_the_sign_in_every_time)
{
    // Nobody signed in. Each read of the account a return begins waits for its answer until the end
    // (the probe holds it until F9), as a slow tool's may.
    test::IpatoolScenario tool(root(), tools_bin());
    tool.set("prepare", {{"lines", json::Json::array({json::Json{{"ready", true}}})}});
    tool.answer("auth info", {{"stderr", {test::error_line(test::keyring_not_found)}}, {"exit", 1}});
    // Two phones connected: each focus lists them again through the device library.
    const auto phones = transfer_phones(2);
    test::ScopedVariable script("TEZMAR_WINDOW_EXTRA_SCRIPT", probe("refocus_probe.js"));
    // No App Store here: the lookups fail at once.
    test::ScopedVariable store("TEZMAR_STORE_URL", "https://127.0.0.1:9/");
    auto opened = open_probed(app_dir() / "quindal-window-test", "refocus", test::holding("ready"), "window-refocus-not-ready.png");
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;
    const json::Value at = ready["at"];

    std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(nullptr));
    ASSERT_TRUE(display);
    const OtherWindow other(display.get());

    const std::vector<std::string> info = {"auth", "info"};
    const auto reads = [&] {
        int n = 0;
        for (const auto& args : tool.calls()) n += std::search(args.begin(), args.end(), info.begin(), info.end()) != args.end();
        return n;
    };
    // A return before the rounds, so that even the first click meets a read still waiting: WebKit
    // gives no order between the focus that begins a round's own read and the click that brought it.
    other.take_keyboard();
    ASSERT_TRUE(next(*opened, "blur")) << "the page never lost the keyboard";
    const int before_rounds = reads();
    xdotool({"windowfocus", window});
    ASSERT_TRUE(next(*opened, "focus")) << "the page never took the keyboard back";
    auto settled = next(*opened, "settled");
    ASSERT_TRUE(settled);
    ASSERT_TRUE(test::eventually([&] { return reads() > before_rounds; })) << "the focus had the tool asked again";
    const int first = reads();
    int listed = (*settled)["listed"].get<int>();
    for (const char* way : {"click", "Enter"}) {
        for (int round = 1; round <= 5; ++round) {
            SCOPED_TRACE(std::string(way) + ", round " + std::to_string(round));
            other.take_keyboard();
            ASSERT_TRUE(next(*opened, "blur")) << "the page never lost the keyboard";
            const int before = reads();
            if (std::string(way) == "click") {
                // The keyboard back and the click at once, a few milliseconds apart.
                xdotool({"mousemove", "--window", window, std::to_string(at["x"].get<int>()), std::to_string(at["y"].get<int>()),
                         "windowfocus", window, "click", "1"});
            } else {
                // The keyboard back, as Alt+Tab brings it, and Enter once the page has it.
                xdotool({"windowfocus", window});
                ASSERT_TRUE(next(*opened, "focus")) << "the page never took the keyboard back";
                xdotool({"key", "Return"});
            }
            auto pressed = next(*opened, "press");
            ASSERT_TRUE(pressed);
            EXPECT_EQ((*pressed)["press"], way) << json::dump(*pressed);
            if (std::string(way) == "Enter") {
                EXPECT_EQ((*pressed)["plaque"], true) << "Enter pressed the plaque";
            }
            // The press met reads of the account still waiting for their answer: the earlier
            // returns', and for Enter the one its own return began.
            EXPECT_GT((*pressed)["reading"].get<int>(), 0) << json::dump(*pressed);
            auto shown = next(*opened, "dialog");
            ASSERT_TRUE(shown && (*shown)["dialog"] == true) << "the sign-in never opened; stderr:\n" << app.err();
            EXPECT_TRUE(test::eventually([&] { return reads() > before; })) << "the focus had the tool asked again";
            if (round == 1) test::screenshot(std::string("window-refocus-") + way + ".png");
            // Escape closes it and gives the plaque the focus back, for the next round's Enter.
            press(window, "Escape");
            auto gone = next(*opened, "dialog");
            ASSERT_TRUE(gone && (*gone)["dialog"] == false);
            // The fault: WebKitGTK tells the page of one return of the keyboard twice, and each
            // had the account read.
            EXPECT_EQ((*gone)["sent"], 1) << "reads of the account for one return of the keyboard";
            // The same fault had the phones listed twice.
            auto quiet = next(*opened, "quiet");
            ASSERT_TRUE(quiet);
            EXPECT_EQ((*quiet)["listed"].get<int>() - listed, 1) << "listings of the phones for one return of the keyboard";
            listed = (*quiet)["listed"].get<int>();
        }
    }
    // As the tool's own log tells: one run for each return of the keyboard.
    EXPECT_TRUE(test::eventually([&] { return reads() - first >= 10; }));
    EXPECT_EQ(reads() - first, 10);
    // Every read the returns began, the one before the rounds included, was still waiting.
    press(window, "F9");
    auto released = next(*opened, "released");
    ASSERT_TRUE(released);
    EXPECT_EQ((*released)["released"], 11);
    close(*opened);
}

} // namespace
} // namespace quindal
