#pragma once
// The window "main" over GTK, as placement and start-up ask it. Main thread only. Holds the
// GtkWindow without a reference: it forgets the window when GTK destroys it.
#include <gtk/gtk.h>

#include "main/app.hpp"

namespace quindal::shell {

class GtkMainWindow final : public MainWindow {
public:
    explicit GtkMainWindow(GtkWindow* window);

    GtkWindow* gtk() const { return m_window; }
    bool alive() const { return m_window != nullptr; }
    // Called from the window's "destroy" handler.
    void forget() { m_window = nullptr; }

    std::string label() const override;
    std::optional<bool> is_minimized() override;
    std::optional<bool> is_fullscreen() override;
    std::optional<bool> is_maximized() override;
    std::optional<window_state::Point> outer_position() override;
    std::optional<window_state::Size> inner_size() override;
    std::optional<double> scale_factor() override;
    std::optional<std::vector<window_state::Monitor>> available_monitors() override;
    bool set_size(double width, double height) override;
    bool set_position(double x, double y) override;
    bool maximize() override;
    bool show() override;

private:
    std::optional<GdkWindowState> state() const;

    GtkWindow* m_window;
};

} // namespace quindal::shell
