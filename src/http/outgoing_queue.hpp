#pragma once
// The outgoing queue of one WebSocket: first in first out, texts only, unbounded unless given a
// bound on the bytes waiting in it.
//
// Producers push from any thread without waiting. The socket's writer takes texts in order; once
// every sender is gone it still delivers what was queued and then sees the end. Dropping the
// sender is therefore how a writer is told to finish.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "http/task.hpp"

namespace qv {

struct QueueState;

class QueueSender {
public:
    explicit QueueSender(std::shared_ptr<QueueState> state) : state_(std::move(state)) {}
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender&& other) noexcept;
    QueueSender(const QueueSender&) = delete;
    QueueSender& operator=(const QueueSender&) = delete;
    ~QueueSender();

    // False when the writer has gone or the queue has passed its bound; the text is then dropped.
    bool push(std::string text) const;

private:
    void release();
    std::shared_ptr<QueueState> state_;
};

class QueueReceiver {
public:
    explicit QueueReceiver(std::shared_ptr<QueueState> state) : state_(std::move(state)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver(const QueueReceiver&) = delete;
    ~QueueReceiver();

    // The next text; nothing once the senders are gone and the queue is empty, or after abort().
    // Must be awaited on the executor the queue was made for.
    Task<std::optional<std::string>> next();

private:
    std::shared_ptr<QueueState> state_;
};

// Lets the owner of a socket end its writer whatever senders still exist.
class QueueAbort {
public:
    explicit QueueAbort(std::shared_ptr<QueueState> state) : state_(std::move(state)) {}
    // At once: what is still queued is dropped and later pushes fail.
    void abort() const;
    // Later pushes fail; the writer still delivers what is queued, then ends.
    void finish() const;

private:
    std::shared_ptr<QueueState> state_;
};

struct OutgoingQueue {
    QueueSender sender;
    QueueReceiver receiver;
    QueueAbort abort;
};

// A queue whose waiting texts come to more than `max_bytes` drops them all and aborts; then
// `on_overflow` runs once, on the writer's executor (its writer may be stuck in a write).
struct QueueBound {
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    std::function<void()> on_overflow;
};

// `writer_executor` is where the receiver waits (the socket's strand).
OutgoingQueue make_outgoing_queue(boost::asio::any_io_executor writer_executor, QueueBound bound = {});

}  // namespace qv
