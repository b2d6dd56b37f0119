#pragma once
// Library types shared by the two sources that speak the wire protocols. Nothing outside src/http
// includes this header.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>

#include "http/message.hpp"
#include "http/task.hpp"
#include "http/websocket.hpp"

namespace qv::http::detail {

using WireRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Completes the opening handshake of an HTTP request on `stream` with a 101 reply that carries
// `extra_headers`; nothing when the handshake fails.
Task<std::optional<WebSocket>> accept_upgrade(boost::beast::tcp_stream stream, const WireRequest& request,
                                              const Headers& extra_headers);


}  // namespace qv::http::detail
