/*
 * Opens TCP listeners and runs their accept loop. bind_listener builds a Listener around a shared
 * Impl that holds the acceptor. accept_loop then takes connections from it, checks each against
 * the connection cap and hands it, with its peer address and slot, to a handler, until close() or
 * close_now() shuts the acceptor. close() does its closing on the acceptor's executor, so a
 * pending accept ends with operation_aborted and the loop exits. Refused connections are counted
 * in a tally and passed to the limit's report callback whenever count_refusal yields a count.
 */
#include "http/listener.hpp"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::http {

namespace asio = boost::asio;
using asio::ip::tcp;

PeerAddress peer_of(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return PeerAddress{address.to_string(), endpoint.port(), address.is_v6()};
}

// Empty when the acceptor has no local endpoint, for example after it is closed.
std::string Listener::local_address() const {
    boost::system::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    if (ec) return {};
    return peer_of(endpoint).to_string();
}

// Gives 0 on the same failure; after binding port 0 this reports the port the system chose.
std::uint16_t Listener::port() const {
    boost::system::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void Listener::close() {
    // The lambda holds the Impl by shared pointer, so the acceptor outlives the Listener until the
    // posted close runs. The close runs on the acceptor's executor rather than on the caller's
    // thread.
    asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
}

void Listener::close_now() {
    // Out of the listening state at once: the reactor may hold the descriptor a moment longer than
    // close() takes, and the next start on this port must find it free.
    if (impl_->acceptor.is_open()) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
}

// Each step runs only if the one before it succeeded, and the first error's message is returned.
// Address text that cannot be parsed fails before any socket is opened. reuse_address lets a
// restart bind a port whose old connections still linger.
std::variant<Listener, std::string> bind_listener(asio::any_io_executor executor,
                                                  const ListenOptions& options) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options.address, ec);
    if (ec) return ec.message();
    tcp::endpoint endpoint(address, options.port);
    auto impl = std::make_shared<Listener::Impl>(executor);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec.message();
    return Listener(std::move(impl));
}

namespace {

// `first` is read before count_refusal updates the tally, so the report text can tell whether this
// is the first report made from this tally.
void note_refusal(const ConnectionLimit& limit, RefusalTally& tally) {
    const bool first = !tally.last_report;
    auto refused = count_refusal(tally, std::chrono::steady_clock::now(), limit.report_interval);
    if (refused && limit.report) {
        limit.report(refusal_report_text(*limit.max_connections, *refused, first, limit.report_interval));
    }
}

}  // namespace

// The slot, a by-value parameter, lives in the coroutine frame until `connection` completes or
// throws.
Task<void> holding([[maybe_unused]] ConnectionSlot slot, Task<void> connection) {
    co_await std::move(connection);
}

Task<void> accept_loop(Listener listener, ConnectionHandler on_connection,
                       std::function<void(const std::string&)> on_error, ConnectionLimit limit) {
    auto impl = listener.impl();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    auto live = std::make_shared<std::atomic<std::size_t>>(0);
    RefusalTally refusals;
    // Each connection gets a strand of the io_context itself, not of whatever strand this loop runs on.
    auto connection_executor = impl->acceptor.get_executor();
    while (impl->acceptor.is_open()) {
        auto [ec, socket] = co_await impl->acceptor.async_accept(
            asio::make_strand(connection_executor), asio::as_tuple(asio::use_awaitable));
        // operation_aborted is what a posted close() gives the pending accept. The is_open check
        // also catches a close that arrived while the accept was completing.
        if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) break;
        if (ec) {
            if (on_error) on_error(ec.message());
            // Out of descriptors and similar: give the system a moment instead of spinning.
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // An empty result means the cap is full, so the socket is closed at once and the refusal
        // is tallied.
        std::optional<ConnectionSlot> slot = take_connection_slot(live, limit.max_connections);
        if (!slot) {
            boost::system::error_code ignored;
            socket.close(ignored);
            note_refusal(limit, refusals);
            continue;
        }
        boost::system::error_code peer_ec;
        auto endpoint = socket.remote_endpoint(peer_ec);
        // The peer may already have gone. The socket and the slot are dropped at the end of this
        // pass, which frees the place under the cap.
        if (peer_ec) continue;
        // Disables Nagle's algorithm; a failure here is ignored and the connection still goes
        // ahead.
        socket.set_option(tcp::no_delay(true), peer_ec);
        on_connection(std::move(socket), peer_of(endpoint), std::move(*slot));
    }
}

}  // namespace qv::http
