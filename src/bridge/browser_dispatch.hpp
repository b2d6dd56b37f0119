#pragma once
// The dispatcher of the web app's messages on the /game-link link: it switches the local servers
// and keeps the device list that game clients see.

#include <nlohmann/json.hpp>

#include "http/task.hpp"

namespace qv {

Task<void> handle_browser_message(nlohmann::json message);

}  // namespace qv
