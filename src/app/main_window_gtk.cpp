#include "app/main_window_gtk.hpp"

#include <webkit2/webkit2.h>

#include <string>

#include "app/page_interface_gtk.hpp"
#include "app/view_policy_gtk.hpp"

namespace qv {
namespace {

constexpr const char* kPageScheme = "quorvalink";
// The status page's own background: the window shows it before the page's first frame.
constexpr GdkRGBA kPageBackground{0x16 / 255.0, 0x17 / 255.0, 0x1b / 255.0, 1.0};
constexpr const char* kWindowStyle = "window { background-color: #16171b; }";

// Serves the page origin from the embedded table; nothing is read from disk.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset& asset = asset_for_path(path ? path : "/");
    GBytes* bytes = g_bytes_new_static(asset.bytes.data(), asset.bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    const std::string content_type(asset.content_type);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset.bytes.size()), content_type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

GdkPixbuf* icon_pixbuf(const RgbaImage& image) {
    GBytes* bytes = g_bytes_new_static(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                                  image.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);
    return TRUE;  // the close is prevented: the window and its page stay
}

WebKitWebView* create_page_view(const AppContext& context) {
    WebKitWebContext* web_context = webkit_web_context_new();
    // One small local page: no page cache or memory cache to speak of, and no GPU process.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context, kPageScheme, serve_asset, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(web_context);
    const std::string uri = std::string(kPageScheme) + "://localhost/" + std::string(context.window->page);
    keep_view_on_page(view, uri.c_str());
    install_page_interface(view);
    webkit_web_view_set_background_color(view, &kPageBackground);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, context.window->scripts_enabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_web_view_load_uri(view, uri.c_str());
    return view;
}

}  // namespace

GtkWidget* create_main_window(const AppContext& context) {
    const WindowDefinition& definition = *context.window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const std::string title(definition.title);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), definition.width, definition.height);
    GdkGeometry limits{};
    limits.min_width = definition.min_width;
    limits.min_height = definition.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), definition.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), definition.decorated);
    gtk_window_set_deletable(GTK_WINDOW(window), definition.closable);
    gtk_window_set_accept_focus(GTK_WINDOW(window), definition.focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), definition.focused);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), definition.skip_taskbar);
    gtk_window_set_keep_above(GTK_WINDOW(window), definition.always_on_top);
    if (GdkPixbuf* icon = icon_pixbuf(*context.default_window_icon)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    GtkCssProvider* style = gtk_css_provider_new();
    gtk_css_provider_load_from_data(style, kWindowStyle, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(style),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(style);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(create_page_view(context)));
    // Realised but not mapped: the window exists, hidden, and its page runs before it is shown.
    gtk_widget_show(gtk_bin_get_child(GTK_BIN(window)));
    gtk_widget_realize(window);
    // What X shows of the window before GTK's first draw; the style above covers GTK's own draws.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(window), &kPageBackground);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return window;
}

void handle_main_window_events(GtkWidget* window) {
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
}

// At exit the network process goes with this one; a page poll that the web process starts in
// between fails inside WebKit, which reports it on standard error as its own bug. Ending the web
// process first leaves no page to poll.
void end_main_window_page(GtkWidget* window) {
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
    if (view && WEBKIT_IS_WEB_VIEW(view)) webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view));
}

void show_and_focus(GtkWidget* window) {
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace qv
