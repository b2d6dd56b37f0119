#pragma once
// The script interface every page of the window gets before its own scripts run, and the one
// channel its calls come back on: a script message handler that answers each call.

#include <webkit2/webkit2.h>

namespace qv {

// Adds the interface's scripts, in order, and the handler that answers the page's calls.
void install_page_interface(WebKitUserContentManager* manager);

}  // namespace qv
