#pragma once
// The listener's insides, shared by the HTTP server and other servers in this folder.

#include <boost/asio/ip/tcp.hpp>

#include "http/connection_cap.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

namespace qv::http {

struct Listener::Impl {
    explicit Impl(boost::asio::any_io_executor ex) : acceptor(ex) {}
    boost::asio::ip::tcp::acceptor acceptor;
};

PeerAddress peer_of(const boost::asio::ip::tcp::endpoint& endpoint);

using ConnectionHandler = std::function<void(boost::asio::ip::tcp::socket, PeerAddress, ConnectionSlot)>;

// Accepts connections until the listener is closed, each on its own strand, handing each to
// `on_connection` with its place under `limit`, which the connection keeps for as long as it lives.
// A connection over the cap is closed at once. A failed accept is reported to `on_error` and
// retried after a short pause.
Task<void> accept_loop(Listener listener, ConnectionHandler on_connection,
                       std::function<void(const std::string&)> on_error = {}, ConnectionLimit limit = {});

// Runs `connection` while holding `slot`, for handlers whose task does not take the slot itself.
Task<void> holding(ConnectionSlot slot, Task<void> connection);

}  // namespace qv::http
