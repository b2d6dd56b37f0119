#include "loopback_https_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>
#include <type_traits>

namespace qv::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Every await yields its error code in a tuple instead of throwing, so a failed read, write or
// wait just ends that coroutine.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// async_read_until fails once 64 KiB have arrived without a blank line, and such a request is not
// recorded.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
}  // namespace

struct LoopbackHttpsServer::State {
    // Before the io_context: the connections' TLS streams, destroyed with it, still use the context.
    std::optional<asio::ssl::context> tls;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // Written only in the constructor, before the thread starts, so the connections read it
    // without the lock.
    ScriptedReply reply;
    std::string start_error;
    unsigned short port = 0;

    // Guards only `record`. It is mutable so that the const record() can lock it.
    mutable std::mutex mutex;
    ServerRecord record;

    std::thread thread;

    // The io thread changes the record only through this, under the same lock that record() takes.
    template <class Change>
    void update(Change change) {
        std::lock_guard lock(mutex);
        change(record);
    }
};

namespace {

template <class Stream>
asio::awaitable<void> wait_for_client_to_leave(Stream& stream) {
    // Discards whatever arrives until a read fails, as it does when the client closes. This keeps
    // the connection open after the reply, so the client decides when it ends.
    char scratch[512];
    for (;;) {
        auto [ec, bytes] = co_await stream.async_read_some(asio::buffer(scratch), kAsTuple);
        if (ec) co_return;
    }
}

// Ends the connection as a server does that marks the end of a body by closing: a TLS stream says
// so with its close_notify first, so that the client can tell the end from a cut.
template <class Stream>
asio::awaitable<void> end_connection(Stream& stream) {
    // Plain TCP half-closes the sending side: the client reads end of stream at once. Any error is
    // ignored.
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        boost::system::error_code ignored;
        stream.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
        // For TLS, async_shutdown sends close_notify; its outcome is ignored because the
        // connection ends either way.
        auto [ignored] = co_await stream.async_shutdown(kAsTuple);
    }
}

// True when the whole body went out.
template <class Stream>
asio::awaitable<bool> send_body(Stream& stream, const ScriptedReply& reply) {
    // A zero or negative interval sends the body in a single write.
    if (reply.byte_interval.count() <= 0) {
        auto [ec, bytes] = co_await asio::async_write(stream, asio::buffer(reply.body), kAsTuple);
        co_return !ec;
    }
    // One timer is rearmed before each byte: 400 bytes at 50 ms take about 20 s. A failed wait or
    // write returns false, so converse neither cuts nor waits.
    asio::steady_timer timer(stream.get_executor());
    for (char byte : reply.body) {
        timer.expires_after(reply.byte_interval);
        auto [wait_ec] = co_await timer.async_wait(kAsTuple);
        if (wait_ec) co_return false;
        auto [ec, bytes] = co_await asio::async_write(stream, asio::buffer(&byte, 1), kAsTuple);
        if (ec) co_return false;
    }
    co_return true;
}

// The scripted exchange on a connection whose TLS handshake (if any) is done. `whole_head`: read
// the request up to its blank line and record it; else answer the first bytes that arrive.
template <class Stream>
asio::awaitable<void> converse(LoopbackHttpsServer::State& state, Stream& stream, bool whole_head) {
    const ScriptedReply& reply = state.reply;
    std::string received;
    // head_bytes counts up to and including the blank line. Bytes read past it stay in `received`
    // and are dropped.
    if (whole_head) {
        auto [ec, head_bytes] =
            co_await asio::async_read_until(stream, asio::dynamic_buffer(received, kMaxRequestHead), "\r\n\r\n", kAsTuple);
        if (ec) co_return;
        std::string head = received.substr(0, head_bytes);
        state.update([&head](ServerRecord& record) { record.request_heads.push_back(head); });
    } else {
        char scratch[512];
        auto [ec, bytes] = co_await stream.async_read_some(asio::buffer(scratch), kAsTuple);
        if (ec) co_return;
    }
    if (reply.silent) {
        co_await wait_for_client_to_leave(stream);
        co_return;
    }
    // The head goes out exactly as written, so it may hold an interim response such as 100
    // Continue before the final one.
    auto [head_ec, head_written] = co_await asio::async_write(stream, asio::buffer(reply.head), kAsTuple);
    if (head_ec) co_return;
    const bool completed = co_await send_body(stream, reply);
    if (!completed) co_return;
    if (reply.cut_after_body) {
        co_await end_connection(stream);
        co_return;
    }
    co_await wait_for_client_to_leave(stream);
}

asio::awaitable<void> serve_connection(LoopbackHttpsServer::State& state, tcp::socket socket) {
    // A failed handshake, for example a client rejecting the certificate, ends the connection with
    // no head recorded.
    if (state.tls) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *state.tls);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
        if (!ec) co_await converse(state, stream, true);
    } else {
        co_await converse(state, socket, false);
    }
}

asio::awaitable<void> accept_connections(LoopbackHttpsServer::State& state) {
    for (;;) {
        // An accept error ends the loop and no further connections are taken.
        auto [ec, socket] = co_await state.acceptor.async_accept(kAsTuple);
        if (ec) co_return;
        // Counted before any handshake, so a client that fails verification still shows up as one
        // connection.
        state.update([](ServerRecord& record) { ++record.connections; });
        // The State reference stays valid: the destructor stops and joins the io thread before
        // State is destroyed.
        asio::co_spawn(state.io, serve_connection(state, std::move(socket)), asio::detached);
    }
}

// Picks "h2" when the client offers it, else "http/1.1"; a client that offers neither gets none.
int select_protocol(SSL*, const unsigned char** chosen, unsigned char* chosen_length, const unsigned char* offered,
                    unsigned int offered_length, void*) {
    // The ALPN wire format puts a length byte before each name. sizeof - 1 below drops the
    // literal's trailing zero.
    static constexpr unsigned char kPreference[] = "\x02h2\x08http/1.1";
    unsigned char* selected = nullptr;
    // The server's list is passed first, so its order decides: h2 is taken whenever the client
    // offers it.
    const int outcome = SSL_select_next_proto(&selected, chosen_length, kPreference, sizeof kPreference - 1, offered,
                                              offered_length);
    // NOACK lets the handshake go on without a protocol instead of failing it.
    if (outcome != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
    *chosen = selected;
    return SSL_TLSEXT_ERR_OK;
}

std::optional<std::string> load_identity(asio::ssl::context& tls, const TlsIdentity& identity) {
    boost::system::error_code ec;
    tls.use_certificate_chain_file(identity.certificate.string(), ec);
    // The key is tried only if the chain loaded. Either failure is reported under the
    // certificate's path.
    if (!ec) tls.use_private_key_file(identity.private_key.string(), asio::ssl::context::pem, ec);
    if (ec) return "loading " + identity.certificate.string() + ": " + ec.message();
    return std::nullopt;
}

std::optional<std::string> listen_on_loopback(tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    // Port 0 lets the system choose a free port, which is read back once listening succeeds.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "listening on 127.0.0.1: " + ec.message();
    return std::nullopt;
}

}  // namespace

// On any failure start_error is set and no thread is started; the destructor then only stops an
// idle io_context.
LoopbackHttpsServer::LoopbackHttpsServer(std::optional<TlsIdentity> identity, ScriptedReply reply)
    : state_(std::make_unique<State>()) {
    state_->reply = std::move(reply);
    if (identity) {
        state_->tls.emplace(asio::ssl::context::tls_server);
        // The ALPN callback is installed on the native OpenSSL context that every connection's
        // stream is built from.
        SSL_CTX_set_alpn_select_cb(state_->tls->native_handle(), &select_protocol, nullptr);
        if (auto failure = load_identity(*state_->tls, *identity)) {
            state_->start_error = *failure;
            return;
        }
    }
    if (auto failure = listen_on_loopback(state_->acceptor)) {
        state_->start_error = *failure;
        return;
    }
    state_->port = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->io, accept_connections(*state_), asio::detached);
    // The thread gets a raw State pointer; state_ outlives it because the destructor joins first.
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
    // stop() makes run() return; coroutines still pending are destroyed along with the io_context
    // when state_ is freed.
    state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

const std::string& LoopbackHttpsServer::start_error() const { return state_->start_error; }

std::string LoopbackHttpsServer::authority() const { return "127.0.0.1:" + std::to_string(state_->port); }

std::string LoopbackHttpsServer::url(const std::string& path, const std::string& scheme) const {
    return scheme + "://" + authority() + path;
}

// Returns a copy made under the lock, so tests can inspect it while the io thread keeps writing.
ServerRecord LoopbackHttpsServer::record() const {
    std::lock_guard lock(state_->mutex);
    return state_->record;
}

}  // namespace qv::test
