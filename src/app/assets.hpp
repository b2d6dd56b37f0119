#pragma once
// The files the window's page origin serves, built into the program: one status page.

#include <span>
#include <string_view>

namespace qv {

struct Asset {
    std::string_view key;  // path below the page origin, with its leading "/"
    std::string_view bytes;
    std::string_view content_type;
};

// Every embedded file; exactly one, "/index.html".
std::span<const Asset> asset_table();

// The file the page origin answers with for a request path: the entry of that key, else the entry
// of path + ".html", else the status page itself, so the page origin never answers "not found".
const Asset& asset_for_path(std::string_view path);

}  // namespace qv
