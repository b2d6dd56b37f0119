/*
 * Implements the emulated device's HTTP API. GET routes read HANDY_STATE under its lock. PUT
 * routes parse a lenient JSON body, store the value and reply {"result":0}, and every 200 reply
 * goes through handy_json_reply. A body refused by the framework's reader never reaches the
 * parser, while a body that parses to nothing usable falls back to defaults rather than failing.
 * Velocity passes through the governor before it is stored and forwarded with the current slide
 * bounds.
 */
#include "devices/handy_routes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "core/governor.hpp"
#include "core/logger.hpp"
#include "devices/device_messages.hpp"
#include "devices/handy_state.hpp"
#include "http/cors.hpp"
#include "http/extract.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "link/browser_link.hpp"

namespace qv {

using Json = nlohmann::json;
using http::sync_service;

namespace {

Json result_ok() { return Json{{"result", 0}}; }

// The body of a control request as a JSON value, or the framework's refusal (413, 400).
std::variant<Json, http::Response> read_control_body(const http::Request& request) {
    auto text = http::read_text_body(request);
    // A refusal from the body reader is passed through unchanged; only text that was read reaches
    // the JSON parser.
    if (auto* refused = std::get_if<http::Response>(&text)) return std::move(*refused);
    return handy_body_value(std::get<std::string>(text));
}

http::CorsConfig handy_cors() {
    // allow_origin is left empty, which build_handy_service's declaration describes as any origin.
    return http::CorsConfig{
        .allow_origin = {},
        .allow_methods = "GET,PUT,POST,OPTIONS",
        .allow_headers = "*",
        .max_age_seconds = std::nullopt,
    };
}

}  // namespace

http::Response handy_json_reply(const Json& value) {
    // Every 200 reply in this file comes through here, so each one carries no-store.
    http::Response response = http::json_response(200, json::compact(value));
    response.headers.set("cache-control", "no-store");
    return response;
}

Json handy_body_value(std::string_view text) {
    auto parsed = json::read(text);
    // Any parse failure, the empty text included, gives an empty object, so the handlers see only
    // missing keys and use their fallbacks.
    if (auto* doc = std::get_if<json::Document>(&parsed)) return std::move(doc->value);
    return Json::object();
}

double handy_body_number(const Json& body, const char* key, double fallback) {
    // An array or scalar body counts as a missing key. {"velocity":"50"} also gives the fallback,
    // because a string is not a number.
    if (!body.is_object()) return fallback;
    auto found = body.find(key);
    if (found == body.end() || !found->is_number()) return fallback;
    return found->get<double>();
}

std::int64_t truncate_saturating(double value) {
    constexpr double kTwoTo63 = 9223372036854775808.0;  // exact in a double; INT64_MAX is not
    if (std::isnan(value)) return 0;
    // For example 1e19 gives INT64_MAX. Exactly -2^63 is not below the bound and converts exactly;
    // only smaller values saturate.
    if (value >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (value < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    // In range, the cast truncates toward zero: 42.9 gives 42 and -0.5 gives 0.
    return static_cast<std::int64_t>(value);
}

std::uint8_t slide_bound(double value) {
    // std::clamp would return NaN unchanged, and converting NaN to an integer is undefined.
    if (std::isnan(value)) return 0;
    // For example 150.7 clamps to 100, 33.9 truncates to 33 and -4 gives 0.
    return static_cast<std::uint8_t>(std::clamp(value, 0.0, 100.0));
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point now) {
    auto since = now.time_since_epoch();
    // A time before the epoch gives a negative count, which the unsigned cast would wrap into a
    // huge value.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// --- query routes ---

http::Response handy_connected(http::Request&) { return handy_json_reply(Json{{"connected", true}}); }

http::Response handy_info(http::Request&) {
    return handy_json_reply(Json{
        {"ble", false},
        {"branch", "Quorvalink"},
        {"fwFeatures", Json::array({"HAMP", "HSTP", "SLIDE_MIN_MAX"})},
        {"fwStatus", 0},
        {"fwVersion", "4.0.0"},
        {"hwVersion", 3},
        {"model", "Handy"},
    });
}

http::Response handy_get_mode(http::Request&) {
    // Before any PUT stores a mode, this replies with the empty string.
    return with_handy_state([](HandyState& state) { return handy_json_reply(Json{{"mode", state.mode}, {"result", 0}}); });
}

http::Response handy_get_velocity(http::Request&) {
    return with_handy_state(
        [](HandyState& state) { return handy_json_reply(Json{{"result", 0}, {"velocity", state.velocity}}); });
}

http::Response handy_get_slide_min(http::Request&) {
    return with_handy_state([](HandyState& state) { return handy_json_reply(Json{{"min", state.slide_min}, {"result", 0}}); });
}

http::Response handy_get_slide_max(http::Request&) {
    return with_handy_state([](HandyState& state) { return handy_json_reply(Json{{"max", state.slide_max}, {"result", 0}}); });
}

http::Response handy_hamp_start(http::Request&) {
    return with_handy_state([](HandyState& state) {
        // Only sets the flag; nothing goes to the web app until a velocity is set.
        state.running = true;
        log_line("[handy-emu] HAMP start");
        return handy_json_reply(result_ok());
    });
}

http::Response handy_hamp_stop(http::Request&) {
    // The web app hears of the stop before the game gets its reply.
    handy_stop_motion();
    log_line("[handy-emu] HAMP stop");
    return handy_json_reply(result_ok());
}

// --- control routes ---

http::Response handy_set_mode(http::Request& request) {
    auto body = read_control_body(request);
    if (auto* refused = std::get_if<http::Response>(&body)) return std::move(*refused);
    const Json& value = std::get<Json>(body);
    // A body without a string "mode" stores "HAMP" instead of keeping the previous mode.
    std::string mode = "HAMP";
    if (value.is_object()) {
        auto found = value.find("mode");
        if (found != value.end() && found->is_string()) mode = found->get<std::string>();
    }
    log_line("[handy-emu] mode -> " + bounded_outside_text(mode));
    // mode is moved into the state, so it must not be read after this line.
    with_handy_state([&](HandyState& state) { state.mode = std::move(mode); });
    return handy_json_reply(result_ok());
}

http::Response handy_set_velocity(http::Request& request) {
    auto body = read_control_body(request);
    if (auto* refused = std::get_if<http::Response>(&body)) return std::move(*refused);
    // A missing or non-numeric velocity counts as 0.
    const double requested = handy_body_number(std::get<Json>(body), "velocity", 0.0);
    // The governor's lock is released before the state's is taken, and both before the send.
    const auto level = static_cast<std::uint8_t>(governor_note_command(truncate_saturating(requested)));
    // The bounds are read in the same locked step that stores the velocity, so the message carries
    // the bounds current at that moment.
    auto [slide_min, slide_max] = with_handy_state([&](HandyState& state) {
        state.velocity = level;
        state.running = true;
        return std::pair{state.slide_min, state.slide_max};
    });
    // Sent after the lock is released, as with_handy_state requires of its steps.
    send_to_browser(handy_velocity_cmd(level, slide_min, slide_max));
    return handy_json_reply(result_ok());
}

http::Response handy_set_slide_min(http::Request& request) {
    auto body = read_control_body(request);
    if (auto* refused = std::get_if<http::Response>(&body)) return std::move(*refused);
    // A missing min gives 0 here and a missing max gives 100 below, which is the full range.
    const std::uint8_t bound = slide_bound(handy_body_number(std::get<Json>(body), "min", 0.0));
    with_handy_state([&](HandyState& state) { state.slide_min = bound; });
    return handy_json_reply(result_ok());
}

http::Response handy_set_slide_max(http::Request& request) {
    auto body = read_control_body(request);
    if (auto* refused = std::get_if<http::Response>(&body)) return std::move(*refused);
    const std::uint8_t bound = slide_bound(handy_body_number(std::get<Json>(body), "max", 100.0));
    with_handy_state([&](HandyState& state) { state.slide_max = bound; });
    return handy_json_reply(result_ok());
}

http::Response handy_hstp_sync(http::Request& request) {
    // The body is read only so that one that is too long or not UTF-8 is refused like elsewhere.
    auto body = read_control_body(request);
    if (auto* refused = std::get_if<http::Response>(&body)) return std::move(*refused);
    // The reply's time is this host's wall clock in milliseconds; offset is always 0.
    const std::uint64_t now = unix_millis(std::chrono::system_clock::now());
    return handy_json_reply(Json{{"offset", 0u}, {"result", 0}, {"time", now}});
}

http::Response handy_not_implemented(http::Request&) {
    return http::json_response(
        404, json::compact(Json{{"info", {{"code", 404}, {"message", kHandyNotImplementedMessage}}}, {"result", 1}}));
}

http::Service build_handy_service() {
    http::Router router;
    // Any path not listed here reaches the fallback.
    router.get("/api/v2/connected", sync_service(handy_connected))
        .get("/api/v2/info", sync_service(handy_info))
        .get("/api/v2/mode", sync_service(handy_get_mode))
        .put("/api/v2/mode", sync_service(handy_set_mode))
        .put("/api/v2/hamp/start", sync_service(handy_hamp_start))
        .put("/api/v2/hamp/stop", sync_service(handy_hamp_stop))
        .get("/api/v2/hamp/velocity", sync_service(handy_get_velocity))
        .put("/api/v2/hamp/velocity", sync_service(handy_set_velocity))
        .get("/api/v2/slide/min", sync_service(handy_get_slide_min))
        .put("/api/v2/slide/min", sync_service(handy_set_slide_min))
        .get("/api/v2/slide/max", sync_service(handy_get_slide_max))
        .put("/api/v2/slide/max", sync_service(handy_set_slide_max))
        .put("/api/v2/hstp/sync", sync_service(handy_hstp_sync))
        .fallback(sync_service(handy_not_implemented));
    http::Service service = std::move(router).into_service();
    // The CORS layer wraps the finished service, so the fallback's 404 passes through it too.
    return http::wrap(std::move(service), http::cors_layer(handy_cors()));
}

}  // namespace qv
