/*
 * Builds the JSON command objects sent to the web app. Each has a fixed "type" tag. nlohmann::json
 * stores object keys sorted, so the order written here does not change the output.
 */
#include "devices/device_messages.hpp"

namespace qv {

using nlohmann::json;

json tcode_axis_cmd(std::string_view axis, float pos_pct, std::optional<std::uint32_t> dur_ms) {
    return json{{"axis", axis},
                {"dur_ms", dur_ms ? json(*dur_ms) : json(nullptr)},
                {"pos_pct", static_cast<double>(pos_pct)},
                {"type", "tcode-cmd"}};
}

json tcode_stop_cmd() { return json{{"axis", "STOP"}, {"pos_pct", 0.0}, {"type", "tcode-cmd"}}; }

json handy_stop_cmd() { return json{{"kind", "stop"}, {"type", "handy-cmd"}, {"value", 0}}; }

json handy_velocity_cmd(std::uint8_t value, std::uint8_t slide_min, std::uint8_t slide_max) {
    return json{{"kind", "velocity"},
                {"slide_max", slide_max},
                {"slide_min", slide_min},
                {"type", "handy-cmd"},
                {"value", value}};
}

}  // namespace qv
