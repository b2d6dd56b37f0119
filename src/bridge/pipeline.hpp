#pragma once
// The bridge's request layers: private-network header, request log and pairing guard.

#include <string_view>

#include "http/service.hpp"

namespace qv {

inline constexpr std::string_view kPairingRefusal = "Quorvalink Helper: pairing token required";
inline constexpr std::size_t kRequestLogPreviewLimit = 512;

Task<http::Response> private_network_header(http::Request& request, const http::Service& next);
Task<http::Response> request_log(http::Request& request, const http::Service& next);
Task<http::Response> pairing_guard(http::Request& request, const http::Service& next);

// The guard's decision alone, for the layer and its tests.
bool carries_pairing_token(const http::Request& request, std::string_view token);

}  // namespace qv
