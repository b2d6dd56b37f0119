#pragma once
// The dispatcher of the web app's messages on the /game-link link.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/task.hpp"

namespace qv {

Task<void> handle_browser_message(nlohmann::json message);

// Records a device the web app announced and tells every game client, each in its own version.
void add_browser_device(const std::string& backend_key, nlohmann::json descriptor);
// Forgets every device with that key and tells every game client.
void remove_browser_devices(const std::string& backend_key);
void broadcast_device_added(const nlohmann::json& descriptor);
void broadcast_to_game_clients(const std::vector<nlohmann::json>& messages);

}  // namespace qv
