#pragma once
// Window "main": made hidden at start-up from the window definition, showing the embedded status
// page, which starts loading at once. A close request hides it; only the tray shows it.

#include <gtk/gtk.h>

#include "app/app_context.hpp"

namespace qv {

// The window, not yet shown; its page is already loading.
GtkWidget* create_main_window(const AppContext& context);

// A close request hides the window instead of closing it; every other event is left alone.
void handle_main_window_events(GtkWidget* window);

void show_and_focus(GtkWidget* window);

// Ends the page's web process, once the main loop has ended.
void end_main_window_page(GtkWidget* window);

}  // namespace qv
