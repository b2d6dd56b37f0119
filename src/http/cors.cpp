/*
 * Builds a layer that answers OPTIONS requests itself, with a preflight built from the shared
 * config. All other requests go on to the next service, and its response gets allow-origin and
 * vary headers added.
 */
#include "http/cors.hpp"

#include <memory>

namespace qv::http {
namespace {

void add_allow_origin(const CorsConfig& config, const Request& request, Response& response) {
    // With a predicate, a request that lacks an origin header or has a refused origin gets no
    // allow-origin header at all.
    if (!config.allow_origin) {
        response.headers.set("access-control-allow-origin", "*");
        return;
    }
    auto origin = request.headers.get("origin");
    if (origin && config.allow_origin(*origin)) {
        response.headers.set("access-control-allow-origin", std::string(*origin));
    }
}

Response preflight(const CorsConfig& config, const Request& request) {
    Response response = empty_response(200);
    add_allow_origin(config, request, response);
    response.headers.add("vary", std::string(kCorsVary));
    response.headers.set("access-control-allow-methods", config.allow_methods);
    response.headers.set("access-control-allow-headers", config.allow_headers);
    if (config.max_age_seconds) {
        response.headers.set("access-control-max-age", std::to_string(*config.max_age_seconds));
    }
    return response;
}

// The config is held by shared_ptr in each coroutine frame, so it stays alive while next is
// awaited.
Task<Response> apply(std::shared_ptr<const CorsConfig> config, Request& request, const Service& next) {
    // Every OPTIONS request ends here, even without access-control-request-method, and never
    // reaches next.
    if (request.method == "OPTIONS") co_return preflight(*config, request);
    Response response = co_await next(request);
    add_allow_origin(*config, request, response);
    // Added rather than set, so a vary header the inner service set is kept.
    response.headers.add("vary", std::string(kCorsVary));
    co_return response;
}

}  // namespace

Layer cors_layer(CorsConfig config) {
    auto shared = std::make_shared<const CorsConfig>(std::move(config));
    return [shared](Request& request, const Service& next) { return apply(shared, request, next); };
}

}  // namespace qv::http
