#pragma once
// Requests of the emulated Lovense local API on port 6010: the GET routes, the toy list, the two
// parsers that turn request values into levels, and the fallback.

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/service.hpp"

namespace qv {

inline constexpr std::size_t kFallbackPreviewLimit = 256;

// The query as a map from form-decoded key to form-decoded value; a repeated key keeps its last value.
using QueryMap = std::map<std::string, std::string, std::less<>>;
QueryMap read_query_map(const http::Request& request);

// A signed 64-bit decimal: one optional "+" or "-", then digits only, within range.
std::optional<std::int64_t> parse_strict_int64(std::string_view text);

// Rounds halves away from zero and saturates at the ends of the 64-bit range.
std::int64_t round_saturating(double value);

// Lovense raw level 0..20 to 0..100: round(raw / 20 * 100) in double precision, not clamped.
std::int64_t scale_raw_level(std::int64_t raw);

// "v", or "V" only when "v" is absent; 0 when absent or not a strict integer.
std::int64_t read_level_param(const QueryMap& query);

struct FunctionAction {
    bool matched = false;
    std::int64_t level = 0;  // not clamped
};

// "Vibrate:10,Rotate:4,Stop": the largest named level, scaled; "Stop" resets it to 0.
FunctionAction parse_function_action(std::string_view action);

// {"code":200,"data":{"appType":"remote","platform":"mac","toys":"<toy map as JSON text>"},"type":"OK"}
nlohmann::ordered_json lovense_toy_list();

http::Response lovense_ok_reply();

http::Response lovense_root(http::Request& request);
http::Response lovense_get_toys(http::Request& request);
http::Response lovense_get_vibrate(http::Request& request);
http::Response lovense_get_rotate(http::Request& request);
http::Response lovense_get_pump(http::Request& request);
http::Response lovense_get_stop(http::Request& request);
http::Response lovense_get_function(http::Request& request);
http::Response lovense_get_preset(http::Request& request);
http::Response lovense_fallback(http::Request& request);

}  // namespace qv
