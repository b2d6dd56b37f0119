/*
 * Returns a path when XDG_CONFIG_HOME, or failing that HOME, starts with '/'; an unset, empty or
 * relative value is passed over, and with neither usable the variant holds an error message.
 */
#include "app/app_data_dir.hpp"

#include <cstdlib>

#include "core/constants.hpp"

namespace qv {

std::variant<std::filesystem::path, std::string> resolve_app_data_dir() {
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    if (config_home && *config_home == '/') return std::filesystem::path(config_home) / APP_IDENTIFIER;
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return std::filesystem::path(home) / ".config" / APP_IDENTIFIER;
    return std::string("neither XDG_CONFIG_HOME nor HOME is set to an absolute path");
}

}  // namespace qv
