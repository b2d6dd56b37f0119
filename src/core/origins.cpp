#include "core/origins.hpp"

#include <array>

#ifndef QV_WEB_APP_ORIGIN
#define QV_WEB_APP_ORIGIN "https://quorvalink.example"
#endif

namespace qv {

namespace {

constexpr std::array<std::string_view, 8> kAllowedOrigins{
    QV_WEB_APP_ORIGIN,
    // The desktop window's page, in the http form and in the custom-scheme form WebKitGTK serves.
    "http://quorvalink.localhost",
    "quorvalink://localhost",
    "capacitor://localhost",
    // Local development and preview servers of the web app.
    "http://localhost:5173",
    "http://127.0.0.1:5173",
    "http://localhost:4173",
    "http://127.0.0.1:4173",
};

}  // namespace

bool is_visible_ascii(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != 0x09 && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return true;
}

bool is_allowed_origin(std::string_view origin) {
    for (const auto allowed : kAllowedOrigins) {
        if (origin == allowed) return true;
    }
    return false;
}

bool cors_origin_predicate(std::string_view origin_header_value) {
    return is_visible_ascii(origin_header_value) && is_allowed_origin(origin_header_value);
}

bool token_equals(std::string_view candidate, std::string_view token) {
    if (candidate.size() != token.size()) return false;
    // volatile keeps the compiler from turning the loop into an early-exit comparison.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference =
            difference | static_cast<unsigned char>(static_cast<unsigned char>(candidate[i]) ^
                                                    static_cast<unsigned char>(token[i]));
    }
    return difference == 0;
}

}  // namespace qv
