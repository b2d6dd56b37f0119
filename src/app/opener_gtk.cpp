/*
 * Asks GIO to launch the desktop's default handler for a URL. A launch failure becomes text, and
 * success yields nothing.
 */
#include "app/opener_gtk.hpp"

#include <gio/gio.h>

namespace qv {

std::optional<std::string> open_in_default_browser(std::string_view url) {
    const std::string target(url);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) return std::nullopt;
    std::string text = error && error->message ? error->message : "the browser could not be started";
    g_clear_error(&error);
    return text;
}

}  // namespace qv
