/*
 * Implements the bridge's own HTTP endpoints, each turning a request into a complete response. The
 * settings handlers read their JSON bodies against the static record specs defined here. When the
 * reader refuses a body, they return its ready-made error response unchanged; otherwise they apply
 * the setting through the config functions and echo the new state. Replies are serialised
 * compactly; /healthz uses ordered_json so its keys keep insertion order.
 */
#include "bridge/bridge_routes.hpp"

#include <nlohmann/json.hpp>

#include "bridge/browser_dispatch.hpp"
#include "bridge/local_address.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/logger.hpp"
#include "core/origins.hpp"
#include "core/text_forms.hpp"
#include "http/websocket.hpp"
#include "json/writer.hpp"
#include "link/browser_link.hpp"

namespace qv {

using http::Request;
using http::Response;

const http::RecordSpec& lan_mode_body_spec() {
    // Built once on first use and returned by reference, so the spec outlives every request read
    // against it; its single field is index 0, read back with flag(0).
    static const http::RecordSpec spec{"LanModeBody", {{"enabled", http::FieldKind::boolean}}};
    return spec;
}

const http::RecordSpec& debug_logging_body_spec() {
    static const http::RecordSpec spec{"DebugLoggingBody", {{"minutes", http::FieldKind::unsigned_integer}}};
    return spec;
}

Response healthz_handler(Request&) {
    nlohmann::ordered_json reply;
    reply["service"] = kServiceName;
    reply["version"] = APP_VERSION;
    reply["lan_mode"] = lan_mode_enabled();
    reply["debug_logging"] = debug_logging_active();
    return http::json_response(200, json::compact(reply));
}

Response pair_handler(Request& request) {
    auto header = request.headers.get("origin");
    // A missing header, or one with anything but visible ASCII, becomes the empty origin, which
    // then goes through the allowlist check like any other value.
    std::string origin = header && is_visible_ascii(*header) ? std::string(*header) : std::string();
    if (!is_allowed_origin(origin)) {
        log_line("[pair] refused: origin " + bounded_outside_text(quoted_text(origin)) + " not on the allowlist");
        return http::text_response(403, "origin not allowed");
    }
    return http::json_response(200, json::compact(nlohmann::json{{"token", pairing_token()}}));
}

Response lan_mode_handler(Request& request) {
    auto body = http::read_json_record(request, lan_mode_body_spec());
    if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
    bool enabled = std::get<http::RecordValues>(body).flag(0);
    set_lan_mode(enabled);
    // Plain nlohmann::json keeps object keys sorted, so the reply serialises as lan_mode, ok,
    // restart_required.
    nlohmann::json reply{{"lan_mode", enabled}, {"ok", true}, {"restart_required", true}};
    return http::json_response(200, json::compact(reply));
}

Response debug_logging_handler(Request& request) {
    auto body = http::read_json_record(request, debug_logging_body_spec());
    if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
    // The value set_debug_logging returns is echoed as until, and a 0 is reported as active false.
    std::uint64_t until = set_debug_logging(std::get<http::RecordValues>(body).count(0));
    nlohmann::json reply{{"active", until != 0}, {"ok", true}, {"until", until}};
    return http::json_response(200, json::compact(reply));
}

Response debug_log_handler(Request&) {
    nlohmann::json reply{{"lines", recent_log_lines(kDebugLogWindow)}};
    return http::json_response(200, json::compact(reply));
}

Response browser_log_handler(Request& request) {
    auto text = http::read_text_body(request);
    if (auto* refusal = std::get_if<Response>(&text)) return std::move(*refusal);
    log_line("[browser] " + bounded_outside_text(std::get<std::string>(text)));
    return http::empty_response(204);
}

Response localip_handler(Request&) {
    auto address = local_ipv4();
    // Without a local address the reply falls back to the loopback address rather than failing.
    nlohmann::json reply{{"ip", address ? address->to_string() : std::string("127.0.0.1")},
                         {"lovensePort", LOVENSE_EMULATOR_PORT}};
    return http::json_response(200, json::compact(reply));
}

Response game_link_upgrade(Request& request) {
    // A request that is not a valid handshake gets the rejection response exactly as built.
    if (auto refusal = http::websocket_handshake_rejection(request)) return std::move(*refusal);
    log_line("[game-link] browser ws upgrade from " + request.peer.to_string());
    return http::accept_websocket([](http::WebSocket socket) {
        handle_game_link_socket(std::move(socket), handle_browser_message);
    });
}

Response options_no_content(Request&) { return http::empty_response(204); }

}  // namespace qv
