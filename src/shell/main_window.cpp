/*
 * Answers questions about one GTK window and passes requests on to it, through a raw pointer that
 * may go null while this object lives on. Shell::on_destroy clears that pointer, so each method
 * that needs the window tests it first: queries then give nullopt and requests give false. A true
 * from a request means only that GTK was asked, since the window manager may apply it later or
 * differently.
 */
#include "shell/main_window.hpp"

#include <cmath>

namespace quindal::shell {

// GTK 3 speaks in application pixels (physical ÷ the integer scale factor); the placement code
// asks for physical ones and divides again, so both directions go through the same scale.

GtkMainWindow::GtkMainWindow(GtkWindow* window) : m_window(window) {}

std::string GtkMainWindow::label() const
{
    return window_state::main_window_label;
}

// Nullopt means the window is gone. A window not yet realized has no GdkWindow and reports no
// flags, so is_minimized and is_fullscreen answer false for it, not unknown.
std::optional<GdkWindowState> GtkMainWindow::state() const
{
    if (!m_window) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (!gdk) return static_cast<GdkWindowState>(0);
    return gdk_window_get_state(gdk);
}

std::optional<bool> GtkMainWindow::is_minimized()
{
    auto s = state();
    if (!s) return std::nullopt;
    return (*s & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::optional<bool> GtkMainWindow::is_fullscreen()
{
    auto s = state();
    if (!s) return std::nullopt;
    return (*s & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

std::optional<bool> GtkMainWindow::is_maximized()
{
    if (!m_window) return std::nullopt;
    return gtk_window_is_maximized(m_window) != FALSE;
}

// At scale 2, a GTK position of (100, 50) comes back as (200, 100).
std::optional<window_state::Point> GtkMainWindow::outer_position()
{
    if (!m_window) return std::nullopt;
    int x = 0, y = 0;
    gtk_window_get_position(m_window, &x, &y);
    double scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
    return window_state::Point{x * scale, y * scale};
}

std::optional<window_state::Size> GtkMainWindow::inner_size()
{
    if (!m_window) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(m_window, &width, &height);
    double scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
    return window_state::Size{width * scale, height * scale};
}

std::optional<double> GtkMainWindow::scale_factor()
{
    if (!m_window) return std::nullopt;
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(m_window)));
}

// Each monitor is converted by its own scale, not the window's: x 1920 and width 1920 at scale 2
// become 3840 and 3840.
std::optional<std::vector<window_state::Monitor>> GtkMainWindow::available_monitors()
{
    if (!m_window) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    if (!display) return std::nullopt;
    std::vector<window_state::Monitor> monitors;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        // Skipped entries mean an index in the result need not match GDK's.
        if (!monitor) continue;
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        double scale = gdk_monitor_get_scale_factor(monitor);
        monitors.push_back({area.x * scale, area.y * scale, area.width * scale, area.height * scale, scale});
    }
    return monitors;
}

// Takes application pixels, unlike what inner_size returns: no scale is applied here, only
// rounding, so 799.5 becomes 800.
bool GtkMainWindow::set_size(double width, double height)
{
    if (!m_window) return false;
    gtk_window_resize(m_window, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
    return true;
}

bool GtkMainWindow::set_position(double x, double y)
{
    if (!m_window) return false;
    // Halves round away from zero, so -10.5 becomes -11 on a monitor left of the origin.
    gtk_window_move(m_window, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    return true;
}

bool GtkMainWindow::maximize()
{
    if (!m_window) return false;
    gtk_window_maximize(m_window);
    return true;
}

bool GtkMainWindow::show()
{
    if (!m_window) return false;
    // Shell::build adds the web view without showing it, so the children must be shown along with
    // the window.
    gtk_widget_show_all(GTK_WIDGET(m_window));
    return true;
}

} // namespace quindal::shell
