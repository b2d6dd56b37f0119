#pragma once
// The devices the web app announced, as the Buttplug server's game clients see them.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qv {

// Records a device the web app announced and tells every game client, each in its own version.
void add_browser_device(const std::string& backend_key, nlohmann::json descriptor);
// Forgets every device with that key and tells every game client.
void remove_browser_devices(const std::string& backend_key);
void broadcast_device_added(const nlohmann::json& descriptor);
void broadcast_to_game_clients(const std::vector<nlohmann::json>& messages);

}  // namespace qv
