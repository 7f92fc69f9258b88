#pragma once
// Tooltips of the web view after a click. Main thread only.
#include <gtk/gtk.h>

namespace quindal::shell {

// From a mouse press on `view` until the pointer moves, the view shows no tooltip. The state lives
// on the widget and goes with it.
void quiet_tooltips_after_press(GtkWidget* view);

} // namespace quindal::shell
