#pragma once
// Who may read the bridge's replies and obtain the pairing token, and the byte-level checks that
// go with it.

#include <string_view>

namespace qv {

// True when every byte is a tab or lies in 0x20..0x7E (the empty text included). Header values
// that fail this count as absent.
bool is_visible_ascii(std::string_view value);

// Exact comparison against the eight allowed origins: no case folding, trimming, trailing slash
// or default-port allowance.
bool is_allowed_origin(std::string_view origin);

// The bridge CORS layer's allow-origin rule for a request's Origin header value.
bool cors_origin_predicate(std::string_view origin_header_value);

// Length check, then a comparison whose time does not depend on where the texts differ.
bool token_equals(std::string_view candidate, std::string_view token);

}  // namespace qv
