#pragma once
// The script interface the window's page gets before its own scripts run, and the one channel its
// calls come back on: a script message handler that answers each call. Both serve only the page
// the view is kept on (view_policy_gtk.hpp).

#include <webkit2/webkit2.h>

namespace qv {

// Adds the interface's scripts, in order, and the handler that answers the page's calls, to a view
// that keep_view_on_page has already seen.
void install_page_interface(WebKitWebView* view);

}  // namespace qv
