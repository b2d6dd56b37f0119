/*
 * Gives each game-facing listener its bind address from the current LAN mode, and a connection cap
 * whose refusal lines go to the log under the listener's tag.
 */
#include "core/game_listener.hpp"

#include <utility>

#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/logger.hpp"

namespace qv {

std::string game_listen_address() { return lan_mode_enabled() ? "0.0.0.0" : "127.0.0.1"; }

http::ConnectionLimit game_listener_limit(std::string tag) {
    return http::ConnectionLimit{GAME_LISTENER_MAX_CONNECTIONS,
                                 [tag = std::move(tag)](const std::string& line) { log_line(tag + " " + line); }};
}

}  // namespace qv
