#pragma once
// The per-user application-data folder: $XDG_CONFIG_HOME/<identifier>, else ~/.config/<identifier>.

#include <filesystem>
#include <string>
#include <variant>

namespace qv {

std::variant<std::filesystem::path, std::string> resolve_app_data_dir();

}  // namespace qv
