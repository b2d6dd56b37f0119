#pragma once
// Disconnects a WebSocket peer that has stopped reading what it is sent: its outgoing queue holds
// more than a bound, or a write has been pending for the stall limit. A peer that reads is never
// limited: the bound counts the bytes waiting, not the messages.
//
// Everything here runs on the socket's executor (its strand). Disconnecting aborts the socket, so
// the session's own read fails and the session runs its usual disconnect steps.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/outgoing_queue.hpp"
#include "http/task.hpp"
#include "http/websocket.hpp"

namespace qv {

struct PeerLimits {
    std::size_t max_queued_bytes = 8 * 1024 * 1024;
    std::chrono::milliseconds write_stall = std::chrono::seconds(30);
};

// The limits that new sessions take.
PeerLimits peer_limits();
// Tests only: shorter limits; nullopt restores the defaults.
void set_peer_limits_for_tests(std::optional<PeerLimits> limits);

class PeerWatch : public std::enable_shared_from_this<PeerWatch> {
public:
    static std::shared_ptr<PeerWatch> make(http::WebSocket socket, PeerLimits limits = peer_limits());
    PeerWatch(http::WebSocket socket, PeerLimits limits);

    // Heads the log line, e.g. "[buttplug] game client 3". Set it before anything is queued.
    void set_name(std::string name) { name_ = std::move(name); }

    // The bound for this peer's outgoing queue.
    QueueBound queue_bound();

    // Writes one text; a write that has not finished within the stall limit disconnects the peer.
    Task<bool> write_text(std::string text);

private:
    void disconnect(const std::string& reason);

    http::WebSocket socket_;
    PeerLimits limits_;
    std::string name_ = "WebSocket peer";
    boost::asio::steady_timer stall_timer_;
    std::uint64_t writes_started_ = 0;
    std::uint64_t writes_finished_ = 0;
    bool disconnecting_ = false;
};

// A socket's only writer: carries the queue's texts through `watch` until the queue ends or a
// write fails.
Task<void> write_queue_to_socket(QueueReceiver queue, std::shared_ptr<PeerWatch> watch);

}  // namespace qv
