#pragma once
// Requests of the emulated Handy HTTP API v2: the reply convention, the handlers that read and
// change HANDY_STATE, and the router with its any-origin CORS layer.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/service.hpp"

namespace qv {

inline constexpr std::string_view kHandyNotImplementedMessage = "endpoint not implemented in Quorvalink emulator";

// Status 200, the value as compact JSON, Cache-Control "no-store".
http::Response handy_json_reply(const nlohmann::json& value);

// A control request's body as one JSON value: text that is not exactly one JSON value (the empty
// text included) counts as an empty object.
nlohmann::json handy_body_value(std::string_view text);

// The number under `key` of an object, as a double; `fallback` when the body is no object, the
// key is missing or holds anything but a number.
double handy_body_number(const nlohmann::json& body, const char* key, double fallback);

// Truncates toward zero, saturating at the ends of the signed 64-bit range (NaN gives 0): a
// request may carry any number, and an out-of-range conversion would be undefined.
std::int64_t truncate_saturating(double value);

// Clamps to 0..100, then truncates.
std::uint8_t slide_bound(double value);

// Milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_millis(std::chrono::system_clock::time_point now);

http::Response handy_connected(http::Request& request);
http::Response handy_info(http::Request& request);
http::Response handy_get_mode(http::Request& request);
http::Response handy_set_mode(http::Request& request);
http::Response handy_hamp_start(http::Request& request);
http::Response handy_hamp_stop(http::Request& request);
http::Response handy_get_velocity(http::Request& request);
http::Response handy_set_velocity(http::Request& request);
http::Response handy_get_slide_min(http::Request& request);
http::Response handy_set_slide_min(http::Request& request);
http::Response handy_get_slide_max(http::Request& request);
http::Response handy_set_slide_max(http::Request& request);
http::Response handy_hstp_sync(http::Request& request);
// 404 with {"info":{"code":404,"message":...},"result":1}, without Cache-Control.
http::Response handy_not_implemented(http::Request& request);

// The route table, the fallback and one CORS layer around both: any origin, methods
// "GET,PUT,POST,OPTIONS", any request header, no max age. No request log, no pairing guard.
http::Service build_handy_service();

}  // namespace qv
