#pragma once
// Requests of the emulated Lovense local API on port 6010.

#include "http/service.hpp"

namespace qv {

inline constexpr std::size_t kFallbackPreviewLimit = 256;

http::Response lovense_fallback(http::Request& request);

}  // namespace qv
