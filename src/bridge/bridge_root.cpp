/*
 * Serves the bridge's root path. A request that fails the WebSocket handshake check gets an HTML
 * status page naming the port, version and web app origin. A valid handshake is accepted, and its
 * socket goes to the Quest bridge with the headset address taken from the query.
 */
#include "bridge/bridge_root.hpp"

#include "core/constants.hpp"
#include "core/logger.hpp"
#include "core/text_forms.hpp"
#include "http/websocket.hpp"
#include "lovense/quest_bridge.hpp"

namespace qv {

namespace {

std::string_view origin_host(std::string_view origin) {
    auto scheme_end = origin.find("://");
    return scheme_end == std::string_view::npos ? origin : origin.substr(scheme_end + 3);
}

}  // namespace

std::string status_page_html() {
    std::string html = "<!doctype html><html><body><h2>Quorvalink Helper</h2><p>Running on port ";
    html += std::to_string(BRIDGE_PORT);
    html += ". v";
    html += APP_VERSION;
    html += ".</p><p>This is a local bridge for the Quorvalink web app. Visit <a href=";
    html += '"';
    html += WEB_APP_ORIGIN;
    html += "\">";
    html += origin_host(WEB_APP_ORIGIN);
    html += "</a> in your browser.</p></body></html>";
    return html;
}

std::optional<std::string> quest_target(std::string_view request_target) {
    std::optional<std::string_view> query = target_query(request_target);
    if (!query) return std::nullopt;
    for (std::string_view part : split_query(*query)) {
        // Only the first "ip=" part counts, even when its value does not decode.
        if (part.size() >= 3 && part.substr(0, 3) == "ip=") return percent_decode_query_value(part.substr(3));
    }
    return std::nullopt;
}

http::Response status_page(http::Request& request) {
    // Anything but a valid handshake, whatever the method, gets the page.
    if (http::websocket_handshake_rejection(request)) {
        return http::text_response(200, status_page_html(), "text/html");
    }
    // The target is read before accepting so the address can be logged and then moved into the
    // socket handler.
    std::optional<std::string> target = quest_target(request.target);
    log_line("[ws] upgrade from " + request.peer.to_string() + ", target Quest IP: " + bounded_outside_text(debug_form(target)));
    return http::accept_websocket([target = std::move(target)](http::WebSocket socket) {
        handle_quest_socket(std::move(socket), target);
    });
}

}  // namespace qv
