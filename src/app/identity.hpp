#pragma once
// What the program is: its name, version, identifier, package information and the definition of
// its one window. All of it is fixed by the build.

#include <string_view>

#include "app/semantic_version.hpp"
#include "core/constants.hpp"

namespace qv {

inline constexpr std::string_view PRODUCT_NAME = "Quorvalink Helper";

// The package version is the build's version text, parsed; a text that is no semantic version
// stops the build here rather than the program at start-up.
inline constexpr std::optional<SemanticVersion> PARSED_APP_VERSION = parse_semantic_version(APP_VERSION);
static_assert(PARSED_APP_VERSION.has_value(), "APP_VERSION is not a semantic version");
inline constexpr SemanticVersion APP_SEMANTIC_VERSION = *PARSED_APP_VERSION;

struct PackageInfo {
    std::string_view name;
    SemanticVersion version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

inline constexpr PackageInfo PACKAGE_INFO{
    .name = PRODUCT_NAME,
    .version = APP_SEMANTIC_VERSION,
    .authors = QV_APP_AUTHORS,
    .description = "Local bridge for Quorvalink: Quest VR (TCP\u2194WebSocket) and Lovense Game Link emulator.",
    .package_name = "quorvalink-helper",
};

// The window settings that a GTK window and its web view can honour; the rest keep the toolkit's
// defaults. Sizes are logical pixels.
struct WindowDefinition {
    std::string_view label;
    std::string_view page;  // asset path below the page origin
    std::string_view title;
    int width;
    int height;
    int min_width;
    int min_height;
    bool centered;
    bool visible;
    bool focused;  // takes the focus when it is mapped
    bool focusable;
    bool resizable;
    bool maximizable;
    bool minimizable;
    bool closable;
    bool decorated;
    bool fullscreen;
    bool maximized;
    bool transparent;
    bool always_on_top;
    bool always_on_bottom;
    bool visible_on_all_workspaces;
    bool skip_taskbar;
    bool drag_and_drop;
    bool scripts_enabled;
    bool private_browsing;
    bool zoom_hotkeys;
};

inline constexpr WindowDefinition MAIN_WINDOW{
    .label = "main",
    .page = "index.html",
    .title = PRODUCT_NAME,
    .width = 720,
    .height = 560,
    .min_width = 480,
    .min_height = 360,
    .centered = false,
    .visible = false,
    .focused = true,
    .focusable = true,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .decorated = true,
    .fullscreen = false,
    .maximized = false,
    .transparent = false,
    .always_on_top = false,
    .always_on_bottom = false,
    .visible_on_all_workspaces = false,
    .skip_taskbar = false,
    .drag_and_drop = true,
    .scripts_enabled = true,
    .private_browsing = false,
    .zoom_hotkeys = false,
};

}  // namespace qv
