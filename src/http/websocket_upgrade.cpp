/*
 * Checks an upgrade request in a fixed order and returns the first rejection found, or builds the
 * 101 reply that carries the session. Header lists are matched item by item, ignoring case and any
 * surrounding spaces or tabs.
 */
#include <algorithm>

#include "http/websocket.hpp"

namespace qv::http {
namespace {

// True when the comma-separated header value holds `token` (case-insensitive).
bool has_token(std::optional<std::string_view> value, std::string_view token) {
    if (!value) return false;
    std::string_view rest = *value;
    while (true) {
        // For "keep-alive, Upgrade", the item "keep-alive" fails first; the rest, " Upgrade", is
        // trimmed to "Upgrade" and matches "upgrade".
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

std::optional<Response> websocket_handshake_rejection(const Request& request) {
    if (request.method != "GET") return text_response(405, "Request method must be `GET`");
    if (!has_token(request.headers.get("connection"), "upgrade")) {
        return text_response(400, "Connection header did not include 'upgrade'");
    }
    if (!has_token(request.headers.get("upgrade"), "websocket")) {
        return text_response(400, "`Upgrade` header did not include 'websocket'");
    }
    // The version must be exactly "13"; a missing header, or a list such as "13, 8", is rejected.
    if (request.headers.get("sec-websocket-version") != std::optional<std::string_view>("13")) {
        return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
    }
    if (!request.headers.get("sec-websocket-key")) {
        return text_response(400, "`Sec-WebSocket-Key` header missing");
    }
    // This check runs after all the header checks, so a request with a bad header and an old
    // version gets the 400.
    if (request.version < 11) {
        return text_response(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    }
    return std::nullopt;
}

Response accept_websocket(WebSocketSession session) {
    Response response = empty_response(101);
    response.on_upgrade = std::move(session);
    return response;
}

}  // namespace qv::http
