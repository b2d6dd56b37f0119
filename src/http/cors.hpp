#pragma once
// CORS layer. Every OPTIONS request is treated as a preflight and answered here; other requests
// pass on and their responses get the allow-origin header (when the origin is allowed) and "vary".

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/service.hpp"

namespace qv::http {

struct CorsConfig {
    // Decides per request; an empty function allows any origin and answers "*".
    std::function<bool(std::string_view origin)> allow_origin;
    std::string allow_methods;  // preflight "access-control-allow-methods", e.g. "GET,POST,OPTIONS"
    std::string allow_headers;  // preflight "access-control-allow-headers", e.g. "*"
    std::optional<unsigned> max_age_seconds;
};

inline constexpr std::string_view kCorsVary =
    "origin, access-control-request-method, access-control-request-headers";

Layer cors_layer(CorsConfig config);

}  // namespace qv::http
