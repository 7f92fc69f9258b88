#include "shell/click_tooltips.hpp"

namespace quindal::shell {
namespace {

// WebKit learns the title under the pointer from its web process a moment after the pointer
// moved, and asks GTK for the tooltip when the answer comes. A quick click lands before that
// answer: GTK's own hiding on the press finds nothing shown yet, and the tooltip then stands over
// the dialog or menu the click opened until the pointer moves. GTK's own widgets show no tooltip
// between a press and the next move, so the view keeps the same rule.
struct Quiet {
    bool pressed = false;
    double x = 0, y = 0;
};

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data)
{
    auto* quiet = static_cast<Quiet*>(data);
    quiet->pressed = true;
    quiet->x = event->x_root;
    quiet->y = event->y_root;
    return FALSE;
}

gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer data)
{
    auto* quiet = static_cast<Quiet*>(data);
    // A press may come with a motion to the very place it happened: only a move ends the quiet.
    if (quiet->pressed && (event->x_root != quiet->x || event->y_root != quiet->y)) quiet->pressed = false;
    return FALSE;
}

gboolean on_query_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer data)
{
    if (!static_cast<Quiet*>(data)->pressed) return FALSE;
    // WebKit answers in the class handler, after this one: the emission stops before it.
    g_signal_stop_emission_by_name(view, "query-tooltip");
    return FALSE;
}

} // namespace

void quiet_tooltips_after_press(GtkWidget* view)
{
    auto* quiet = new Quiet;
    g_object_set_data_full(G_OBJECT(view), "tezmar-quiet-tooltips", quiet, [](gpointer data) { delete static_cast<Quiet*>(data); });
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), quiet);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), quiet);
    g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), quiet);
}

} // namespace quindal::shell
