#pragma once
// The messages of the web app's /game-link link, both directions. Outgoing messages are objects
// whose keys come out sorted; `send_to_browser` writes them compactly.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::uint16_t kDefaultButtplugPort = 12345;

inline constexpr std::string_view kServerStatus = "server-status";
inline constexpr std::string_view kPortInUsePrefix = "port_in_use: ";

// --- helper to web app ---

// Reply to an enable: listening exactly when there is no bind error; the error is reported as
// "port_in_use: " followed by its text.
nlohmann::json enable_status(std::string_view type, std::uint16_t port, const std::optional<std::string>& error);
// Reply to a disable.
nlohmann::json disable_status(std::string_view type);

nlohmann::json buttplug_cmd(std::string_view cmd, nlohmann::json data);
nlohmann::json stop_all_devices_cmd();

// --- web app to helper ---

// The "type" text of a message, or the empty text when there is none.
std::string browser_message_type(const nlohmann::json& message);

// The "port" member by the port rule: a non-negative integer written without fraction or exponent,
// taken modulo 65536; anything else gives `default_port`.
std::uint16_t browser_message_port(const nlohmann::json& message, std::uint16_t default_port);

struct ToyAdded {
    std::string backend_key;
    nlohmann::json descriptor;
};
ToyAdded read_toy_added(const nlohmann::json& message);

// Nothing when "backend_key" is missing or not a string: the message is then ignored.
std::optional<std::string> read_toy_removed(const nlohmann::json& message);

}  // namespace qv
