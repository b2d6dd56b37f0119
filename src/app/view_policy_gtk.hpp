#pragma once
// The status window's view holds one page and is no browser: it refuses every navigation away from
// that page (a link, a script, a dropped file or link), every new window, and its context menu offers
// only text editing inside an editable field.

#include <webkit2/webkit2.h>

namespace qv {

// Keeps the view on page_uri from now on; the view keeps its own copy of the URI.
void keep_view_on_page(WebKitWebView* view, const char* page_uri);

// The page the view is kept on, or nullptr for a view that keep_view_on_page never saw.
const char* kept_page_uri(WebKitWebView* view);

// True while the view shows the page it is kept on.
bool view_shows_kept_page(WebKitWebView* view);

}  // namespace qv
