#pragma once
// The messages the T-Code and Handy servers send the web app, and the names of their status
// replies. Keys come out sorted; `send_to_browser` writes them compactly.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace qv {

inline constexpr std::uint16_t kDefaultTcodePort = 12500;
inline constexpr std::uint16_t kDefaultHandyPort = 8090;

inline constexpr std::string_view kTcodeStatus = "tcode-status";
inline constexpr std::string_view kHandyEmuStatus = "handy-emu-status";

// `pos_pct` is kept in single precision and written as the double of that value.
nlohmann::json tcode_axis_cmd(std::string_view axis, float pos_pct, std::optional<std::uint32_t> dur_ms);
nlohmann::json tcode_stop_cmd();

nlohmann::json handy_stop_cmd();
nlohmann::json handy_velocity_cmd(std::uint8_t value, std::uint8_t slide_min, std::uint8_t slide_max);

}  // namespace qv
