/*
 * Turns a stored placement into a window rectangle at start, and the window's current state back
 * into a stored placement later. Restoring reads the file, converts the monitors to logical
 * pixels, fits the rectangle and applies it. Saving asks the window for its state, compares the
 * result with what the file holds and writes only a difference. The file is the only memory
 * between the two, so saving reads it again each time.
 */
#include "main/window_state.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "platform/files.hpp"

namespace quindal::window_state {
namespace {

// A file that cannot be read and one that cannot be parsed both give none, so callers treat either
// as nothing stored.
std::optional<Saved> read_stored(const std::filesystem::path& path)
{
    auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    auto saved = json::read_file_text<Saved>(*text);
    if (!saved) return std::nullopt;
    return *saved;
}

// Raised to at least `low`, then lowered to at most `high`, except that `low` wins when rounding
// put `high` below it.
double clamp_into(double value, double low, double high)
{
    if (high < low) return low;
    return std::max(low, std::min(value, high));
}

bool same(const Saved& a, const Saved& b)
{
    // NaN never equals anything, so a stored NaN is always rewritten.
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.maximized == b.maximized;
}

} // namespace

Rect monitor_rect(const Monitor& monitor)
{
    // A monitor 3840 wide at scale 2 becomes 1920 wide. The origin is divided too, so that it can
    // be compared with stored positions.
    return {monitor.x / monitor.scale, monitor.y / monitor.scale, monitor.width / monitor.scale,
            monitor.height / monitor.scale};
}

std::optional<Rect> fit_placement(const Saved& saved, std::span<const Rect> monitors, Size minimum)
{
    // This has to come before the size check: a NaN width compares false with the minimum and
    // would pass it.
    if (!std::isfinite(saved.x) || !std::isfinite(saved.y) || !std::isfinite(saved.width) ||
        !std::isfinite(saved.height))
        return std::nullopt;
    if (saved.width < minimum.width || saved.height < minimum.height) return std::nullopt;
    if (monitors.empty()) return std::nullopt;

    double px = saved.x + 0.5 * saved.width;
    double py = saved.y + 16;
    auto holder = std::find_if(monitors.begin(), monitors.end(), [&](const Rect& m) {
        // The right and bottom edges are excluded, so a point on the border between two adjoining
        // monitors belongs to just one of them.
        return m.left <= px && px < m.left + m.width && m.top <= py && py < m.top + m.height;
    });
    if (holder == monitors.end()) return std::nullopt;

    const Rect& m = *holder;
    double w = std::min(saved.width, m.width);
    double h = std::min(saved.height, m.height);
    // On a monitor from 0 to 1920, a window 800 wide stored at 1400 has its probe at 1800 and is
    // accepted; its left edge may be at most 1920 - 800 = 1120, so it moves there.
    return Rect{clamp_into(saved.x, m.left, m.left + m.width - w), clamp_into(saved.y, m.top, m.top + m.height - h), w, h};
}

std::optional<std::filesystem::path> window_state_path(AppHandle& app)
{
    auto folder = app.app_data_folder();
    if (!folder) return std::nullopt;
    return *folder / file_name;
}

void restore_window_state(PlacementWindow& window, const std::optional<std::filesystem::path>& path, Size minimum)
{
    if (!path) return;
    auto saved = read_stored(*path);
    if (!saved) return;
    // When the window cannot report its monitors the list stays empty, and fit_placement then
    // gives none.
    std::vector<Rect> monitors;
    if (auto reported = window.available_monitors())
        for (const auto& monitor : *reported) monitors.push_back(monitor_rect(monitor));
    auto placed = fit_placement(*saved, monitors, minimum);
    if (!placed) return;
    // Each step is tried even when the one before it failed.
    window.set_size(placed->width, placed->height);
    window.set_position(placed->left, placed->top);
    // Maximizing comes last, so that the normal rectangle has been set before it.
    if (saved->maximized) window.maximize();
}

void save_window_state(PlacementWindow& window, const std::optional<std::filesystem::path>& path)
{
    if (window.label() != main_window_label) return;
    if (!path) return;
    // A question the window cannot answer counts as no, here and in the two checks below.
    if (window.is_minimized().value_or(false)) return;
    if (window.is_fullscreen().value_or(false)) return;
    bool maximized = window.is_maximized().value_or(false);
    auto stored = read_stored(*path);

    Saved next;
    // The stored rectangle is copied and only its flag changes. With nothing stored there is no
    // normal rectangle to keep, so nothing is written.
    if (maximized) {
        // A maximized window's own rectangle is never stored: the last normal placement stays.
        if (!stored) return;
        next = *stored;
        next.maximized = true;
    } else {
        auto position = window.outer_position();
        auto size = window.inner_size();
        auto scale = window.scale_factor();
        // One missing answer would leave the rectangle half known, so the old file is kept.
        if (!position || !size || !scale) return;
        next = Saved{position->x / *scale, position->y / *scale, size->width / *scale, size->height / *scale, false};
    }
    if (stored && same(*stored, next)) return;

    std::error_code ignored;
    std::filesystem::create_directories(path->parent_path(), ignored);
    (void)platform::replace_file_atomically(*path, next.write_json());
}

} // namespace quindal::window_state
