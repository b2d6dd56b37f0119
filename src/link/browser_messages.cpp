/*
 * Builds the objects sent to the web app and reads fields from the messages it sends. Each reader
 * accepts any JSON value and returns a default when the field is missing or has the wrong type.
 * nlohmann::json keeps object keys in order, so the keys of outgoing objects come out sorted.
 */
#include "link/browser_messages.hpp"

namespace qv {

using nlohmann::json;

// Example: port 12345 with no error gives
// {"error":null,"listening":true,"port":12345,"type":"server-status"}. An error "x" gives
// "port_in_use: x" with listening false.
json enable_status(std::string_view type, std::uint16_t port, const std::optional<std::string>& error) {
    return json{{"error", error ? json(std::string(kPortInUsePrefix) + *error) : json(nullptr)},
                {"listening", !error.has_value()},
                {"port", port},
                {"type", type}};
}

json disable_status(std::string_view type) {
    // Port 0 here means nothing is listening.
    return json{{"listening", false}, {"port", 0}, {"type", type}};
}

json buttplug_cmd(std::string_view cmd, json data) {
    return json{{"cmd", cmd}, {"data", std::move(data)}, {"type", "buttplug-cmd"}};
}

json stop_all_devices_cmd() { return buttplug_cmd("StopAllDevices", json{{"Id", 0}}); }

std::string browser_message_type(const json& message) {
    if (!message.is_object()) return {};
    auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return {};
    return type->get<std::string>();
}

std::uint16_t browser_message_port(const json& message, std::uint16_t default_port) {
    if (!message.is_object()) return default_port;
    auto port = message.find("port");
    // nlohmann keeps integers written without fraction or exponent as integers; non-negative ones
    // that fit 64 bits are unsigned.
    if (port == message.end() || !port->is_number_unsigned()) return default_port;
    // Example: 70000 & 0xFFFF = 4464. A value of -1 is a signed integer and 1.0 is a float, so
    // both give default_port.
    return static_cast<std::uint16_t>(port->get<std::uint64_t>() & 0xFFFF);
}

ToyAdded read_toy_added(const json& message) {
    // Defaults are an empty key and the empty object. A descriptor that is present is taken as it
    // is, of any type.
    ToyAdded toy{std::string(), json::object()};
    if (!message.is_object()) return toy;
    if (auto key = message.find("backend_key"); key != message.end() && key->is_string()) {
        toy.backend_key = key->get<std::string>();
    }
    if (auto descriptor = message.find("descriptor"); descriptor != message.end()) toy.descriptor = *descriptor;
    return toy;
}

std::optional<std::string> read_toy_removed(const json& message) {
    if (!message.is_object()) return std::nullopt;
    auto key = message.find("backend_key");
    if (key == message.end() || !key->is_string()) return std::nullopt;
    return key->get<std::string>();
}

}  // namespace qv
