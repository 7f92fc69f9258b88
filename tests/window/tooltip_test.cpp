// The window's own tooltips (a control's title, shown by GTK) around a click that opens a dialog,
// with the pointer moved and clicked through the X server as a person's is (xdotool), and the
// tooltip's window looked for on the display. Only this window shows them: the page's other tests
// run in a browser that draws no title tooltips.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/desktop.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "window_home.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path build_dir = TEZMAR_BUILD_DIR;

class Tooltip_ : public test::WindowHome {
protected:
    void move(const std::string& window, int x, int y)
    {
        xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
    }

    // Opens `page` through the side bar, rests the pointer on `target` to see its tooltip work, then
    // moves onto it and clicks at once, the dialog or menu it opens watched for a tooltip.
    void quick_click_leaves_no_tooltip(const fs::path& program, const char* page, const char* target, const char* shot)
    {
        test::ScopedVariable script("TEZMAR_WINDOW_EXTRA_SCRIPT", target_probe(page, target));
        // No App Store here: the lookups fail at once.
        test::ScopedVariable store("TEZMAR_STORE_URL", "https://127.0.0.1:9/");

        auto opened = open_probed(program, "target", test::holding("ready"));
        ASSERT_TRUE(opened);
        auto& [app, id, window, ready] = *opened;
        SCOPED_TRACE(json::dump(ready));
        ASSERT_NE(ready["title"], "") << "the control has a title to show";
        const int x = ready["ready"]["x"].get<int>(), y = ready["ready"]["y"].get<int>();
        const int away_x = ready["away"]["x"].get<int>(), away_y = ready["away"]["y"].get<int>();

        // The pointer resting on the control shows its tooltip: the window's tooltips still work,
        // and their delay under the machine's present load is measured.
        move(window, away_x, away_y);
        const auto rested = std::chrono::steady_clock::now();
        move(window, x, y);
        ASSERT_TRUE(test::eventually([&] { return desktop.shown_tooltip().has_value(); })) << "a resting pointer shows the title";
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - rested);
        move(window, away_x, away_y);
        ASSERT_TRUE(test::eventually([&] { return !desktop.shown_tooltip(); })) << "the tooltip goes with the pointer";

        // Onto the control and pressed at once, as a person clicks who does not wait for it.
        xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
        ASSERT_TRUE(test::next_report(app, "target", test::holding("opened")));
        // Nothing shows, so there is no sign to wait for: watched for four times what the resting
        // pointer took to show one, and never less than three seconds.
        const auto watch = std::max<std::chrono::milliseconds>(3s, 4 * delay);
        std::optional<test::Geometry> tooltip;
        test::eventually([&] { return (tooltip = desktop.shown_tooltip()).has_value(); }, watch);
        if (tooltip) ADD_FAILURE() << "a tooltip at " << *tooltip << " over what the click opened, watched for " << watch.count() << " ms";
        test::screenshot(shot);

        close(*opened);
    }
};

// The fault: WebKit learns the title under the pointer from its web process a moment after the
// pointer arrives; a quick click opened the dialog first, and the tooltip then showed over the
// dialog and stayed while the pointer rested.
TEST_F(Tooltip_, a_quick_click_on_a_library_card_s_details_leaves_no_tooltip_over_the_dialog)
{
    test::write_text(home() / ".local/share/app.quindal.desktop/Library/library.json", test::one_app_library);
    quick_click_leaves_no_tooltip(build_dir / "quindal-window-test", "Библиотека", R"(button[aria-label^="Подробнее"])",
                                               "window-no-tooltip-over-details.png");
}

TEST_F(Tooltip_, a_quick_click_on_a_phone_app_s_save_leaves_no_tooltip_over_the_dialog)
{
    using namespace test::plist;
    const auto phones = stand_in_phones(
        document(dict(key("ru.example.maps") + dict(str("CFBundleDisplayName", "Карты") + str("CFBundleShortVersionString", "18.2") +
                                                    test::StandInPhones::bought("313877526")))),
        document(dict("")));
    quick_click_leaves_no_tooltip(app_dir() / "quindal-window-test", nullptr, ".qd-lib:not([disabled])",
                                               "window-no-tooltip-over-save.png");
}

TEST_F(Tooltip_, a_quick_click_on_the_account_plaque_leaves_no_tooltip_over_its_menu)
{
    const auto tool = signed_in_tool();
    quick_click_leaves_no_tooltip(app_dir() / "quindal-window-test", nullptr, ".qd-plaque .qd-addr",
                                               "window-no-tooltip-over-account-menu.png");
}

} // namespace
} // namespace quindal
