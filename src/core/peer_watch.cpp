/*
 * Watches a WebSocket peer that has stopped reading, in two ways. queue_bound gives the outgoing
 * queue a byte bound whose overflow callback disconnects the peer, and write_text arms a stall
 * timer around each write. write_queue_to_socket drains a QueueReceiver through write_text, so a
 * write that hangs in that loop is what the timer catches. Both paths end in disconnect, which
 * logs and aborts the socket at most once. New sessions take their default limits from a
 * GuardedSetting that tests may replace.
 */
#include "core/peer_watch.hpp"

#include "core/guarded_setting.hpp"
#include "core/logger.hpp"

namespace qv {

namespace {

GuardedSetting<PeerLimits>& PEER_LIMITS() {
    static GuardedSetting<PeerLimits> setting;
    return setting;
}

std::string bytes_text(std::size_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    // Example: 8388608 gives "8 MiB"; 1000000 gives "1000000 bytes".
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string duration_text(std::chrono::milliseconds limit) {
    // Example: 30000 gives "30 s"; 1500 gives "1500 ms".
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

}  // namespace

PeerLimits peer_limits() { return PEER_LIMITS().get(); }

void set_peer_limits_for_tests(std::optional<PeerLimits> limits) { PEER_LIMITS().set(limits.value_or(PeerLimits{})); }

std::shared_ptr<PeerWatch> PeerWatch::make(http::WebSocket socket, PeerLimits limits) {
    return std::make_shared<PeerWatch>(std::move(socket), limits);
}

PeerWatch::PeerWatch(http::WebSocket socket, PeerLimits limits)
    : socket_(std::move(socket)), limits_(limits), stall_timer_(socket_.executor()) {}

QueueBound PeerWatch::queue_bound() {
    // Weak: the queue may outlive the connection in a sender that is still registered somewhere.
    return QueueBound{limits_.max_queued_bytes, [weak = weak_from_this()] {
                          if (auto watch = weak.lock()) {
                              watch->disconnect("over " + bytes_text(watch->limits_.max_queued_bytes) + " queued");
                          }
                      }};
}

Task<bool> PeerWatch::write_text(std::string text) {
    auto self = shared_from_this();
    // Each write gets a rising number. The timer callback skips the disconnect when
    // writes_finished_ has reached that number. Re-arming the timer for a later write cancels this
    // wait, which then runs with an error and also returns.
    const std::uint64_t write = ++writes_started_;
    stall_timer_.expires_after(limits_.write_stall);
    stall_timer_.async_wait([weak = weak_from_this(), write](boost::system::error_code error) {
        auto watch = weak.lock();
        if (error || !watch || watch->writes_finished_ >= write) return;
        watch->disconnect("no write progress for " + duration_text(watch->limits_.write_stall));
    });
    const bool written = co_await socket_.write_text(std::move(text));
    // Marked finished before the cancel, so a callback already queued without an error still sees
    // the write as done.
    writes_finished_ = write;
    stall_timer_.cancel();
    co_return written;
}

void PeerWatch::disconnect(const std::string& reason) {
    // A queue overflow and a stalled write can both fire for one peer; only the first logs and
    // aborts.
    if (disconnecting_) return;
    disconnecting_ = true;
    log_line(name_ + " is not reading (" + reason + "), disconnecting");
    socket_.abort();
}

Task<void> write_queue_to_socket(QueueReceiver queue, std::shared_ptr<PeerWatch> watch) {
    for (;;) {
        std::optional<std::string> text = co_await queue.next();
        // nullopt means the queue has ended; a failed write also ends the loop, leaving the
        // session's failing read to clean up.
        if (!text) break;
        const bool written = co_await watch->write_text(std::move(*text));
        if (!written) break;
    }
}

}  // namespace qv
