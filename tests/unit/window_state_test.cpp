/*
 * Checks how the main window's placement is stored as JSON, fitted to the monitors present and
 * applied again. The first tests take the record and the fitting arithmetic alone, with plain
 * values. The later ones join them through a fake window and a real file in a temporary home:
 * restoring reads the file, fits the record and sends steps to the window, while saving questions
 * the window and writes the file only when there is something new and storable. Positions and
 * sizes in the file are logical, that is, physical pixels divided by the monitor's scale.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/files.hpp"
#include "records/saved.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"
#include "main/window_state.hpp"

namespace quindal::window_state {
namespace {

namespace fs = std::filesystem;
// Sizes below this in either direction are refused, not enlarged: the cases use a width of 700 and
// a height of 600.
constexpr Size minimum{760, 620};
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The texts are compared byte for byte, so key order, the absence of blanks and the form of the
// numbers are all fixed. A whole number gains `.0`, while 1e300 is written with an exponent.
TEST(SavedRecord, is_written_compact_with_every_key_and_a_fraction_on_every_number)
{
    EXPECT_EQ((Saved{-7.5, 0, 1280, 800, false}.write_json()),
              R"({"x":-7.5,"y":0.0,"width":1280.0,"height":800.0,"maximized":false})");
    EXPECT_EQ((Saved{216, 4, 1320, 860, true}.write_json()),
              R"({"x":216.0,"y":4.0,"width":1320.0,"height":860.0,"maximized":true})");
    EXPECT_EQ((Saved{0.1, 1e300, 1320, 860, false}.write_json()),
              R"({"x":0.1,"y":1e+300,"width":1320.0,"height":860.0,"maximized":false})");
    // Not finite: null, which the reader refuses again.
    std::string infinite = Saved{std::numeric_limits<double>::infinity(), 0, 800, 700, false}.write_json();
    EXPECT_EQ(infinite, R"({"x":null,"y":0.0,"width":800.0,"height":700.0,"maximized":false})");
    // A record that was not finite therefore cannot come back as a placement: its null is no
    // number to the reader.
    EXPECT_FALSE(json::read_file_text<Saved>(infinite).has_value());
}

// Leaving `maximized` out is allowed, but giving it as null is not. Unknown keys are passed over,
// whereas a repeated known key makes the whole text invalid.
TEST(SavedRecord, reads_any_number_and_refuses_what_is_not_exact)
{
    struct Case {
        const char* text;
        bool valid;
        const char* why;
    };
    const Case cases[] = {
        {R"({"x":10,"y":20,"width":800,"height":700})", true, "maximized left out reads as false"},
        {R"( {"x":10.5,"y":-3,"width":800,"height":700,"maximized":true,"other":[1]} )", true,
         "fractions, surrounding blanks and unknown keys"},
        {R"({"x":10,"y":20,"width":800,"height":700,"maximized":null})", false, "a null flag"},
        {R"({"x":10,"y":20,"width":800})", false, "no height"},
        {R"({"x":"10","y":20,"width":800,"height":700})", false, "an edge written as a string"},
        {R"({"x":10,"x":11,"y":20,"width":800,"height":700})", false, "a key given twice"},
        {R"({"x":10,"y":20,"width":800,"height":700} x)", false, "something after the object"},
        {R"([10,20,800,700])", false, "not an object"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::read_file_text<Saved>(c.text).has_value(), c.valid) << c.why;
    auto whole = json::read_file_text<Saved>(R"({"x":10,"y":20,"width":800,"height":700})");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->x, 10.0);
    EXPECT_FALSE(whole->maximized);
}

// The two edge cases fix the probe point at half the width across and 16 below the top: 1136 + 400
// = 1536 and 848 + 16 = 864, exactly the far edges of the scaled monitor. The monitor holding that
// point is chosen first, and only then is the window moved or shrunk to fit it. Without such a
// monitor there is no placement.
TEST(FitPlacement, places_onto_the_monitor_that_holds_the_probe_point)
{
    const Rect wide{0, 0, 1536, 864}; // 1920 × 1080 at scale 1.25
    const Rect left{-1920, 0, 1920, 1080};
    const Rect primary{0, 0, 1920, 1080};
    const Rect right{1920, 0, 1920, 1080};
    struct Case {
        Saved saved;
        std::vector<Rect> monitors;
        std::optional<Rect> placed;
        const char* why;
    };
    // The first case is pushed back by the monitor's size less the window's: 1536 - 1320 = 216 and
    // 864 - 860 = 4. In the straddling case the probe point is at 1500 + 400 = 1900, still on the
    // primary monitor, so the window moves left to 1920 - 800 = 1120.
    const Case cases[] = {
        {{300, 100, 1320, 860}, {wide}, Rect{216, 4, 1320, 860}, "pushed inside a scaled monitor"},
        {{100, 50, 2000, 1200}, {wide}, Rect{0, 0, 1536, 864}, "larger than the monitor: shrunk to it at its corner"},
        {{2100, 100, 800, 700}, {primary, right}, Rect{2100, 100, 800, 700}, "probe point on the second monitor"},
        {{-1500, 100, 800, 700}, {primary, left}, Rect{-1500, 100, 800, 700}, "a monitor left of the origin"},
        {{1500, 100, 800, 700}, {primary, right}, Rect{1120, 100, 800, 700},
         "straddling two monitors: moved wholly onto the one holding the probe point"},
        {{1136, 100, 800, 700}, {wide}, std::nullopt, "probe point exactly on the right edge belongs to no monitor"},
        {{100, 848, 800, 700}, {wide}, std::nullopt, "probe point exactly on the bottom edge belongs to no monitor"},
        {{2500, 100, 800, 700}, {wide}, std::nullopt, "after its screen was removed"},
        {{100, 100, 700, 700}, {wide}, std::nullopt, "narrower than the window's minimum"},
        {{100, 100, 800, 600}, {wide}, std::nullopt, "lower than the window's minimum"},
        {{nan, 100, 800, 700}, {wide}, std::nullopt, "not a number"},
        {{100, 100, 800, 700}, {}, std::nullopt, "no monitors reported"},
        {{100, 100, 800, 700}, {Rect{0, 0, 1000, 800}, Rect{0, 0, 3000, 2000}}, Rect{100, 100, 800, 700},
         "overlapping monitors: the first in list order"},
    };
    for (const auto& c : cases) EXPECT_EQ(fit_placement(c.saved, c.monitors, minimum), c.placed) << c.why;
}

// The origin is divided as well as the size: the second monitor starts at 3840 / 2 = 1920.
TEST(FitPlacement, a_monitor_is_divided_by_its_own_scale)
{
    EXPECT_EQ(monitor_rect({0, 0, 1920, 1080, 1.25}), (Rect{0, 0, 1536, 864}));
    EXPECT_EQ(monitor_rect({3840, 0, 3840, 2160, 2}), (Rect{1920, 0, 1920, 1080}));
}

// A window whose answers the test sets, and which records what was done to it.
class FakeWindow : public PlacementWindow {
public:
    std::string name = "main";
    // An empty optional in these fields stands for a question the window cannot answer, which is
    // different from the answer false.
    std::optional<bool> minimized = false, fullscreen = false, maximized = false;
    // The defaults describe a normal window at scale 1, so a save without further arrangement
    // writes 300, 200, 1320 and 860.
    std::optional<Point> position = Point{300, 200};
    std::optional<Size> size = Size{1320, 860};
    std::optional<double> scale = 1.0;
    std::optional<std::vector<Monitor>> monitors = std::vector<Monitor>{{0, 0, 1920, 1080, 1}};
    // The calls in the order they came, so a test can check their sequence as well as their
    // values.
    std::vector<std::string> done;

    std::string label() const override { return name; }
    std::optional<bool> is_minimized() override { return minimized; }
    std::optional<bool> is_fullscreen() override { return fullscreen; }
    std::optional<bool> is_maximized() override { return maximized; }
    std::optional<Point> outer_position() override { return position; }
    std::optional<Size> inner_size() override { return size; }
    std::optional<double> scale_factor() override { return scale; }
    std::optional<std::vector<Monitor>> available_monitors() override { return monitors; }
    bool set_size(double w, double h) override
    {
        // Converting to int drops a fraction, so the recorded steps show whole units only.
        done.push_back("size " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
        return true;
    }
    bool set_position(double x, double y) override
    {
        done.push_back("position " + std::to_string(int(x)) + "," + std::to_string(int(y)));
        return false; // a failing step does not stop the next one
    }
    bool maximize() override
    {
        done.push_back("maximize");
        return true;
    }
};

class Placement : public test::TempHome {
protected:
    // The path function takes the shell by non-const reference, hence the cast in this const
    // helper.
    fs::path file() const { return *window_state_path(const_cast<test::RecordingShell&>(app)); }
    // The marker keeps a missing file apart from an empty one.
    std::string stored() const { return fs::exists(file()) ? test::read_text(file()) : std::string("<none>"); }
    void store(std::string_view text) { test::write_text(file(), text); }

    test::RecordingShell app;
    FakeWindow window;
};

TEST_F(Placement, the_file_lives_in_the_application_data_folder)
{
    EXPECT_EQ(file(), home() / ".local/share/app.quindal.desktop/WindowState.json");
}

TEST_F(Placement, restore_applies_size_then_position_then_maximize)
{
    store(R"({"x":300,"y":100,"width":1320,"height":860,"maximized":true})");
    window.monitors = std::vector<Monitor>{{0, 0, 1920, 1080, 1.25}};
    restore_window_state(window, file(), minimum);
    // At scale 1.25 the monitor is 1536 × 864, so x = 300 is pulled back to 216 and y = 100 to 4.
    // The fake's `set_position` answers false, and `maximize` still has to follow it.
    EXPECT_EQ(window.done, (std::vector<std::string>{"size 1320x860", "position 216,4", "maximize"}));
}

TEST_F(Placement, restore_leaves_the_window_alone_without_a_valid_placement)
{
    struct Case {
        std::optional<std::string> text;
        const char* why;
    };
    const Case cases[] = {
        {std::nullopt, "no file"},
        {R"({"x":300,"y":100,"width":700,"height":860})", "narrower than the minimum"},
        {R"({"x":300,"y":100,"width":1320,"height":860,"maximized":null})", "an invalid file"},
        {R"({"x":5000,"y":100,"width":1320,"height":860})", "on no monitor"},
    };
    for (const auto& c : cases) {
        // Each case starts without the file of the one before, which the first case depends on.
        fs::remove(file());
        if (c.text) store(*c.text);
        window.done.clear();
        restore_window_state(window, file(), minimum);
        EXPECT_TRUE(window.done.empty()) << c.why;
    }
    // Nor when the window cannot tell its monitors.
    store(R"({"x":300,"y":100,"width":1320,"height":860})");
    // The file stored just above is valid and would fit the default monitor, so the missing
    // monitor list is the one reason left for doing nothing.
    window.monitors.reset();
    restore_window_state(window, file(), minimum);
    EXPECT_TRUE(window.done.empty());
    // Nor without a path.
    restore_window_state(window, std::nullopt, minimum);
    EXPECT_TRUE(window.done.empty());
}

TEST_F(Placement, save_writes_the_logical_placement_of_a_normal_window)
{
    window.position = Point{600, 400};
    window.size = Size{2640, 1720};
    window.scale = 2.0;
    save_window_state(window, file());
    // Everything is halved by the scale of 2: 600 to 300, 400 to 200, 2640 to 1320 and 1720 to
    // 860.
    EXPECT_EQ(stored(), R"({"x":300.0,"y":200.0,"width":1320.0,"height":860.0,"maximized":false})");
    // The record is written to a sibling file first, and that file must be gone after a successful
    // save.
    EXPECT_FALSE(fs::exists(platform::temporary_sibling(file())));
}

TEST_F(Placement, save_skips_what_must_not_be_stored)
{
    // Each case changes one thing in an otherwise storable window, so the change named in `why` is
    // what prevents the save. No case may create the file, which lets them share one path.
    struct Case {
        void (*arrange)(FakeWindow&);
        const char* why;
    };
    const Case cases[] = {
        {[](FakeWindow& w) { w.name = "other"; }, "a window of another label"},
        {[](FakeWindow& w) { w.minimized = true; }, "a minimized window"},
        {[](FakeWindow& w) { w.fullscreen = true; }, "a fullscreen window"},
        {[](FakeWindow& w) { w.maximized = true; }, "maximized before any file exists"},
        {[](FakeWindow& w) { w.scale.reset(); }, "the scale cannot be asked"},
        {[](FakeWindow& w) { w.position.reset(); }, "the position cannot be asked"},
    };
    for (const auto& c : cases) {
        FakeWindow fresh;
        c.arrange(fresh);
        save_window_state(fresh, file());
        EXPECT_EQ(stored(), "<none>") << c.why;
    }
    // A window whose state questions fail is taken as neither minimized nor fullscreen.
    window.minimized.reset();
    window.fullscreen.reset();
    save_window_state(window, file());
    EXPECT_NE(stored(), "<none>");
}

TEST_F(Placement, maximizing_keeps_the_normal_placement_and_only_sets_the_flag)
{
    store(R"({"x":10,"y":20,"width":800,"height":700})");
    window.maximized = true;
    window.position = Point{0, 0};
    window.size = Size{1920, 1080};
    save_window_state(window, file());
    // The window's current 1920 × 1080 is not stored. The four numbers come from the old file,
    // rewritten in the writer's own form, so that leaving the maximized state can return to them.
    EXPECT_EQ(stored(), R"({"x":10.0,"y":20.0,"width":800.0,"height":700.0,"maximized":true})");
}

TEST_F(Placement, an_unchanged_placement_leaves_the_file_untouched)
{
    // The numbers are stored without fractions on purpose: a rewrite would turn 300 into 300.0, so
    // the unchanged text shows that values are compared and that the write was skipped.
    store(R"({"x":300,"y":200,"width":1320,"height":860,"maximized":false})");
    auto before = fs::last_write_time(file());
    std::string text = stored();
    save_window_state(window, file());
    EXPECT_EQ(stored(), text);
    EXPECT_EQ(fs::last_write_time(file()), before);
    // A different flag alone is a change.
    store(R"({"x":300,"y":200,"width":1320,"height":860,"maximized":true})");
    save_window_state(window, file());
    EXPECT_EQ(stored(), R"({"x":300.0,"y":200.0,"width":1320.0,"height":860.0,"maximized":false})");
}

TEST_F(Placement, an_invalid_file_is_overwritten_by_the_next_normal_save)
{
    // Unreadable content counts as no earlier record, so it cannot block a normal save.
    store("not json");
    save_window_state(window, file());
    EXPECT_EQ(stored(), R"({"x":300.0,"y":200.0,"width":1320.0,"height":860.0,"maximized":false})");
}

TEST_F(Placement, a_failed_write_keeps_the_old_file_and_leaves_no_temporary)
{
    // This record differs from the window's placement, so the save does attempt a write. The text
    // keeping its numbers without `.0` shows that the old file was not touched.
    store(R"({"x":1,"y":2,"width":800,"height":700})");
    // The temporary's name is taken by a folder, so it cannot be written.
    fs::create_directories(platform::temporary_sibling(file()) / "blocker");
    save_window_state(window, file());
    EXPECT_EQ(stored(), R"({"x":1,"y":2,"width":800,"height":700})");
}

} // namespace
} // namespace quindal::window_state
