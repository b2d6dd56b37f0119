#pragma once
// The bridge's own routes: health, pairing, settings, recent log lines and browser log lines.

#include "http/extract.hpp"
#include "http/service.hpp"

namespace qv {

inline constexpr std::string_view kServiceName = "quorvalink-helper";
inline constexpr std::size_t kDebugLogWindow = 300;

const http::RecordSpec& lan_mode_body_spec();        // LanModeBody {enabled}
const http::RecordSpec& debug_logging_body_spec();   // DebugLoggingBody {minutes}

http::Response healthz_handler(http::Request& request);
http::Response pair_handler(http::Request& request);
http::Response lan_mode_handler(http::Request& request);
http::Response debug_logging_handler(http::Request& request);
http::Response debug_log_handler(http::Request& request);
http::Response browser_log_handler(http::Request& request);
http::Response localip_handler(http::Request& request);
http::Response game_link_upgrade(http::Request& request);
http::Response options_no_content(http::Request& request);

}  // namespace qv
