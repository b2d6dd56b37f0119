#pragma once
// The bridge's root path: a short status page, or the web app's way to open a Quest bridge with a
// WebSocket handshake on "/?ip=<headset>".

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace qv {

// The handler of "/" for every method.
http::Response status_page(http::Request& request);

// The headset named by the first query part that begins with "ip=", percent-decoded; nothing when
// there is none or its decoding fails.
std::optional<std::string> quest_target(std::string_view request_target);

// The HTML of the status page.
std::string status_page_html();

}  // namespace qv
