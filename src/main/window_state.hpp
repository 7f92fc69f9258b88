#pragma once
// The main window's placement: read once at start and fitted onto a monitor that is present,
// written again whenever the window moves, is resized or closes.
//
// The window is reached through PlacementWindow, which the shell implements over its toolkit and
// tests implement with tables of monitors. restore and save must run on the thread that may ask
// the window (the shell's main thread); fit_placement is pure and safe from any thread.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "records/saved.hpp"

namespace quindal::window_state {

inline constexpr const char* main_window_label = "main";
inline constexpr const char* file_name = "WindowState.json";

struct Rect {
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

// A monitor as the window reports it: physical bounds and the monitor's own scale factor.
struct Monitor {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double scale = 1;
};

struct Point {
    double x = 0;
    double y = 0;
};

struct Size {
    double width = 0;
    double height = 0;
};

// The monitor's full bounds in logical pixels (each divided by its own scale).
Rect monitor_rect(const Monitor& monitor);

// Where a stored placement goes on the monitors present: none when it is not finite, smaller than
// `minimum`, or its probe point (16 pixels below the middle of its top edge) lies on no monitor.
// Otherwise the rectangle shrunk to that monitor and pushed inside it.
std::optional<Rect> fit_placement(const Saved& saved, std::span<const Rect> monitors, Size minimum);

// The window questions and settings placement needs. A question answers none when it fails; a
// setting answers false. Positions and sizes asked are physical pixels, those set are logical.
class PlacementWindow {
public:
    virtual ~PlacementWindow() = default;
    virtual std::string label() const = 0;
    virtual std::optional<bool> is_minimized() = 0;
    virtual std::optional<bool> is_fullscreen() = 0;
    virtual std::optional<bool> is_maximized() = 0;
    // The outer window's top-left corner, frame included.
    virtual std::optional<Point> outer_position() = 0;
    // The inner area, frame excluded.
    virtual std::optional<Size> inner_size() = 0;
    virtual std::optional<double> scale_factor() = 0;
    virtual std::optional<std::vector<Monitor>> available_monitors() = 0;
    virtual bool set_size(double width, double height) = 0;
    virtual bool set_position(double x, double y) = 0;
    virtual bool maximize() = 0;
};

// The application data folder joined with "WindowState.json"; none when the folder is unknown.
std::optional<std::filesystem::path> window_state_path(AppHandle& app);

// Places the window from the stored file; does nothing visible when nothing valid is stored.
void restore_window_state(PlacementWindow& window, const std::optional<std::filesystem::path>& path, Size minimum);

// Stores the window's placement when it changed: only the window "main", never while minimized
// or fullscreen, and while maximized only the flag (the normal placement stays). Silent on failure;
// a failed write leaves the previous file and no temporary behind.
void save_window_state(PlacementWindow& window, const std::optional<std::filesystem::path>& path);

} // namespace quindal::window_state
