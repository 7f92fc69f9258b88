// The keyboard focus in the real window, with keys and clicks sent through the X server as a
// person's are (xdotool): whether it is ringed and where the page scrolls it. WebKit decides both
// for itself, unlike the browser the page's other tests run in, so only this window shows what a
// keyboard user sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/catalog_service.hpp"
#include "support/desktop.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "ring_pixels.hpp"
#include "window_home.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Running;

const fs::path build_dir = TEZMAR_BUILD_DIR;

std::optional<json::Value> next_focus(Running& app, const test::ReportTest& wanted)
{
    return test::next_report(app, "focus", wanted);
}

bool is_ready(const json::Value& focus) { return focus["where"] == "ready"; }
bool in_dialog(const json::Value& focus) { return focus["where"] == "dialog"; }
bool on_plaque(const json::Value& focus) { return focus["where"] == "plaque"; }

class Focus_ : public test::WindowHome {
protected:
    // Starts `program` with the focus probe, which first waits for `wait` too when given, answers
    // F8 with the next of `shown` once drawn and holds the answers to the commands `held` names
    // until F9 (each reported under "focusHeld" as it is held); finds the window, hands it the
    // keyboard and waits for the probe's first report. Nothing, with the failure told, when any of
    // these does not come. Each report of the focus tells the frames drawn with the focus on the
    // body so far, from the test's first key or click.
    // `before` is a script run ahead of the probe, as the page loads.
    std::unique_ptr<test::ProbedWindow> open_window(const fs::path& program, const char* wait = nullptr,
                                                    const std::vector<std::string>& shown = {},
                                                    const std::vector<std::string>& held = {}, const std::string& before = {})
    {
        std::string scripts = probe("focus_probe.js");
        if (wait != nullptr || !shown.empty() || !held.empty() || !before.empty()) {
            json::Json settings = {{"shown", shown}, {"hold", held}};
            if (wait != nullptr) settings["wait"] = wait;
            const fs::path setting = root() / "probe_focus.js";
            test::write_text(setting, "window.focusProbe = " + json::dump(settings) + ";\n" + before + "\n");
            const fs::path here = fs::path(TEZMAR_SOURCE_DIR) / "tests/window";
            scripts = (here / "probe_kit.js").string() + ":" + setting.string() + ":" + (here / "focus_probe.js").string();
        }
        test::ScopedVariable script("TEZMAR_WINDOW_EXTRA_SCRIPT", scripts);
        return open_probed(program, "focus", is_ready, "window-focus-probe-not-ready.png", 600s);
    }

    // Presses `key` until the focus stops where `wanted` accepts (at most `limit` presses).
    std::optional<json::Value> press_to(test::ProbedWindow& opened, const char* key, int limit, const test::ReportTest& wanted,
                                         const test::ReportTest& step = test::any_report)
    {
        return press_until(opened, key, "focus", limit, wanted, step);
    }

    // Nobody signed in: a click on the plaque opens the sign-in dialog. Its first report of the
    // focus.
    std::optional<json::Value> sign_in_from_the_plaque(test::ProbedWindow& opened)
    {
        click(opened.window, opened.ready["at"]);
        auto field = next_focus(opened.app, in_dialog);
        if (!field) ADD_FAILURE() << "the sign-in dialog never took the focus; stderr:\n" << opened.app.err();
        return field;
    }

    // The account menu opened from the plaque, and from its last row, «Добавить Apple ID», the
    // sign-in dialog: the dialog's first report of the focus.
    std::optional<json::Value> sign_in_from_the_menu(test::ProbedWindow& opened)
    {
        click(opened.window, opened.ready["at"]);
        if (!next_focus(opened.app, [](const json::Value& f) { return f["menu"] == true; })) {
            ADD_FAILURE() << "the menu never took the focus; stderr:\n" << opened.app.err();
            return std::nullopt;
        }
        press(opened.window, "Up");
        if (!next_focus(opened.app, [](const json::Value& f) { return f["name"].get<std::string>().starts_with("Добавить Apple ID"); })) {
            ADD_FAILURE() << "Up never reached «Добавить Apple ID»";
            return std::nullopt;
        }
        press(opened.window, "Return");
        return next_focus(opened.app, in_dialog);
    }

    // Presses `key` until the focus comes back round to where the first press took it (at most
    // `limit` presses), checking every stop with `check`; the stops' names, in order.
    std::vector<std::string> walk_round(test::ProbedWindow& opened, const char* key, int limit,
                                        const std::function<void(const json::Value&)>& check)
    {
        std::vector<std::string> round;
        for (int presses = 0; presses < limit; ++presses) {
            press(opened.window, key);
            auto moved = next_focus(opened.app, test::any_report);
            if (!moved) {
                ADD_FAILURE() << "no move of the focus reported after " << (round.empty() ? "the start" : round.back());
                break;
            }
            const std::string stop = (*moved)["name"].get<std::string>();
            SCOPED_TRACE(key + std::string(" onto «") + stop + "» after " + std::to_string(presses) + " presses: " + json::dump(*moved));
            check(*moved);
            if (round.size() > 1 && stop == round.front()) return round;
            round.push_back(stop);
        }
        ADD_FAILURE() << key << " never came round in " << limit << " presses";
        return round;
    }
};

// The fault: once a click has moved the focus, WebKit leaves unmarked every focus a script moves
// until the browser moves one itself. A dialog opened with a click moves the focus itself on Tab,
// and gives it back to its opener on Escape, so no control showed a ring however many keys were
// pressed.
TEST_F(Focus_, keys_ring_the_focus_a_dialog_moves_after_a_click_and_a_click_rings_nothing)
{
    auto opened = open_window(build_dir / "quindal-window-test");
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    // A click on the plaque opens the sign-in dialog, its e-mail field taking the focus.
    auto field = sign_in_from_the_plaque(*opened);
    ASSERT_TRUE(field);
    SCOPED_TRACE(json::dump(*field));

    press(window, "Tab");
    auto tabbed = next_focus(app, [&](const json::Value& f) { return in_dialog(f) && f["control"] != (*field)["control"]; });
    ASSERT_TRUE(tabbed);
    EXPECT_NE((*tabbed)["ring"], nullptr) << "the control Tab reached is ringed: " << json::dump(*tabbed);
    test::screenshot("window-dialog-keyboard-focus.png");

    press(window, "Escape");
    auto back = next_focus(app, on_plaque);
    ASSERT_TRUE(back);
    EXPECT_NE((*back)["ring"], nullptr) << "the opener is ringed when Escape gives it the focus back: " << json::dump(*back);

    // The same way out with the mouse after the keys: the opener takes the focus back unmarked.
    click(window, (*back)["at"]);
    auto again = next_focus(app, in_dialog);
    ASSERT_TRUE(again);
    click(window, (*again)["cancel"]);
    auto clicked = next_focus(app, on_plaque);
    ASSERT_TRUE(clicked);
    EXPECT_EQ((*clicked)["ring"], nullptr) << "no ring after a click: " << json::dump(*clicked);

    close(*opened);
}

// The fault: the delete question took the place of the row of buttons, and the focus fell to the
// page's body when it opened and again when its «Отмена» closed it.
TEST_F(Focus_, the_delete_question_rings_its_safe_choice_and_then_the_button_that_asked)
{
    test::write_text(home() / ".local/share/app.quindal.desktop/Library/library.json", test::one_app_library);
    test::ScopedVariable script("TEZMAR_WINDOW_EXTRA_SCRIPT",
                                target_probe("Библиотека", R"(button[aria-label^="Подробнее"])", {"focus_probe.js"}));
    // No App Store here: the lookups fail at once.
    test::ScopedVariable store("TEZMAR_STORE_URL", "https://127.0.0.1:9/");
    auto opened = start_window(build_dir / "quindal-window-test");
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;
    // Both probes ready, in either order: the details button found, the focus watched.
    std::optional<json::Value> details;
    bool watching = false;
    const auto until = std::chrono::steady_clock::now() + test::HANG_GUARD;
    while ((!details || !watching) && std::chrono::steady_clock::now() < until) {
        auto line = app.next_line("probe ", std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now()));
        if (!line) break;
        auto parsed = json::parse(*line, json::Duplicates::Refuse);
        if (!parsed) continue;
        if (parsed->contains("target") && (*parsed)["target"].contains("ready")) details = (*parsed)["target"]["ready"];
        if (parsed->contains("focus") && (*parsed)["focus"]["where"] == "ready") watching = true;
        ASSERT_FALSE(parsed->contains("target") && (*parsed)["target"].contains("error")) << *line;
    }
    ASSERT_TRUE(details && watching) << "the page never reported; stderr:\n" << app.err();

    click(window, *details);
    ASSERT_TRUE(next_focus(app, in_dialog)) << app.err();
    const auto named = [](const char* name) { return [name](const json::Value& f) { return in_dialog(f) && f["name"] == name; }; };
    // Tab on through the dialog to «Удалить», every stop in the dialog.
    ASSERT_TRUE(press_to(*opened, "Tab", 30, named("Удалить"), in_dialog)) << "Tab never reached «Удалить»";

    press(window, "Return");
    auto safe = next_focus(app, [](const json::Value& f) { return f["where"] != "dialog" || f["name"] != "Удалить"; });
    ASSERT_TRUE(safe);
    EXPECT_TRUE(named("Отмена")(*safe)) << "the question's safe choice has the focus: " << json::dump(*safe);
    EXPECT_NE((*safe)["ring"], nullptr) << "and is ringed: " << json::dump(*safe);
    test::screenshot("window-delete-question-focus.png");

    press(window, "Return");
    auto back = next_focus(app, [](const json::Value& f) { return f["name"] != "Отмена"; });
    ASSERT_TRUE(back);
    EXPECT_TRUE(named("Удалить")(*back)) << "the button that asked has the focus again: " << json::dump(*back);
    EXPECT_NE((*back)["ring"], nullptr) << "and is ringed: " << json::dump(*back);

    close(*opened);
}

// The faults: Tab past the account menu's last item went on to the side bar's buttons under the
// menu, still open; and the sign-in dialog opened from the menu's row, gone with the menu, left the
// focus on the page's body when Escape closed it.
TEST_F(Focus_, tab_out_of_the_account_menu_closes_it_and_its_sign_in_dialog_gives_the_focus_to_the_plaque)
{
    const auto tool = signed_in_tool();
    auto opened = open_window(app_dir() / "quindal-window-test");
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    click(window, ready["at"]);
    ASSERT_TRUE(next_focus(app, [](const json::Value& f) { return f["menu"] == true; })) << app.err();
    // Tab on through the menu and out of it.
    auto out = press_to(*opened, "Tab", 10, [](const json::Value& f) { return f["name"] == "Перенос"; });
    ASSERT_TRUE(out) << "Tab never left the menu";
    EXPECT_EQ((*out)["menu"], false) << "the menu closed as the focus left it: " << json::dump(*out);
    EXPECT_NE((*out)["ring"], nullptr) << "the control after it is ringed: " << json::dump(*out);
    test::screenshot("window-tab-out-of-account-menu.png");

    // The menu again, and the sign-in dialog from its last row.
    ASSERT_TRUE(sign_in_from_the_menu(*opened));
    press(window, "Escape");
    auto back = next_focus(app, [](const json::Value& f) { return !in_dialog(f); });
    ASSERT_TRUE(back);
    EXPECT_TRUE(on_plaque(*back)) << "the plaque has the focus again: " << json::dump(*back);
    EXPECT_NE((*back)["ring"], nullptr) << "and is ringed: " << json::dump(*back);

    close(*opened);
}

// The fault: WebKitGTK names Shift+Tab "Unidentified" (the X key ISO_Left_Tab), so the dialogs'
// trap let it through and, from a dialog's first control, the focus went to the page behind the dim.
TEST_F(Focus_, shift_tab_goes_round_a_dialog_backwards_from_its_first_control)
{
    auto opened = open_window(build_dir / "quindal-window-test");
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    // The sign-in dialog's e-mail field (its first control) takes the focus.
    auto field = sign_in_from_the_plaque(*opened);
    ASSERT_TRUE(field);
    ASSERT_EQ((*field)["control"], "input email") << json::dump(*field);

    // Each press moves the focus, so each is reported; the round ends back on the field.
    std::vector<std::string> round;
    bool came_round = false;
    for (int presses = 0; presses < 10 && !came_round; ++presses) {
        press(window, "shift+Tab");
        auto moved = next_focus(app, [](const json::Value&) { return true; });
        ASSERT_TRUE(moved);
        ASSERT_TRUE(in_dialog(*moved)) << "Shift+Tab left the dialog: " << json::dump(*moved);
        if (presses == 0) test::screenshot("window-dialog-after-shift-tab.png");
        came_round = (*moved)["control"] == (*field)["control"];
        if (came_round) break;
        // (The field shows its focus on its frame.)
        EXPECT_NE((*moved)["ring"], nullptr) << "the control Shift+Tab reached is ringed: " << json::dump(*moved);
        round.push_back((*moved)["name"].get<std::string>());
    }
    EXPECT_TRUE(came_round) << "Shift+Tab never came back to the field";
    EXPECT_FALSE(round.empty()) << "Shift+Tab went round the field alone";

    close(*opened);
}

// The fault: Tab past the page's last control («Телефон не появляется?») handed the focus to the
// window, and for one press nothing in the page had it.
TEST_F(Focus_, tab_goes_round_the_page_with_every_stop_on_a_control)
{
    auto opened = open_window(build_dir / "quindal-window-test");
    ASSERT_TRUE(opened);

    for (const char* key : {"Tab", "shift+Tab"}) {
        SCOPED_TRACE(key);
        const auto round = walk_round(*opened, key, 40, [](const json::Value& stop) { EXPECT_NE(stop["where"], "body"); });
        EXPECT_NE(std::find(round.begin(), round.end(), "Телефон не появляется?"), round.end()) << "the round passes the help link";
    }

    close(*opened);
}

// The fault: the focus given back to the account plaque after Escape closed the sign-in dialog
// scrolled the document, in a short window so far that the plaque holding the focus was out of sight.
TEST_F(Focus_, the_focus_given_back_after_escape_moves_nothing_in_a_small_window)
{
    test::write_text(home() / ".local/share/app.quindal.desktop/WindowState.json", R"({"x":0,"y":0,"width":800,"height":620})");
    const auto tool = signed_in_tool();
    auto opened = open_window(app_dir() / "quindal-window-test");
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;
    ASSERT_EQ(ready["view"], (json::Value{{"width", 800}, {"height", 620}})) << json::dump(ready);

    // The account menu's last row, «Добавить Apple ID», opens the sign-in dialog.
    auto shown = sign_in_from_the_menu(*opened);
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["scroll"], ready["scroll"]) << "the document kept its place as the dialog opened: " << json::dump(*shown);
    press(window, "Escape");
    auto back = next_focus(app, [](const json::Value& f) { return !in_dialog(f); });
    ASSERT_TRUE(back);
    test::screenshot("window-800x620-after-escape.png");
    ASSERT_TRUE(on_plaque(*back)) << json::dump(*back);
    EXPECT_EQ((*back)["scroll"], ready["scroll"]) << "the document kept its place: " << json::dump(*back);
    EXPECT_EQ((*back)["side"], ready["side"]) << "the side bar kept its place: " << json::dump(*back);
    EXPECT_GE((*back)["box"]["top"].get<int>(), 0) << "the plaque is in sight: " << json::dump(*back);
    EXPECT_LE((*back)["box"]["bottom"].get<int>(), 620) << "the plaque is in sight: " << json::dump(*back);
    EXPECT_NE((*back)["ring"], nullptr) << "and is ringed: " << json::dump(*back);

    close(*opened);
}

// The fault: a card reached with Tab was scrolled only as far as the window's edge, its name and
// status left under the dock that sticks there.
TEST_F(Focus_, a_card_reached_with_tab_shows_whole_above_the_dock)
{
    // Forty apps on the old phone, more than the window shows.
    const auto phones = transfer_phones(40);
    test::ScopedVariable script("TEZMAR_WINDOW_EXTRA_SCRIPT", probe("dock_probe.js"));
    // No App Store here: the lookups fail at once.
    test::ScopedVariable store("TEZMAR_STORE_URL", "https://127.0.0.1:9/");

    auto opened = open_probed(app_dir() / "quindal-window-test", "dock", test::holding("ready"), "window-dock-not-ready.png");
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;
    SCOPED_TRACE(json::dump(ready));
    ASSERT_GT(ready["card"]["bottom"].get<int>(), ready["dock"]["top"].get<int>()) << "the card starts under the dock";

    press(window, "Tab");
    auto focused = test::next_report(app, "dock", test::holding("focused"));
    ASSERT_TRUE(focused);
    EXPECT_EQ((*focused)["focused"], ready["ready"]) << "Tab went on to the card";
    EXPECT_GE((*focused)["card"]["top"].get<int>(), 0) << json::dump(*focused);
    EXPECT_LE((*focused)["card"]["bottom"].get<int>(), (*focused)["dock"]["top"].get<int>())
        << "the card whole above the dock: " << json::dump(*focused);
    test::screenshot("window-card-above-dock.png");

    close(*opened);
}

// A stop of a walk round with the keys: a control that the person sees holding the focus, ringed,
// its ring cut by no box that clips and by no edge of the window, and with nothing drawn over it.
void expect_seen(const json::Value& stop, const json::Value& view)
{
    EXPECT_NE(stop["where"], "body") << "the focus fell to the page's body";
    if (stop["where"] == "body") return;
    EXPECT_NE(stop["ring"], nullptr) << "ringed";
    EXPECT_EQ(stop["cuts"], json::Value::array()) << "its ring whole: nothing clips it";
    EXPECT_EQ(stop["covered"], false) << "nothing drawn over it";
    EXPECT_GE(stop["box"]["top"].get<int>(), 0) << "its top in the window";
    EXPECT_LE(stop["box"]["bottom"].get<int>(), view["height"].get<int>()) << "its bottom in the window";
}

// The fault: Tab onto «Ещё приложения» had WebKit scroll the page to the dock's place at its end,
// where the cue hid itself, and the focus fell to the page's body with no ring anywhere.
TEST_F(Focus_, tab_and_shift_tab_go_round_the_transfer_page_with_phones_every_stop_seen)
{
    // No App Store here: the lookups fail at once.
    test::ScopedVariable store("TEZMAR_STORE_URL", "https://127.0.0.1:9/");
    // The new phone holds a placeholder, so it receives.
    const auto phones = transfer_phones(24);
    for (const auto& [width, height] : {std::pair{1280, 800}, std::pair{800, 620}}) {
        SCOPED_TRACE(std::to_string(width) + "×" + std::to_string(height));
        test::write_text(home() / ".local/share/app.quindal.desktop/WindowState.json",
                         json::dump(json::Json{{"x", 0}, {"y", 0}, {"width", width}, {"height", height}}));
        // The rounds start once the App Store has answered for every card (the dock's button is
        // enabled then): a card that changes section as an answer comes is drawn anew, and a
        // round on a loaded machine lost the focus with it.
        auto opened = open_window(app_dir() / "quindal-window-test", ".qd-dock .qd-dbtn.primary:not(:disabled)");
        ASSERT_TRUE(opened);
        const json::Value& view = opened->ready["view"];
        ASSERT_EQ(view, (json::Value{{"width", width}, {"height", height}}));
        for (const char* key : {"Tab", "shift+Tab"}) {
            int cards = 0;
            const auto round = walk_round(*opened, key, 90, [&](const json::Value& stop) {
                expect_seen(stop, view);
                cards += stop["card"] == true ? 1 : 0;
            });
            EXPECT_GE(cards, 24) << key << " passes every card: " << ::testing::PrintToString(round);
            EXPECT_NE(std::find(round.begin(), round.end(), "Перенос"), round.end()) << key << " passes the side bar";
        }
        test::screenshot("window-transfer-round-" + std::to_string(width) + ".png");
        close(*opened);
    }
}

// The fault: at 1280×800 the library's group menu, widened by its new-group form, ran past the
// window's right edge from under its button, «Создать» and its ring cut off by 10 px.
TEST_F(Focus_, the_group_menu_with_its_new_group_form_stays_inside_the_window_its_create_button_ringed_whole)
{
    test::write_text(home() / ".local/share/app.quindal.desktop/Library/library.json", test::one_app_library);
    // No App Store here: the lookups fail at once.
    test::ScopedVariable store("TEZMAR_STORE_URL", "https://127.0.0.1:9/");
    // The window's usual size, and the smallest it allows (config/app.json).
    for (const auto& [width, height] : {std::pair{1280, 800}, std::pair{760, 620}}) {
        SCOPED_TRACE(std::to_string(width) + "×" + std::to_string(height));
        test::write_text(home() / ".local/share/app.quindal.desktop/WindowState.json",
                         json::dump(json::Json{{"x", 0}, {"y", 0}, {"width", width}, {"height", height}}));
        test::ScopedVariable script("TEZMAR_WINDOW_EXTRA_SCRIPT", target_probe("Библиотека", ".qd-libapps .qd-ddbtn", {"focus_probe.js"}));
        auto opened = start_window(build_dir / "quindal-window-test");
        ASSERT_TRUE(opened);
        auto& [app, id, window, ready] = *opened;
        // Both probes ready, in either order: the menu's button found, the focus watched.
        std::optional<json::Value> menu_button;
        bool watching = false;
        const auto until = std::chrono::steady_clock::now() + test::HANG_GUARD;
        while ((!menu_button || !watching) && std::chrono::steady_clock::now() < until) {
            auto line = app.next_line("probe ", std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now()));
            if (!line) break;
            auto parsed = json::parse(*line, json::Duplicates::Refuse);
            if (!parsed) continue;
            if (parsed->contains("target") && (*parsed)["target"].contains("ready")) menu_button = (*parsed)["target"]["ready"];
            if (parsed->contains("focus") && (*parsed)["focus"]["where"] == "ready") watching = true;
            ASSERT_FALSE(parsed->contains("target") && (*parsed)["target"].contains("error")) << *line;
        }
        ASSERT_TRUE(menu_button && watching) << "the page never reported; stderr:\n" << app.err();

        click(window, *menu_button);
        ASSERT_TRUE(next_focus(app, [](const json::Value& f) { return f["menu"] == true; })) << "the menu never took the focus; " << app.err();
        const auto named = [](const char* name) { return [name](const json::Value& f) { return f["name"] == name; }; };
        ASSERT_TRUE(press_to(*opened, "Tab", 10, named("Новая группа"))) << "Tab never reached «Новая группа»";
        press(window, "Return");
        ASSERT_TRUE(next_focus(app, [](const json::Value& f) { return f["control"] == "input text"; })) << "the name field never took the focus";
        xdotool({"windowfocus", "--sync", window});
        xdotool({"type", "--delay", "20", "Trips"});
        press(window, "Tab");
        auto create = next_focus(app, named("Создать"));
        ASSERT_TRUE(create) << app.err();
        test::screenshot("window-group-menu-new-" + std::to_string(width) + ".png");
        EXPECT_EQ((*create)["menu"], true) << "the menu still open: " << json::dump(*create);
        EXPECT_EQ((*create)["view"], (json::Value{{"width", width}, {"height", height}})) << json::dump(*create);
        expect_seen(*create, (*create)["view"]);

        close(*opened);
    }
}

// The run of the transfer page over the stand-in phones, nobody signed in unless `account` names
// who is: each app refused by the App Store, so that a run ends at once, unless the downloads hang.
class RunFocus_ : public Focus_ {
protected:
    void SetUp() override
    {
        Focus_::SetUp();
        m_tool = std::make_unique<test::IpatoolScenario>(root(), tools_bin());
        m_tool->set("state", (root() / "ipatool-account.json").string());
        m_tool->set("prepare", {{"lines", json::Json::array({json::Json{{"ready", true}}})}});
        m_tool->answer("download", {{"stdout", {test::error_line("the requested app is not available")}}, {"exit", 1}});
        m_phones = transfer_phones(4);
    }

    // Signed in as the old phone's owner, whose apps the App Store gives; each download then
    // hangs until the run stops it.
    void signed_in_as_the_owner_downloads_hang()
    {
        test::write_text(root() / "ipatool-account.json",
                         R"({"email":"anna@example.com","name":"Anna","dsid":"77","storeFront":"143469"})");
        m_tool->answer("download", {{"hang", true}});
    }

    // Signed in as someone other than the old phone's owner, who bought its apps.
    void signed_in_as_another()
    {
        test::write_text(root() / "ipatool-account.json",
                         R"({"email":"boris@example.com","name":"Boris","dsid":"88","storeFront":"143469"})");
    }

    // Signed in as the old phone's owner, each app refused by the App Store: a run ends at once.
    void signed_in_as_the_owner()
    {
        test::write_text(root() / "ipatool-account.json",
                         R"({"email":"anna@example.com","name":"Anna","dsid":"77","storeFront":"143469"})");
    }

    // A sign-out that never ends while the test looks.
    void sign_out_hangs() { m_tool->answer("auth revoke", {{"hang", true}}); }

    // The window once the App Store has answered for every card (the start button is enabled then);
    // F8 waits for the next of `shown`.
    std::unique_ptr<test::ProbedWindow> open_transfer(const std::vector<std::string>& shown = {})
    {
        return open_window(app_dir() / "quindal-window-test", ".qd-dock .qd-dbtn.primary:not(:disabled)", shown);
    }

    // Until the next selector the window was opened with is drawn and takes presses.
    void wait_for_shown(test::ProbedWindow& opened) { ASSERT_TRUE(shown(opened)) << opened.app.err(); }

    // The same, with where the focus then stands.
    std::optional<json::Value> shown(test::ProbedWindow& opened)
    {
        press(opened.window, "F8");
        return test::next_report(opened.app, "focusShown", test::holding("shown"));
    }

    // Tab to the start bar's button and Enter on it; the first report of the focus after the press.
    std::optional<json::Value> start_the_run(test::ProbedWindow& opened)
    {
        const auto start = [](const json::Value& f) { return f["cls"].get<std::string>().find("kept") != std::string::npos; };
        if (!press_to(opened, "Tab", 60, start)) {
            ADD_FAILURE() << "Tab never reached the start button";
            return std::nullopt;
        }
        press(opened.window, "Return");
        return next_focus(opened.app, [](const json::Value& f) { return !f["cls"].get<std::string>().ends_with("kept"); });
    }

    // Once the next selector the window was opened with is drawn: Shift+Tab to the dock's control
    // named `name` and Enter on it. The next stop of the focus must be the dock's main button, seen
    // and ringed.
    void press_and_expect_main(test::ProbedWindow& opened, const char* name)
    {
        SCOPED_TRACE(name);
        wait_for_shown(opened);
        const auto named = [name](const json::Value& f) { return f["name"] == name; };
        ASSERT_TRUE(press_to(opened, "shift+Tab", 10, named)) << "Shift+Tab never reached «" << name << "»";
        press(opened.window, "Return");
        auto next = next_focus(opened.app, [name](const json::Value& f) { return f["name"] != name; });
        ASSERT_TRUE(next) << opened.app.err();
        EXPECT_EQ((*next)["dockMain"], true) << "the dock's main button has the focus: " << json::dump(*next);
        expect_seen(*next, opened.ready["view"]);
    }

    // Only `udids` of the two phones connected from now on, and the page told, as the device watch
    // tells it (F4: the stand-in device library tells of no phone coming or going once started).
    void connect(test::ProbedWindow& opened, const std::vector<std::string>& udids)
    {
        m_phones->connected(udids);
        press(opened.window, "F4");
    }

private:
    std::unique_ptr<test::IpatoolScenario> m_tool;
    std::unique_ptr<test::StandInPhones> m_phones;
};

// The faults: the start button went with its bar as the run's dock took its place, and the focus
// fell to the page's body; the sign-in dialog that the run opened then had nothing to give it back
// to, and Escape, which ends the run, left it on the body.
TEST_F(RunFocus_, escape_in_the_sign_in_a_run_opened_gives_the_focus_to_the_dock)
{
    auto opened = open_transfer();
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    auto started = start_the_run(*opened);
    ASSERT_TRUE(started);
    // The dialog may take the focus before the dock's button is reported.
    if (!in_dialog(*started)) {
        EXPECT_EQ((*started)["dockMain"], true) << "the run's dock took the focus: " << json::dump(*started);
    }
    auto field = in_dialog(*started) ? started : next_focus(app, in_dialog);
    ASSERT_TRUE(field) << "the run never asked for a sign-in; stderr:\n" << app.err();
    test::screenshot("window-run-sign-in.png");

    press(window, "Escape");
    auto back = next_focus(app, [](const json::Value& f) { return !in_dialog(f); });
    ASSERT_TRUE(back) << app.err();
    EXPECT_EQ((*back)["dockMain"], true) << "the dock's main button has the focus: " << json::dump(*back);
    expect_seen(*back, ready["view"]);
    test::screenshot("window-run-after-escape.png");

    close(*opened);
}

// The fault: the offer to go on under the Apple ID signed in took «Пропустить эти приложения» away
// with it, and the end's «Выйти из аккаунта», disabled while it signed out, went with the account:
// each left the focus on the page's body.
TEST_F(RunFocus_, skipping_the_offer_and_signing_out_at_the_end_give_the_focus_to_the_dock)
{
    signed_in_as_another();
    auto opened = open_transfer({".qd-dock .qd-dalt", ".qd-dock .qd-bar-act.done .qd-dbtn.danger"});
    ASSERT_TRUE(opened);

    ASSERT_TRUE(start_the_run(*opened));
    press_and_expect_main(*opened, "Пропустить эти приложения");
    test::screenshot("window-run-after-skip.png");
    press_and_expect_main(*opened, "Выйти из аккаунта");
    test::screenshot("window-run-after-sign-out.png");

    close(*opened);
}

// The fault: «Остановить» turned into «Останавливаем…», disabled, and its focus fell to the page's
// body, where it stayed once the run had ended.
TEST_F(RunFocus_, stopping_a_run_keeps_the_focus_on_the_dock_until_it_closes_the_run)
{
    signed_in_as_the_owner_downloads_hang();
    auto opened = open_transfer({".qd-dock .qd-prog", ".qd-dock .qd-bar-act.done"});
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    ASSERT_TRUE(start_the_run(*opened));
    auto working = shown(*opened);
    ASSERT_TRUE(working) << app.err();
    ASSERT_EQ((*working)["name"], "Остановить") << json::dump(*working);
    ASSERT_EQ((*working)["dockMain"], true) << json::dump(*working);
    press(window, "Return");

    auto ended = shown(*opened);
    ASSERT_TRUE(ended) << "the run never ended; stderr:\n" << app.err();
    EXPECT_EQ((*ended)["dockMain"], true) << "the dock's main button has the focus: " << json::dump(*ended);
    EXPECT_EQ((*ended)["name"], "Закрыть") << json::dump(*ended);
    expect_seen(*ended, ready["view"]);
    test::screenshot("window-run-after-stop.png");

    close(*opened);
}

// The fault: «Перечитать телефоны», disabled while it read the phones again, dropped its focus to
// the page's body.
TEST_F(RunFocus_, reading_the_phones_again_keeps_the_focus_on_its_button)
{
    auto opened = open_transfer({".qd-phones .qd-refresh:not(.spinning)"});
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    const auto refresh = [](const json::Value& f) { return f["name"] == "Перечитать телефоны"; };
    ASSERT_TRUE(press_to(*opened, "Tab", 40, refresh)) << "Tab never reached «Перечитать телефоны»";
    press(window, "Return");
    // Read while the phones are read or once they have been, whichever comes: a disabled button
    // had dropped the focus in both.
    auto after = shown(*opened);
    ASSERT_TRUE(after) << app.err();
    EXPECT_TRUE(refresh(*after)) << "the button keeps the focus: " << json::dump(*after);
    expect_seen(*after, ready["view"]);

    close(*opened);
}

// The fault: the run's «Выйти из аккаунта» kept the focus as «Выходим…» while it signed out, its
// ring faded with the disabled look down to a trace.
TEST_F(RunFocus_, signing_out_at_the_end_keeps_a_whole_ring_on_its_button)
{
    signed_in_as_another();
    sign_out_hangs();
    auto opened = open_transfer({".qd-dock .qd-dalt", ".qd-dock .qd-bar-act.done .qd-dbtn.danger",
                                 ".qd-dock .qd-dbtn.danger[aria-disabled=\"true\"]"});
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    ASSERT_TRUE(start_the_run(*opened));
    press_and_expect_main(*opened, "Пропустить эти приложения");
    wait_for_shown(*opened);
    const auto sign_out = [](const json::Value& f) { return f["name"] == "Выйти из аккаунта"; };
    ASSERT_TRUE(press_to(*opened, "shift+Tab", 10, sign_out)) << "Shift+Tab never reached «Выйти из аккаунта»";
    press(window, "Return");
    auto leaving = shown(*opened);
    ASSERT_TRUE(leaving) << app.err();
    test::screenshot("window-run-signing-out.png");
    EXPECT_EQ((*leaving)["name"], "Выходим…") << "the button keeps the focus while it signs out: " << json::dump(*leaving);
    EXPECT_EQ((*leaving)["unavailable"], true) << json::dump(*leaving);
    expect_seen(*leaving, ready["view"]);
    test::expect_ring_shown(*leaving, id);

    close(*opened);
}

// The fault: «Попробовать под текущим» went with the offer, and the focus fell to the page's body.
TEST_F(RunFocus_, going_on_under_the_apple_id_signed_in_gives_the_focus_to_the_dock)
{
    signed_in_as_another();
    auto opened = open_transfer({".qd-dock .qd-dalt"});
    ASSERT_TRUE(opened);

    ASSERT_TRUE(start_the_run(*opened));
    press_and_expect_main(*opened, "Попробовать под текущим");

    close(*opened);
}

// The fault: with History's calendar open, Shift+Tab walked the page under it, onto «К переносу»
// hidden under the calendar, and Enter pressed that.
TEST_F(Focus_, the_period_picker_closes_as_the_focus_leaves_it_and_no_stop_hides_under_it)
{
    auto opened = open_window(build_dir / "quindal-window-test");
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;
    const json::Value& view = ready["view"];
    click(window, ready["nav"]["История"]);
    const auto on_picker_button = [](const json::Value& f) { return f["cls"] == "h-datebtn"; };
    for (const char* key : {"shift+Tab", "Tab"}) {
        SCOPED_TRACE(key);
        // To the picker's button with the keys, and the calendar opened from it.
        ASSERT_TRUE(press_to(*opened, "Tab", 40, on_picker_button)) << "Tab never reached the period button";
        press(window, "Return");
        auto inside = next_focus(app, [](const json::Value& f) { return f["inPicker"] == true && f["cls"] != "h-datebtn"; });
        ASSERT_TRUE(inside);
        ASSERT_EQ((*inside)["picker"], true) << json::dump(*inside);
        if (std::string(key) == "Tab") {
            test::screenshot("window-period-picker-open.png");
            // The fault: Enter on «Следующий месяц» that reached this month disabled the button
            // under the focus, which fell to the page's body with no ring.
            const auto tab_to = [&](const char* name) {
                for (int presses = 0; presses < 12; ++presses) {
                    press(window, "Tab");
                    auto moved = next_focus(app, [](const json::Value&) { return true; });
                    if (!moved || (*moved)["name"] == name) return moved;
                }
                return std::optional<json::Value>{};
            };
            const auto enter = [&] {
                press(window, "Return");
                return next_report(app, "focusPress", [](const json::Value&) { return true; });
            };
            ASSERT_TRUE(tab_to("Предыдущий месяц"));
            const auto earlier = enter();
            ASSERT_TRUE(earlier);
            ASSERT_TRUE(tab_to("Следующий месяц"));
            std::optional<json::Value> latest;
            for (const char* step : {"to this month", "once more, with no month after it"}) {
                auto stood = enter();
                ASSERT_TRUE(stood) << step;
                SCOPED_TRACE(std::string(step) + ": " + json::dump(*stood));
                EXPECT_EQ((*stood)["name"], "Следующий месяц") << "the focus stays on the button";
                EXPECT_NE((*stood)["ring"], nullptr) << "ringed";
                EXPECT_EQ((*stood)["picker"], true) << "the calendar still open";
                EXPECT_NE((*stood)["month"], (*earlier)["month"]) << "on this month";
                if (latest) {
                    EXPECT_EQ((*stood)["month"], (*latest)["month"]) << "and no further";
                } else {
                    test::screenshot("window-period-picker-this-month.png");
                }
                latest = stood;
            }
        }
        // Out of it either way, and on round the page: the calendar is closed wherever the focus
        // stands outside it, and no stop is hidden.
        bool left = false;
        for (int presses = 0; presses < 100; ++presses) {
            press(window, key);
            auto moved = next_focus(app, [](const json::Value&) { return true; });
            ASSERT_TRUE(moved);
            SCOPED_TRACE(json::dump(*moved));
            expect_seen(*moved, view);
            if ((*moved)["inPicker"] == false) {
                left = true;
                EXPECT_EQ((*moved)["picker"], false) << "the calendar closed as the focus left it";
            }
            if (left && on_picker_button(*moved)) break;
        }
        EXPECT_TRUE(left) << "the focus never left the calendar";
    }
    close(*opened);
}

// The fault: a transfer opened from History kept the focus on its row, in the list hidden under
// the detail as it loads, until WebKit dropped it to the page's body, where it stayed for as long as
// the detail did not come.
TEST_F(Focus_, a_transfer_opened_from_history_hands_the_focus_to_its_back_button_while_the_detail_loads)
{
    // One transfer in the journal, begun as a run begins it, before History is opened.
    const std::string journal = R"(fetch('ipc://localhost/history_attempt_begin', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({input: {id: '7d2e4b10-3c5a-4f8e-9b61-2a0c9e4d5f13', startedAt: Date.now(), placeholders: 0,
        target: {model: 'iPhone15,2', label: 'Новый'}, udid: '00008120-00112233AABBCCDD',
        items: [{bundleId: 'com.example.demo', name: 'Demo', appStoreId: '123', version: '1.0', from: 'lib'}]}})});)";
    auto opened = open_window(build_dir / "quindal-window-test", nullptr, {".h-back"}, {"history_transfer"}, journal);
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;
    click(window, ready["nav"]["История"]);
    auto row = press_to(*opened, "Tab", 40, [](const json::Value& f) { return f["cls"] == "h-row"; });
    ASSERT_TRUE(row) << "Tab never reached the transfer's row; stderr:\n" << app.err();
    press(window, "Return");
    ASSERT_TRUE(test::next_report(app, "focusHeld", [](const json::Value& h) { return h["command"] == "history_transfer"; })) << app.err();
    auto back = next_focus(app, [](const json::Value& f) { return f["cls"] == "h-back"; });
    ASSERT_TRUE(back) << "the back button never took the focus; stderr:\n" << app.err();
    EXPECT_NE((*back)["ring"], nullptr) << "ringed: " << json::dump(*back);
    EXPECT_EQ((*back)["bodyFrames"].get<int>() - (*row)["bodyFrames"].get<int>(), 0)
        << "frames drawn with the focus on the body from the row to the back button: " << json::dump(*back);
    // Still held a while later: the focus stays where it is, not on the body.
    press(window, "F8");
    auto later = test::next_report(app, "focusShown", test::holding("shown"));
    ASSERT_TRUE(later) << app.err();
    EXPECT_EQ((*later)["cls"], "h-back") << json::dump(*later);
    press(window, "F9");
    close(*opened);
}

// The faults: a control disabled, hidden, drawn away by a style or made inert where it stands held
// the focus until WebKit's next style dropped it to the page's body, where no change woke the
// keeper again (for good, once made invisible); and one taken out and put back in one drawing, as a
// keyed list turned round moves it, was taken for the person letting go of it.
TEST_F(Focus_, a_control_that_can_no_longer_hold_the_focus_where_it_stands_hands_it_on_in_the_same_drawing)
{
    // A region of pairs of buttons put in the page; F2 does to the focused one what its name says.
    const std::string fixture = R"((() => {
      const changes = {
        disabled: (el) => { el.disabled = true; },
        hidden: (el) => { el.hidden = true; },
        display: (el) => { el.style.display = 'none'; },
        inert: (el) => { el.parentElement.inert = true; },
        visibility: (el) => { el.style.visibility = 'hidden'; },
        turned: (el) => { const box = el.parentElement; box.parentElement.insertBefore(box, box.parentElement.firstChild); },
      };
      const build = () => {
        const region = document.createElement('section');
        region.setAttribute('data-focus-region', '');
        region.style.cssText = 'position: fixed; right: 8px; bottom: 8px; z-index: 50; display: flex; flex-wrap: wrap; width: 360px';
        for (const name of Object.keys(changes)) {
          for (const n of [1, 2]) {
            const box = document.createElement('div');
            const button = document.createElement('button');
            button.type = 'button';
            button.textContent = 'Проба ' + name + ' ' + n;
            box.appendChild(button);
            region.appendChild(box);
          }
        }
        document.body.appendChild(region);
      };
      window.addEventListener('keydown', (e) => {
        if (e.key !== 'F2') return;
        e.preventDefault();
        const el = document.activeElement;
        const words = el ? el.textContent.split(' ') : [];
        if (words[0] === 'Проба') changes[words[1]](el);
      }, true);
      if (document.readyState === 'complete') build(); else window.addEventListener('load', build);
    })();)";
    auto opened = open_window(build_dir / "quindal-window-test", nullptr, {"[data-focus-region] button"}, {}, fixture);
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;
    const struct {
        const char* change;
        const char* lands;
    } cases[] = {
        {"disabled", "Проба disabled 2"}, {"hidden", "Проба hidden 2"},       {"display", "Проба display 2"},
        {"inert", "Проба inert 2"},       {"visibility", "Проба visibility 2"}, {"turned", "Проба turned 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        const std::string first = std::string("Проба ") + c.change + " 1";
        auto at = press_to(*opened, "Tab", 80, [&](const json::Value& f) { return f["name"] == first; });
        ASSERT_TRUE(at) << "Tab never reached «" << first << "»; stderr:\n" << app.err();
        press(window, "F2");
        // The next report of the focus: where the keeper put it (the same control, for the one turned
        // round), or the body.
        auto moved = c.change == std::string("turned") ? std::optional<json::Value>{} : next_focus(app, test::any_report);
        if (c.change == std::string("turned")) {
            press(window, "F8");
            moved = test::next_report(app, "focusShown", test::holding("shown"));
        }
        ASSERT_TRUE(moved) << app.err();
        EXPECT_EQ((*moved)["name"], c.lands) << json::dump(*moved);
        EXPECT_EQ((*moved)["bodyFrames"].get<int>() - (*at)["bodyFrames"].get<int>(), 0)
            << "frames drawn with the focus on the body after the change: " << json::dump(*moved);
    }
    close(*opened);
}

// The faults: the sign-in's waiting step left the focus on the page's body, with no ring, and a
// second Enter on nothing; the page behind the dim scrolled under the wheel and under Space,
// PageDown and the arrows.
TEST_F(Focus_, the_sign_in_waiting_step_holds_a_ringed_focus_and_the_page_behind_stays_still)
{
    test::write_text(home() / ".local/share/app.quindal.desktop/WindowState.json", R"({"x":0,"y":0,"width":800,"height":620})");
    test::IpatoolScenario tool(root(), tools_bin());
    tool.set("state", (root() / "ipatool-account.json").string());
    tool.set("prepare", {{"lines", json::Json::array({json::Json{{"ready", true}}})}});
    // Apple never answers the password: the dialog waits for as long as the test looks at it.
    tool.set("login", {{"email", "anna@example.com"}, {"password", "secret"}, {"outcome", "hang"}});
    own_program();
    auto opened = open_window(app_dir() / "quindal-window-test");
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;
    ASSERT_EQ(ready["view"], (json::Value{{"width", 800}, {"height", 620}})) << json::dump(ready);
    ASSERT_TRUE(ready["client"].is_number()) << json::dump(ready);
    test::screenshot("window-sign-in-before.png");

    click(window, ready["at"]);
    ASSERT_TRUE(next_focus(app, [](const json::Value& f) { return in_dialog(f) && f["control"] == "input email"; })) << app.err();
    xdotool({"type", "--delay", "20", "anna@example.com"});
    press(window, "Return");
    ASSERT_TRUE(next_focus(app, [](const json::Value& f) { return in_dialog(f) && f["control"] == "input password"; })) << app.err();
    xdotool({"type", "--delay", "20", "secret"});
    press(window, "Return");
    auto waiting = next_focus(app, [](const json::Value& f) { return f["control"] != "input password"; });
    ASSERT_TRUE(waiting);
    test::screenshot("window-sign-in-waiting-focus.png");
    EXPECT_TRUE(in_dialog(*waiting) && (*waiting)["name"] == "Проверяем пароль у Apple")
        << "the step under way has the focus: " << json::dump(*waiting);
    EXPECT_NE((*waiting)["ring"], nullptr) << "and is ringed: " << json::dump(*waiting);

    // A second Enter, the keys that scroll a page and the wheel over the dim: then Tab shows where
    // the focus and the page are.
    for (const char* key : {"Return", "space", "Next", "Down"}) press(window, key);
    xdotool({"mousemove", "--window", window, "20", "400"});
    for (int notch = 0; notch < 4; ++notch) xdotool({"click", "5"});
    press(window, "Tab");
    auto after = next_focus(app, [](const json::Value&) { return true; });
    ASSERT_TRUE(after);
    EXPECT_TRUE(in_dialog(*after) && (*after)["name"] == "Отмена") << "the dialog still waits, Tab on its «Отмена»: " << json::dump(*after);
    EXPECT_EQ((*after)["scroll"], ready["scroll"]) << "the page behind kept its place: " << json::dump(*after);
    EXPECT_EQ((*after)["side"], ready["side"]) << "the side bar kept its place: " << json::dump(*after);
    EXPECT_EQ((*after)["client"], ready["client"]) << "the page behind kept its width: " << json::dump(*after);

    press(window, "Escape");
    auto back = next_focus(app, [](const json::Value& f) { return !in_dialog(f); });
    ASSERT_TRUE(back);
    EXPECT_TRUE(on_plaque(*back)) << json::dump(*back);
    expect_seen(*back, ready["view"]);
    close(*opened);
}

// The faults: sending emptied the field, which disabled «Далее» for as long as it sent, and its
// focus fell to the page's body; a control kept focused while it works showed its ring faded with
// the disabled look; and Escape emptied the field and ended the sending at once, which disabled
// «Далее» for as long as the cancel took, the dialog shown with the focus on the body.
TEST_F(Focus_, next_keeps_a_whole_ring_on_its_focus_while_the_sign_in_sends)
{
    test::IpatoolScenario tool(root(), tools_bin());
    tool.set("state", (root() / "ipatool-account.json").string());
    tool.set("prepare", {{"lines", json::Json::array({json::Json{{"ready", true}}})}});
    // The tool never asks for the Apple ID: «Далее» sends until the page gives the start up.
    tool.set("login", {{"silent", true}});
    own_program();
    // The page gives the start up when the session has not asked for the Apple ID 20 s after it
    // began, and the cancel takes a few milliseconds: the session's state and the cancel's answer
    // wait for F9, so that the window is read while the page waits on them, with nothing of its
    // own timing out however long the test takes to look.
    auto opened = open_window(app_dir() / "quindal-window-test", nullptr,
                              {".apple-auth-dialog .auth-buttons .primary .qd-spin",
                               ".apple-auth-dialog .auth-buttons .primary:not(:has(.qd-spin))"},
                              {"apple_login_status", "apple_login_cancel"});
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    click(window, ready["at"]);
    ASSERT_TRUE(next_focus(app, [](const json::Value& f) { return in_dialog(f) && f["control"] == "input email"; })) << app.err();
    xdotool({"type", "--delay", "20", "anna@example.com"});
    const auto next = [](const json::Value& f) { return in_dialog(f) && f["name"] == "Далее"; };
    ASSERT_TRUE(press_to(*opened, "Tab", 6, next, in_dialog)) << "Tab never reached «Далее»";
    press(window, "Return");
    // The session begun: the cancel that follows is the session's own, not a wait for the start.
    const auto status_held = [](const json::Value& h) { return h["command"] == "apple_login_status"; };
    ASSERT_TRUE(test::next_report(app, "focusHeld", status_held)) << app.err();

    press(window, "F8");
    auto sending = test::next_report(app, "focusShown", test::holding("shown"));
    ASSERT_TRUE(sending) << app.err();
    test::screenshot("window-sign-in-sending-focus.png");
    EXPECT_TRUE(next(*sending)) << "«Далее» keeps the focus while it sends: " << json::dump(*sending);
    EXPECT_EQ((*sending)["unavailable"], true) << json::dump(*sending);
    expect_seen(*sending, ready["view"]);
    test::expect_ring_shown(*sending, id);

    press(window, "Escape");
    press(window, "F8");
    auto cancelling = test::next_report(app, "focusShown", test::holding("shown"));
    ASSERT_TRUE(cancelling) << app.err();
    test::screenshot("window-sign-in-cancelling-focus.png");
    EXPECT_TRUE(next(*cancelling)) << "«Далее» keeps the focus while the sign-in is cancelled: " << json::dump(*cancelling);
    EXPECT_EQ((*cancelling)["unavailable"], true) << json::dump(*cancelling);
    test::expect_ring_shown(*cancelling, id);

    press(window, "F9");
    auto back = next_focus(app, [](const json::Value& f) { return !in_dialog(f); });
    ASSERT_TRUE(back) << app.err();
    EXPECT_TRUE(on_plaque(*back)) << json::dump(*back);
    EXPECT_EQ((*back)["bodyFrames"], 0) << "frames drawn with the dialog shown and the focus on the body: " << json::dump(*back);
    close(*opened);
}

// The fault: the account menu's sign-out question kept the focus on «Выходим…» while it signed
// out, its ring faded with the disabled look down to a trace.
TEST_F(Focus_, the_sign_out_question_keeps_a_whole_ring_on_its_button_while_it_signs_out)
{
    const auto tool = signed_in_tool();
    // The sign-out never ends while the test looks.
    tool->answer("auth revoke", {{"hang", true}});
    auto opened = open_window(app_dir() / "quindal-window-test", nullptr, {".qd-confirm .qd-mbtn[aria-disabled=\"true\"]"});
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    click(window, ready["at"]);
    ASSERT_TRUE(next_focus(app, [](const json::Value& f) { return f["menu"] == true; })) << app.err();
    const auto exit = [](const json::Value& f) { return f["name"].get<std::string>().starts_with("Выйти из"); };
    ASSERT_TRUE(press_to(*opened, "Tab", 8, exit)) << "Tab never reached «Выйти из …»";
    press(window, "Return");
    ASSERT_TRUE(next_focus(app, [](const json::Value& f) { return f["name"] == "Выйти"; })) << "the question's «Выйти» never took the focus";
    press(window, "Return");

    press(window, "F8");
    auto leaving = test::next_report(app, "focusShown", test::holding("shown"));
    ASSERT_TRUE(leaving) << app.err();
    test::screenshot("window-sign-out-question-leaving.png");
    EXPECT_EQ((*leaving)["name"], "Выходим…") << "the button keeps the focus while it signs out: " << json::dump(*leaving);
    EXPECT_EQ((*leaving)["unavailable"], true) << json::dump(*leaving);
    expect_seen(*leaving, ready["view"]);
    test::expect_ring_shown(*leaving, id);

    close(*opened);
}

// The fault: the active account's row, positioned for its exit button and filled, was drawn over
// the top of the ring of «Выйти после установки» below it: reached with Tab, at rest, the switch
// showed its ring on three sides, in either theme.
TEST_F(Focus_, the_account_menus_switch_reached_with_tab_shows_a_whole_ring_in_either_theme)
{
    const auto tool = signed_in_tool();
    auto opened = open_window(app_dir() / "quindal-window-test");
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    const auto named = [](std::string name) { return [name](const json::Value& f) { return f["name"] == name; }; };
    const auto theme_button = [](const json::Value& f) { return f["name"].get<std::string>().starts_with("Включить"); };
    struct Theme {
        const char* name;
        // The side bar's theme button while this theme shows: it offers the other.
        const char* button;
    };
    // The page starts in the system's theme, light under Xvfb; the button turns it dark.
    for (const Theme theme : {Theme{"light", "Включить тёмную тему"}, Theme{"dark", "Включить светлую тему"}}) {
        SCOPED_TRACE(theme.name);
        auto shown = press_to(*opened, "Tab", 20, theme_button);
        ASSERT_TRUE(shown) << "Tab never reached the theme button";
        if ((*shown)["name"] != theme.button) {
            press(window, "Return");
            press(window, "shift+Tab");
            ASSERT_TRUE(next_focus(app, test::any_report));
            press(window, "Tab");
            shown = next_focus(app, theme_button);
            ASSERT_TRUE(shown) << app.err();
        }
        ASSERT_EQ((*shown)["name"], theme.button) << json::dump(*shown);

        click(window, ready["at"]);
        ASSERT_TRUE(next_focus(app, [](const json::Value& f) { return f["menu"] == true; })) << app.err();
        auto box = press_to(*opened, "Tab", 6, named("Выйти после установки"));
        ASSERT_TRUE(box) << "Tab never reached «Выйти после установки»";
        test::screenshot(std::string("window-account-menu-switch-ring-") + theme.name + ".png");
        EXPECT_EQ((*box)["unavailable"], false) << "at rest: " << json::dump(*box);
        test::expect_ring_shown(*box, id);

        press(window, "Escape");
        ASSERT_TRUE(next_focus(app, on_plaque)) << "Escape gave the focus back to the plaque";
    }

    close(*opened);
}

// The faults: each step of a sign-in gave the focus to its field or its words in an effect, a
// frame after the step before had gone with the focus, which stood on the page's body meanwhile;
// and the success's «Вход выполнен. Проверяем аккаунт…» held no focus at all while the account was
// read, half a second of frames on the body, or seconds when the read is slow.
TEST_F(Focus_, a_sign_in_with_the_keys_keeps_the_focus_off_the_body_from_the_first_key_to_the_account)
{
    test::IpatoolScenario tool(root(), tools_bin());
    tool.set("state", (root() / "ipatool-account.json").string());
    tool.set("prepare", {{"lines", json::Json::array({json::Json{{"ready", true}}})}});
    tool.set("login", {{"email", "anna@example.com"}, {"password", "secret"}, {"codes", json::Json::array({"123456"})}});
    own_program();
    // The focus probe, with F8 waiting for the success's tick, and the sign-in's probe after it.
    const fs::path setting = root() / "probe_focus.js";
    test::write_text(setting, "window.focusProbe = " + json::dump(json::Json{{"shown", json::Json::array({".apple-auth-dialog .auth-big"})}}) + ";\n");
    const fs::path here = fs::path(TEZMAR_SOURCE_DIR) / "tests/window";
    test::ScopedVariable script("TEZMAR_WINDOW_EXTRA_SCRIPT", (here / "probe_kit.js").string() + ":" + setting.string() + ":" +
                                                                  (here / "focus_probe.js").string() + ":" + (here / "sign_in_probe.js").string());
    auto opened = open_probed(app_dir() / "quindal-window-test", "focus", is_ready, "window-focus-probe-not-ready.png", 600s);
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    click(window, ready["at"]);
    const auto field = [](const char* control) { return [control](const json::Value& f) { return in_dialog(f) && f["control"] == control; }; };
    ASSERT_TRUE(next_focus(app, field("input email"))) << app.err();
    struct Step {
        const char* typed;
        const char* next;
    };
    for (const Step step : {Step{"anna@example.com", "input password"}, Step{"secret", "input text"}}) {
        SCOPED_TRACE(step.next);
        xdotool({"type", "--delay", "20", step.typed});
        press(window, "Return");
        ASSERT_TRUE(next_focus(app, field(step.next))) << app.err();
    }
    xdotool({"type", "--delay", "20", "123456"});
    press(window, "Return");

    press(window, "F8");
    auto success = test::next_report(app, "focusShown", test::holding("shown"));
    ASSERT_TRUE(success) << app.err();
    test::screenshot("window-sign-in-success-focus.png");
    EXPECT_TRUE(in_dialog(*success) && (*success)["name"] == "Вход выполнен. Проверяем аккаунт…")
        << "the success's words hold the focus while the account is read: " << json::dump(*success);
    test::expect_ring_shown(*success, id);

    press(window, "F9");
    auto back = next_focus(app, [](const json::Value& f) { return !in_dialog(f); });
    ASSERT_TRUE(back) << app.err();
    EXPECT_TRUE(on_plaque(*back)) << json::dump(*back);
    EXPECT_NE((*back)["name"].get<std::string>().find("anna@example.com"), std::string::npos) << "showing the account: " << json::dump(*back);
    expect_seen(*back, ready["view"]);
    EXPECT_EQ((*back)["bodyFrames"], 0) << "frames drawn with the dialog shown and the focus on the body: " << json::dump(*back);
    close(*opened);
}

// The fault: the run's dock showed «Готовим…» disabled while the run got ready, half a second or
// more at every start, and the focus the start button handed on stayed on the page's body meanwhile.
TEST_F(RunFocus_, starting_a_run_keeps_the_focus_on_the_dock_from_the_press_until_the_run_works)
{
    signed_in_as_the_owner_downloads_hang();
    // The run gets ready once the account mode is set: its answer waits for F9, so that the window
    // is read while «Готовим…» stands.
    auto opened = open_window(app_dir() / "quindal-window-test", ".qd-dock .qd-dbtn.primary:not(:disabled)",
                              {".qd-dock .qd-dacts > .qd-dbtn.primary:not(.kept)", ".qd-dock .qd-prog"},
                              {"set_account_mode"});
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    ASSERT_TRUE(start_the_run(*opened));
    auto getting_ready = shown(*opened);
    ASSERT_TRUE(getting_ready) << app.err();
    test::screenshot("window-run-getting-ready.png");
    EXPECT_EQ((*getting_ready)["name"], "Готовим…") << json::dump(*getting_ready);
    EXPECT_EQ((*getting_ready)["dockMain"], true) << "the dock's main button has the focus: " << json::dump(*getting_ready);
    EXPECT_EQ((*getting_ready)["unavailable"], true) << json::dump(*getting_ready);
    expect_seen(*getting_ready, ready["view"]);
    test::expect_ring_shown(*getting_ready, id);

    press(window, "F9");
    auto working = shown(*opened);
    ASSERT_TRUE(working) << "the run never started; stderr:\n" << app.err();
    EXPECT_EQ((*working)["name"], "Остановить") << json::dump(*working);
    EXPECT_EQ((*working)["dockMain"], true) << "the dock's main button has the focus: " << json::dump(*working);
    expect_seen(*working, ready["view"]);
    EXPECT_EQ((*working)["bodyFrames"], 0) << "frames drawn with the focus on the body since the start: " << json::dump(*working);

    close(*opened);
}

// The fault: the transfer page back from a run took the focus after a frame had been drawn, and
// that frame showed the focus on the page's body, whether the run's start had been cancelled while
// it got ready or the run had ended and been closed. The run gets ready once the account mode is
// set, whose answer waits for F9.
TEST_F(RunFocus_, cancelling_a_start_with_the_keys_draws_no_frame_with_the_focus_on_the_body)
{
    signed_in_as_the_owner();
    auto opened = open_window(app_dir() / "quindal-window-test", ".qd-dock .qd-dbtn.primary:not(:disabled)",
                              {".qd-dock .qd-dacts > .qd-dbtn.primary:not(.kept)"}, {"set_account_mode"});
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    ASSERT_TRUE(start_the_run(*opened));
    auto getting_ready = shown(*opened);
    ASSERT_TRUE(getting_ready) << app.err();
    ASSERT_EQ((*getting_ready)["name"], "Готовим…") << json::dump(*getting_ready);
    const auto cancel = [](const json::Value& f) { return f["name"] == "Отмена"; };
    auto at_cancel = press_to(*opened, "shift+Tab", 10, cancel);
    ASSERT_TRUE(at_cancel) << "Shift+Tab never reached «Отмена»";
    const int before = (*at_cancel)["bodyFrames"].get<int>();
    press(window, "Return");
    // Leaving waits for the account mode the run set.
    press(window, "F9");
    auto back = next_focus(app, [](const json::Value& f) { return f["name"] == "Телефоны" || f["where"] == "body"; });
    ASSERT_TRUE(back) << app.err();
    EXPECT_EQ((*back)["name"], "Телефоны") << json::dump(*back);
    EXPECT_EQ((*back)["bodyFrames"].get<int>() - before, 0)
        << "frames drawn with the focus on the body from «Отмена» to the page: " << json::dump(*back);

    close(*opened);
}

TEST_F(RunFocus_, closing_an_ended_run_with_the_keys_draws_no_frame_with_the_focus_on_the_body)
{
    signed_in_as_the_owner();
    auto opened = open_window(app_dir() / "quindal-window-test", ".qd-dock .qd-dbtn.primary:not(:disabled)",
                              {".qd-dock .qd-bar-act.done"});
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    ASSERT_TRUE(start_the_run(*opened));
    auto ended = shown(*opened);
    ASSERT_TRUE(ended) << "the run never ended; stderr:\n" << app.err();
    ASSERT_EQ((*ended)["dockMain"], true) << json::dump(*ended);
    const std::string closing = (*ended)["name"].get<std::string>();
    EXPECT_TRUE(closing == "Закрыть" || closing == "Готово") << json::dump(*ended);
    const int before = (*ended)["bodyFrames"].get<int>();
    press(window, "Return");
    auto back = next_focus(app, [](const json::Value& f) { return f["name"] == "Телефоны" || f["where"] == "body"; });
    ASSERT_TRUE(back) << app.err();
    EXPECT_EQ((*back)["name"], "Телефоны") << json::dump(*back);
    EXPECT_EQ((*back)["bodyFrames"].get<int>() - before, 0)
        << "frames drawn with the focus on the body from «" << closing << "» to the page: " << json::dump(*back);

    close(*opened);
}

// The faults: as a dialog of the transfer page closed, the page saw its body take the focus and gave
// it to «Перечитать телефоны» before the dialog could give it back: the page scrolled up to the
// phones, some twenty Tabs from the card the person was on. And a press on the dim beside a dialog
// took the focus off the dialog's control before its click closed the dialog: a frame was drawn
// with the focus on the page's body.
TEST_F(RunFocus_, a_dialog_of_the_transfer_page_closed_with_the_keys_or_on_its_dim_gives_the_focus_back_to_its_opener)
{
    auto opened = open_transfer();
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    struct Way {
        const char* opener;  // the start of the opener's name
        const char* close;   // the key that closes the dialog, the name of its button Tab reaches, or
                             // the dim beside it, clicked
    };
    const Way ways[] = {
        {"Сохранить в библиотеку: ", "Escape"},
        {"Сохранить в библиотеку: ", "Отмена"},
        {"Добавить из библиотеки", "Escape"},
        {"Добавить из библиотеки", "Закрыть"},
        {"Сохранить в библиотеку: ", "dim"},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(std::string(way.opener) + " closed with " + way.close);
        const auto opener = [&](const json::Value& f) { return f["name"].get<std::string>().starts_with(way.opener) && !in_dialog(f); };
        auto at = press_to(*opened, "Tab", 80, opener);
        ASSERT_TRUE(at) << "Tab never reached «" << way.opener << "»";
        press(window, "Return");
        auto first = next_focus(app, in_dialog);
        ASSERT_TRUE(first) << "the dialog never took the focus; stderr:\n" << app.err();
        if (std::string(way.close) == "Escape") {
            press(window, "Escape");
        } else if (std::string(way.close) == "dim") {
            click(window, (*first)["dim"]);
        } else {
            // The dialog may give its first focus to that very button.
            const auto button = [&](const json::Value& f) { return in_dialog(f) && f["name"] == way.close; };
            if (!button(*first)) {
                ASSERT_TRUE(press_to(*opened, "Tab", 40, button)) << "Tab never reached «" << way.close << "»";
            }
            press(window, "Return");
        }
        auto back = next_focus(app, [](const json::Value& f) { return !in_dialog(f); });
        ASSERT_TRUE(back) << app.err();
        EXPECT_EQ((*back)["name"], (*at)["name"]) << "the focus is back on the opener: " << json::dump(*back);
        EXPECT_EQ((*back)["scroll"], (*at)["scroll"]) << "the page stands where it stood: " << json::dump(*back);
        expect_seen(*back, ready["view"]);
        EXPECT_EQ((*back)["bodyFrames"].get<int>() - (*at)["bodyFrames"].get<int>(), 0)
            << "frames drawn with the focus on the body from the opener to the focus back on it: " << json::dump(*back);
    }

    close(*opened);
}

// The fault: a dialog of the transfer page whose opener went with the new phone while it was open
// had nothing to give the focus back to as it closed: the focus stayed on the page's body for good,
// whether the phone was still away or back with the opener drawn anew, and the next Tab started at
// the window's top. The same with both phones gone.
TEST_F(RunFocus_, a_dialog_whose_opener_went_with_the_phones_gives_the_focus_to_that_opener_drawn_anew_or_to_the_phones)
{
    using test::StandInPhones;
    // Where the dialog is closed: with the new phone away, once it is back, or with both away.
    enum class Closed { Away, Back, NoPhones };
    struct Case {
        const char* opener; // the start of the opener's name
        Closed closed;
        const char* why;
    };
    const Case cases[] = {
        {"Сохранить в библиотеку: ", Closed::NoPhones, "a card's dialog, both phones gone: the page's start"},
        {"Сохранить в библиотеку: ", Closed::Away, "a card's dialog, the card gone with the phone: «Перечитать телефоны»"},
        {"Сохранить в библиотеку: ", Closed::Back, "the same, the card drawn anew: its button"},
        {"Сохранить отмеченные в библиотеку", Closed::Away, "the toolbar gone with the phone: «Перечитать телефоны»"},
        {"Сохранить отмеченные в библиотеку", Closed::Back, "the toolbar drawn anew: the same button"},
        {"Добавить из библиотеки", Closed::Away, "the picker, its button gone with the toolbar: «Перечитать телефоны»"},
        {"Добавить из библиотеки", Closed::Back, "the picker, its button drawn anew: that button"},
    };
    // F8 waits for each change of the phones in turn: one gone (or both), then the pair back with
    // its apps, ready to start again.
    const std::string pair = "main.qd-transfer:has(.qd-phones.pair):has(.qd-dock .qd-dbtn.primary:not(:disabled))";
    std::vector<std::string> changes;
    for (const Case& c : cases) {
        changes.push_back(c.closed == Closed::NoPhones ? ".qd-phones.empty" : ".qd-phones.single");
        changes.push_back(pair);
    }
    auto opened = open_transfer(changes);
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto opener = [&](const json::Value& f) { return f["name"].get<std::string>().starts_with(c.opener) && !in_dialog(f); };
        auto at = press_to(*opened, "Tab", 80, opener);
        ASSERT_TRUE(at) << "Tab never reached «" << c.opener << "»";
        press(window, "Return");
        ASSERT_TRUE(next_focus(app, in_dialog)) << "the dialog never took the focus; stderr:\n" << app.err();

        connect(*opened, c.closed == Closed::NoPhones ? std::vector<std::string>{} : std::vector<std::string>{StandInPhones::old_phone});
        auto gone = shown(*opened);
        ASSERT_TRUE(gone) << app.err();
        ASSERT_TRUE(in_dialog(*gone)) << "the dialog stays open as the phones go: " << json::dump(*gone);
        if (c.closed == Closed::Back) {
            connect(*opened, {StandInPhones::new_phone, StandInPhones::old_phone});
            auto back = shown(*opened);
            ASSERT_TRUE(back) << app.err();
            ASSERT_TRUE(in_dialog(*back)) << "the dialog stays open as the phone comes back: " << json::dump(*back);
        }
        press(window, "Escape");
        auto closed = next_focus(app, [](const json::Value& f) { return !in_dialog(f); });
        ASSERT_TRUE(closed) << app.err();
        test::screenshot(std::string("window-opener-gone-") + (c.closed == Closed::Back ? "back" : "away") + ".png");
        if (c.closed == Closed::Back) {
            EXPECT_EQ((*closed)["name"], (*at)["name"]) << "the opener drawn anew has the focus: " << json::dump(*closed);
        } else if (c.closed == Closed::Away) {
            EXPECT_EQ((*closed)["name"], "Перечитать телефоны") << json::dump(*closed);
        } else {
            EXPECT_EQ((*closed)["where"], "page") << "the page's start has the focus: " << json::dump(*closed);
            EXPECT_TRUE((*closed)["control"] == "h1" || (*closed)["control"] == "h2") << json::dump(*closed);
        }
        EXPECT_NE((*closed)["where"], "body") << json::dump(*closed);
        EXPECT_EQ((*closed)["bodyFrames"].get<int>() - (*at)["bodyFrames"].get<int>(), 0)
            << "frames drawn with the focus on the body from the opener on: " << json::dump(*closed);
        if (c.closed != Closed::Back) {
            // The pair back for the next case.
            connect(*opened, {StandInPhones::new_phone, StandInPhones::old_phone});
            ASSERT_TRUE(shown(*opened)) << app.err();
        }
    }

    close(*opened);
}

// A library of one app, in no group, and two groups it can move to.
constexpr const char* library_of_one_app_and_two_groups =
    R"({"schemaVersion":1,"groups":[{"id":"g1","name":"Работа"},{"id":"g2","name":"Игры"}],"apps":[{"bundleId":"ru.example.maps",)"
    R"("name":"Карты","version":"18.2","appStoreId":"313877526","accounts":["anna@example.com"],)"
    R"("savedAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z","source":"manual"}]})";

// The faults: the library's details, opened again as the move they had sent the person to was
// confirmed, gave «Изменить» the focus before they recorded what had opened them, so that Escape gave
// the focus back to that very button, gone with them, and left it on the page's body for good; and
// the delete question took the focus, and gave it back as it closed, in effects a frame after the
// drawing: a frame on the body each time.
TEST_F(Focus_, the_library_details_keep_the_focus_off_the_body_through_a_move_and_the_delete_question)
{
    test::write_text(home() / ".local/share/app.quindal.desktop/Library/library.json", library_of_one_app_and_two_groups);
    // No App Store here: the lookups fail at once.
    test::ScopedVariable store("TEZMAR_STORE_URL", "https://127.0.0.1:9/");
    // F8 waits for the card's «Подробнее…», then for the details back after each move.
    const char* details = R"(.qd-libapps button[aria-label^="Подробнее"])";
    auto opened = open_window(build_dir / "quindal-window-test", nullptr, {details, R"([role="dialog"][aria-label="Карты"])"});
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;
    click(window, ready["nav"]["Библиотека"]);
    // Every move of the focus the click made is reported before this.
    press(window, "F8");
    ASSERT_TRUE(test::next_report(app, "focusShown", test::holding("shown"))) << app.err();

    // Each step: the key, where the focus must then stand, and no frame drawn with the focus on the
    // body since the step before.
    json::Value last;
    const auto took = [&](const std::optional<json::Value>& now, const char* what) {
        SCOPED_TRACE(what);
        if (!now) return false;
        if (!last.is_null()) {
            EXPECT_EQ((*now)["bodyFrames"].get<int>() - last["bodyFrames"].get<int>(), 0)
                << "frames drawn with the focus on the body: " << json::dump(*now);
        }
        last = *now;
        return true;
    };
    // A step whose focus passes on its way (`through`) is read where it stops.
    const auto step = [&](const char* key, const test::ReportTest& wanted, const char* what, bool through = false) {
        press(window, key);
        auto now = next_focus(app, through ? wanted : test::any_report);
        if (took(now, what)) {
            EXPECT_TRUE(wanted(*now)) << what << ": " << json::dump(*now);
        }
        return now.has_value() && wanted(*now);
    };
    const auto tab_to = [&](const char* key, int limit, const test::ReportTest& wanted, const char* what) {
        return took(press_to(*opened, key, limit, wanted, in_dialog), what);
    };
    const auto named = [](const char* name) { return [name](const json::Value& f) { return in_dialog(f) && f["name"] == name; }; };
    const auto in_the_details = [](const json::Value& f) { return in_dialog(f) && f["dialog"] == "Карты"; };
    struct Case {
        const char* why;
        std::function<bool()> in_the_details;
    };
    const Case cases[] = {
        {"a move to another group confirmed, the details back",
         [&] {
             return tab_to("Tab", 20, named("Изменить"), "«Изменить»") && step("Return", named("Отмена"), "the move's first button") &&
                    step("shift+Tab", [](const json::Value& f) { return in_dialog(f) && f["control"] == "input radio"; }, "the last group") &&
                    // Space picks the group under the focus, which stays there.
                    (press(window, "space"), step("Tab", named("Отмена"), "«Отмена»")) && step("Tab", named("Переместить"), "«Переместить»") &&
                    step("Return", in_the_details, "the details back", true) &&
                    // Wherever the details put the focus, once it stands still.
                    (press(window, "F8"), took(test::next_report(app, "focusShown", test::holding("shown")), "the details standing"));
         }},
        {"the delete question asked, and cancelled",
         [&] {
             return tab_to("Tab", 30, named("Удалить"), "«Удалить»") && step("Return", named("Отмена"), "the question's «Отмена»") &&
                    step("Return", named("Удалить"), "«Удалить» again");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto card = [](const json::Value& f) { return !in_dialog(f) && f["name"].get<std::string>().starts_with("Подробнее"); };
        last = json::Value();
        auto at = press_to(*opened, "Tab", 40, card);
        ASSERT_TRUE(took(at, "the card's «Подробнее…»")) << "Tab never reached the card's «Подробнее…»";
        ASSERT_TRUE(step("Return", in_dialog, "the details"));
        ASSERT_TRUE(c.in_the_details());
        step("Escape", [&](const json::Value& f) { return f["name"] == (*at)["name"] && !in_dialog(f); }, "the card's «Подробнее…» again");
        test::screenshot("window-library-details-closed.png");
    }

    close(*opened);
}

// The fault: the tab an arrow chose, «Проверить доступность» and the run's «Остановить» that takes
// its place, and back, each took the focus through the page's heading, for as long as an effect
// after the frame took to move it on.
TEST_F(Focus_, the_library_tabs_and_the_catalog_check_hand_the_focus_on_with_no_stop_between)
{
    const auto tool = signed_in_tool();
    // Apple's answer never comes while the test looks: the check runs until it is stopped.
    tool->answer("list-versions", {{"hang", true}});
    test::CatalogService service;
    service.update([](test::CatalogScenario& s) {
        s.apps = {{{"key", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"name", "Фонарик"}},
                  {{"key", "1f8fad5b-d9cb-469f-a165-70867728950e"}, {"name", "Электрички"}}};
        s.resolvable["0f8fad5b-d9cb-469f-a165-70867728950e"] = {"ru.example.torch", "1001"};
        s.resolvable["1f8fad5b-d9cb-469f-a165-70867728950e"] = {"ru.example.train", "1002"};
    });
    service.start();
    test::ScopedVariable url("TEZMAR_SERVICE_URL", service.base_address());
    test::ScopedVariable ca("TEZMAR_SERVICE_CA", service.ca_file().string());
    // F8 waits for the check's button, which takes presses once the catalog and the account are read.
    auto opened = open_window(app_dir() / "quindal-window-test", nullptr, {"button.qd-cchk:not(:disabled)"});
    ASSERT_TRUE(opened);
    auto& [app, id, window, ready] = *opened;
    click(window, ready["nav"]["Библиотека"]);
    const auto named = [](const char* name) { return [name](const json::Value& f) { return f["name"] == name; }; };
    const auto mine = [](const json::Value& f) { return f["name"].get<std::string>().starts_with("Мои приложения"); };
    ASSERT_TRUE(press_to(*opened, "Tab", 30, mine)) << "Tab never reached the library's tabs";
    // The arrow chooses the other tab, as in any tab list, and the focus goes with it, standing on
    // nothing else on its way.
    press(window, "Right");
    auto tab = next_focus(app, test::any_report);
    ASSERT_TRUE(tab) << app.err();
    EXPECT_TRUE((*tab)["name"].get<std::string>().starts_with("Каталог")) << json::dump(*tab);
    EXPECT_EQ((*tab)["via"].size(), 1u) << "every stop of the focus on its way: " << json::dump(*tab);
    press(window, "F8");
    ASSERT_TRUE(test::next_report(app, "focusShown", test::holding("shown"))) << app.err();
    auto at = press_to(*opened, "Tab", 30, named("Проверить доступность"));
    ASSERT_TRUE(at) << "Tab never reached «Проверить доступность»";

    struct Case {
        const char* why;
        const char* next;
    };
    const Case cases[] = {
        {"the check started: its «Остановить»", "Остановить"},
        {"the check stopped: its button back", "Проверить доступность"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        press(window, "Return");
        // Where the focus lands, and every control it stood on on its way there.
        auto now = next_focus(app, test::any_report);
        ASSERT_TRUE(now) << app.err();
        EXPECT_EQ((*now)["name"], c.next) << json::dump(*now);
        EXPECT_EQ((*now)["via"], json::Value::array({c.next})) << "every stop of the focus on its way: " << json::dump(*now);
        EXPECT_EQ((*now)["bodyFrames"].get<int>() - (*at)["bodyFrames"].get<int>(), 0)
            << "frames drawn with the focus on the body: " << json::dump(*now);
        at = now;
    }
    EXPECT_EQ(service.faults(), std::vector<std::string>{});
    close(*opened);
}

} // namespace
} // namespace quindal
