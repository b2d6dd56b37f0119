/*
 * Supplies the request pipeline's middleware, each taking the request and the next service. One
 * adds the private-network CORS header to every response, one logs each request and its status,
 * and one demands the pairing token on all but a few paths. On logged paths, request_log answers a
 * body read error itself instead of calling the next service. carries_pairing_token accepts the
 * token from a Bearer header or a token= query part.
 */
#include "bridge/pipeline.hpp"

#include <array>
#include <string>

#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/origins.hpp"
#include "core/text_forms.hpp"

namespace qv {
namespace {

// Paths the status window and the web app poll constantly; logging them would drown the log.
constexpr std::array<std::string_view, 4> kUnloggedPaths = {"/lovense-poll", "/debug-log", "/healthz",
                                                            "/localip"};
constexpr std::size_t kUserAgentLimit = 80;

bool is_unlogged(std::string_view path) {
    for (auto p : kUnloggedPaths) {
        if (p == path) return true;
    }
    return false;
}

std::string user_agent_part(const http::Request& request) {
    auto ua = request.headers.get("user-agent");
    if (!ua || ua->empty() || !is_visible_ascii(*ua)) return {};
    std::string shown(ua->substr(0, kUserAgentLimit));
    // A user agent longer than kUserAgentLimit is cut and a marker appended; visible ASCII was
    // checked above, so the cut cannot split a multi-byte character.
    if (ua->size() > kUserAgentLimit) shown += "\xE2\x80\xA6";
    return " ua=\"" + bounded_outside_text(shown) + "\"";  // its tabs escaped
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A body that could not be read whole is refused here rather than handed on as an empty body.
http::Response unread_body_reply(const std::string& reason) {
    // A length-limit failure becomes 413 and any other reason 400, and the reply is marked to
    // close the connection.
    http::Response reply = http::text_response(reason == http::kLengthLimitExceeded ? 413 : 400,
                                               "Failed to buffer the request body: " + reason);
    reply.close_connection = true;
    return reply;
}

}  // namespace

Task<http::Response> private_network_header(http::Request& request, const http::Service& next) {
    http::Response response = co_await next(request);
    response.headers.set("access-control-allow-private-network", "true");
    co_return response;
}

Task<http::Response> request_log(http::Request& request, const http::Service& next) {
    // Polled paths bypass logging entirely, including the body error check below.
    if (is_unlogged(request.path())) co_return co_await next(request);

    const std::string method = bounded_outside_text(request.method);
    const std::string shown = bounded_outside_text(shown_path(request.target));
    const std::string peer = request.peer.to_string();
    if (request.body_error) {
        log_line("[req] body read error from " + peer + ": " + bounded_outside_text(*request.body_error));
    }
    std::string body_part;
    // Body previews are logged only while debug logging is on.
    if (!request.body.empty() && debug_logging_active()) {
        body_part = " body=" + body_preview(request.body, kRequestLogPreviewLimit);
    }
    log_line("[req] " + method + " " + shown + " from " + peer + user_agent_part(request) + body_part);

    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    http::Response response;
    if (request.body_error) {
        response = unread_body_reply(*request.body_error);
    } else {
        response = co_await next(request);
    }
    log_line("[req] " + method + " " + shown + " -> " + std::to_string(response.status));
    co_return response;
}

bool carries_pairing_token(const http::Request& request, std::string_view token) {
    // An empty expected token matches nothing, so no request passes the guard while none is set.
    if (token.empty()) return false;
    auto authorization = request.headers.get("authorization");
    // Blanks around the value after "Bearer " are trimmed before the comparison.
    if (authorization && is_visible_ascii(*authorization) && authorization->starts_with("Bearer ") &&
        token_equals(trim_blanks(authorization->substr(7)), token)) {
        return true;
    }
    auto query = request.query();
    if (!query) return false;
    for (auto part : split_query(*query)) {
        // Any token= part may match; a part whose value fails to decode is passed over.
        if (part.size() < 6 || !part.starts_with("token=")) continue;
        auto decoded = percent_decode_query_value(part.substr(6));
        if (decoded && token_equals(*decoded, token)) return true;
    }
    return false;
}

Task<http::Response> pairing_guard(http::Request& request, const http::Service& next) {
    auto path = request.path();
    // Pairing, health and OPTIONS requests pass without a token; every other path without one gets
    // 401.
    if (path == "/pair" || path == "/healthz" || request.method == "OPTIONS") {
        co_return co_await next(request);
    }
    if (!carries_pairing_token(request, pairing_token())) {
        co_return http::text_response(401, std::string(kPairingRefusal));
    }
    co_return co_await next(request);
}

}  // namespace qv
