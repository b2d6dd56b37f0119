#pragma once
// Everything the desktop shell is handed at start-up: identity, window definition, the embedded
// page, the default icon and the scripts every page gets. Built once, on its own thread.

#include <array>
#include <span>
#include <string_view>

#include "app/assets.hpp"
#include "app/icon.hpp"
#include "app/identity.hpp"

namespace qv {

// The page interface, in the order the scripts are added: the core object with its command call,
// then the opener, process and shell members, each attached only when the core object exists.
// Every call goes to the one message handler; only "open_external" is served there.
std::span<const std::string_view> page_interface_scripts();

struct AppContext {
    const PackageInfo* package = nullptr;
    const WindowDefinition* window = nullptr;
    std::span<const Asset> assets;
    const RgbaImage* default_window_icon = nullptr;
    std::span<const std::string_view> page_scripts;
};

AppContext build_app_context();
AppContext generate_app_context();

}  // namespace qv
