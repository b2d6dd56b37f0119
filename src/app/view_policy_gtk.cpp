/*
 * Keeps a WebKit view on one page. keep_view_on_page stores the page URI on the view under
 * kPageUriKey and connects two handlers. on_decide_policy lets through only navigations to exactly
 * that URI and refuses every new-window request. on_context_menu shows no menu outside editable
 * fields and, inside them, keeps only the text-editing items, with their separators tidied. The
 * stored copy of the URI is freed together with the view.
 */
#include "app/view_policy_gtk.hpp"

#include <cstring>

namespace qv {
namespace {

constexpr const char* kPageUriKey = "qv-kept-page-uri";

bool is_kept_page(WebKitWebView* view, const char* uri) {
    const char* page = kept_page_uri(view);
    // This is an exact string match, so a URI that differs only by a fragment or a trailing slash
    // is refused.
    return page && uri && std::strcmp(page, uri) == 0;
}

// A drop that the page does not handle becomes a navigation to what was dropped, so refusing
// navigations also refuses drops, while drag-and-drop stays on for the page itself.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        if (is_kept_page(view, webkit_uri_request_get_uri(request))) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        // TRUE tells WebKit the decision has been made; other decision types fall to the default
        // case, return FALSE and get WebKit's own handling.
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

bool is_text_editing(WebKitContextMenuAction action) {
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        return true;
    default:
        return false;
    }
}

bool is_separator(WebKitContextMenuItem* item) { return webkit_context_menu_item_is_separator(item); }

// Leading, trailing and doubled separators are what removing items leaves behind.
void tidy_separators(WebKitContextMenu* menu) {
    WebKitContextMenuItem* previous = nullptr;
    // The count is read again on each pass because removing an item shifts the later ones down to
    // position i, which is then examined without advancing.
    for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
        WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
        // Example: [sep, Copy, sep, sep, Paste, sep] loses the first separator, which has nothing
        // before it, and the fourth, which follows another separator, leaving [Copy, sep, Paste,
        // sep]; the trailing separator is removed below.
        if (is_separator(item) && (!previous || is_separator(previous))) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        previous = item;
        ++i;
    }
    const guint n = webkit_context_menu_get_n_items(menu);
    if (n > 0) {
        WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, n - 1);
        if (is_separator(last)) webkit_context_menu_remove(menu, last);
    }
}

// Returns TRUE (no menu) everywhere but in an editable field, where only the editing items stay.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
    for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
        WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
        if (is_text_editing(webkit_context_menu_item_get_stock_action(item))) {
            ++i;
        } else {
            webkit_context_menu_remove(menu, item);
        }
    }
    tidy_separators(menu);
    // If no item stayed, returning TRUE suppresses the empty menu instead of showing it.
    return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

void keep_view_on_page(WebKitWebView* view, const char* page_uri) {
    // Setting the data again replaces the earlier copy, which g_free then releases.
    g_object_set_data_full(G_OBJECT(view), kPageUriKey, g_strdup(page_uri), g_free);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

const char* kept_page_uri(WebKitWebView* view) {
    return static_cast<const char*>(g_object_get_data(G_OBJECT(view), kPageUriKey));
}

bool view_shows_kept_page(WebKitWebView* view) { return is_kept_page(view, webkit_web_view_get_uri(view)); }

}  // namespace qv
