/*
 * Implements the queue as one QueueState shared by a sender, a receiver and an abort handle. A
 * mutex guards the texts, the byte count and four end flags. Producers push under the lock and
 * then post a timer cancel to the writer's executor; the receiver takes texts under the lock and,
 * when the queue is empty, waits on that timer until a cancel wakes it. Texts removed by an
 * overflow, an abort or the receiver's teardown are freed after the lock is released.
 */
#include "http/outgoing_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <utility>

namespace qv {

struct QueueState {
    QueueState(boost::asio::any_io_executor executor, QueueBound limit) : bound(std::move(limit)), wake(executor) {}

    const QueueBound bound;
    std::mutex mutex;
    std::deque<std::string> items;
    // The sum of the sizes of the texts in items. push and try_take keep it in step, and it never
    // exceeds bound.max_bytes.
    std::size_t queued_bytes = 0;
    bool sender_gone = false;
    bool receiver_gone = false;
    bool aborted = false;
    bool closed_for_push = false;
    // The writer sleeps on this timer; producers cancel it from the writer's executor, so a wake-up
    // is never lost between the writer's check and its wait.
    boost::asio::steady_timer wake;

    void wake_writer(const std::shared_ptr<QueueState>& self) {
        // The cancel runs on the writer's executor. A cancel with no wait pending does nothing,
        // because the writer checks the queue before every wait.
        boost::asio::post(wake.get_executor(), [self] { self->wake.cancel(); });
    }

    // Under the lock: empties the queue and hands its texts to the caller, to be freed unlocked.
    std::deque<std::string> take_all() {
        queued_bytes = 0;
        return std::exchange(items, {});
    }
};

namespace {

// The texts are freed on the writer's executor too, not on the producer's thread, which may hold
// locks of its own.
void report_overflow(const std::shared_ptr<QueueState>& state, std::deque<std::string> dropped) {
    boost::asio::post(state->wake.get_executor(), [state, dropped = std::move(dropped)]() mutable {
        // Frees the dropped texts here, before on_overflow runs.
        dropped = {};
        state->wake.cancel();
        if (state->bound.on_overflow) state->bound.on_overflow();
    });
}

}  // namespace

// Releasing the old state first marks that queue's sender as gone and wakes its writer, and only
// then does this object take the other's state.
QueueSender& QueueSender::operator=(QueueSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

QueueSender::~QueueSender() { release(); }

void QueueSender::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
    }
    // Once woken, the writer drains what is queued and then gets nothing.
    state_->wake_writer(state_);
    state_.reset();
}

bool QueueSender::push(std::string text) const {
    if (!state_) return false;
    std::optional<std::deque<std::string>> overflowed;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone || state_->aborted || state_->closed_for_push) return false;
        // Written as a subtraction so the default maximum of size_t cannot overflow, and since
        // queued_bytes never exceeds max_bytes it cannot wrap either. With max_bytes 10 and 7
        // bytes queued, a 3-byte text fits exactly, while a 4-byte text aborts the queue and all 7
        // queued bytes are dropped along with it.
        if (text.size() > state_->bound.max_bytes - state_->queued_bytes) {
            state_->aborted = true;
            overflowed = state_->take_all();
        } else {
            state_->queued_bytes += text.size();
            state_->items.push_back(std::move(text));
        }
    }
    // Later pushes see aborted and return false, so on_overflow is posted at most once per queue.
    if (overflowed) {
        report_overflow(state_, std::move(*overflowed));
        return false;
    }
    state_->wake_writer(state_);
    return true;
}

QueueReceiver::~QueueReceiver() {
    if (!state_) return;
    // Declared before the lock, it is destroyed after the lock is released, so the texts are freed
    // unlocked; abort() uses the same ordering.
    std::deque<std::string> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    dropped = state_->take_all();
}

namespace {
enum class Take { item, finished, wait };

Take try_take(QueueState& state, std::optional<std::string>& out) {
    std::lock_guard lock(state.mutex);
    // An aborted queue ends at once, even with texts left in it.
    if (state.aborted) return Take::finished;
    if (!state.items.empty()) {
        out = std::move(state.items.front());
        state.items.pop_front();
        state.queued_bytes -= out->size();
        return Take::item;
    }
    return state.sender_gone ? Take::finished : Take::wait;
}
}  // namespace

Task<std::optional<std::string>> QueueReceiver::next() {
    // Copying the shared pointer keeps the state alive across each suspension.
    auto state = state_;
    for (;;) {
        std::optional<std::string> item;
        switch (try_take(*state, item)) {
            case Take::item: co_return item;
            case Take::finished: co_return std::nullopt;
            case Take::wait: break;
        }
        // The expiry is endless, so only a cancel from wake_writer or report_overflow ends the
        // wait. The wait's error is taken into a tuple and ignored, and the loop checks the queue
        // again.
        state->wake.expires_at(boost::asio::steady_timer::time_point::max());
        co_await state->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

void QueueAbort::abort() const {
    std::deque<std::string> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->aborted = true;
        dropped = state_->take_all();
    }
    state_->wake_writer(state_);
}

// Unlike release(), this leaves the sender object in place, but its pushes fail on
// closed_for_push.
void QueueAbort::finish() const {
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
        state_->closed_for_push = true;
    }
    state_->wake_writer(state_);
}

OutgoingQueue make_outgoing_queue(boost::asio::any_io_executor writer_executor, QueueBound bound) {
    auto state = std::make_shared<QueueState>(std::move(writer_executor), std::move(bound));
    return OutgoingQueue{QueueSender(state), QueueReceiver(state), QueueAbort(state)};
}

}  // namespace qv
