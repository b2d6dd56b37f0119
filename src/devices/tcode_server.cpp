/*
 * Runs the T-Code TCP server. An accept loop starts one reader task per client, and each reader
 * turns received bytes into commands that overwrite the newest value per axis in the locked shared
 * record. A flush ticker empties that record at a fixed interval and sends each axis to the
 * browser. Start and stop go through one switchable-server description, run one after another by
 * an async mutex. A stop clears `listening`, which ends the ticker at its next tick, and takes
 * both task handles back out of the record.
 */
#include "devices/tcode_server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "core/game_listener.hpp"
#include "core/logger.hpp"
#include "http/async_mutex.hpp"
#include "http/listener.hpp"
#include "http/runtime.hpp"
#include "http/switchable_server.hpp"
#include "link/browser_link.hpp"

namespace qv {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One read takes at most this many bytes; a longer line spans several reads and is joined in the
// line buffer.
constexpr std::size_t kReadBytes = 1024;

// Start and stop run one at a time, so overlapping requests can never leave a listener or a
// ticker running that the state does not describe.
AsyncMutex& TCODE_SWITCH() {
    static AsyncMutex m;
    return m;
}

void clear_pending() {
    with_tcode_state([](TcodeState& state) { state.pending.clear(); });
}

// The web app hears the stop before the values are dropped, as for every stop form.
void send_stop_and_clear() {
    send_to_browser(tcode_stop_cmd());
    clear_pending();
}

// Both command forms end up in the shared record, so commands from several clients mix into the
// same pending map.
void apply(const TcodeCommand& command) {
    if (std::holds_alternative<TcodeStopCommand>(command)) {
        send_stop_and_clear();
        return;
    }
    // The variant has only these two alternatives, so after the stop check this one holds.
    const auto& axis = std::get<TcodeAxisCommand>(command);
    // A later value replaces an earlier one for the same axis, so two commands for L0 within one
    // interval leave only the second to be flushed.
    with_tcode_state([&](TcodeState& state) { state.pending.insert_or_assign(axis.axis, axis.value); });
}

// The accept loop first: a stop waits for its closer, which frees the port.
std::vector<TaskHandle> take_tasks(TcodeState& state) {
    return take_task_handles(state.accept_task, state.flush_task);
}

void serve_tcode(asio::any_io_executor executor, http::Listener listener, std::uint16_t port) {
    // Listening before the ticker exists: its first tick comes at once and would end it otherwise.
    with_tcode_state([&](TcodeState& state) {
        state.port = port;
        state.listening = true;
    });
    // The braced closure closes the captured listener, which frees the port that a stop waits for.
    TaskHandle accept_task = spawn_abortable(executor, tcode_accept_loop(listener), {[listener]() mutable { listener.close_now(); }},
                                             [](std::string_view what) {
                                                 log_line("[tcode] accept task failed: " + bounded_outside_text(what));
                                             });
    TaskHandle flush_task = spawn_abortable(executor, tcode_flush_ticker(), {},
                                            [](std::string_view what) {
                                                log_line("[tcode] flush task failed: " + bounded_outside_text(what));
                                            });
    // The handles are stored only after both tasks exist; record_stop and release take them back
    // out of the record.
    with_tcode_state([&](TcodeState& state) {
        state.accept_task = std::move(accept_task);
        state.flush_task = std::move(flush_task);
    });
}

const SwitchableServer& TCODE_SERVER() {
    static const SwitchableServer server{
        .switching = TCODE_SWITCH(),
        .bind_failed_line = "[tcode] bind :{} failed: {}",
        .listening_line = "[tcode] server listening on {}",
        .log = [](const std::string& line) { log_line(line); },
        .address = game_listen_address,
        .serve = serve_tcode,
        .listens_on =
            [](std::uint16_t port) {
                return with_tcode_state([&](TcodeState& state) { return state.listening && state.port == port; });
            },
        .record_stop =
            [] {
                // Clearing the flag, the pending values and the handles under one lock means a
                // tick can never find the server listening without tasks.
                return with_tcode_state([](TcodeState& state) {
                    state.listening = false;
                    state.pending.clear();
                    return take_tasks(state);
                });
            },
        // Told also when nothing was running.
        .after_stop =
            [](bool) {
                log_line("[tcode] server stopped");
                send_to_browser(tcode_stop_cmd());
            },
    };
    return server;
}

}  // namespace

TcodeState new_tcode_state() { return TcodeState{}; }

TcodeStateCell& TCODE_STATE() {
    static TcodeStateCell cell{{}, new_tcode_state()};
    return cell;
}

Task<void> handle_tcode_client(tcp::socket stream) {
    TcodeLineBuffer buffer = new_tcode_line_buffer();
    std::array<char, kReadBytes> area{};
    for (;;) {
        // as_tuple delivers failures as an error code instead of an exception, so each one is
        // handled on the lines below.
        auto [ec, count] = co_await stream.async_read_some(asio::buffer(area), asio::as_tuple(asio::use_awaitable));
        // A client closing its end is a normal finish and is not logged as an error.
        if (ec == asio::error::eof) break;
        if (ec) {
            log_line("[tcode] read error: " + bounded_outside_text(ec.message()));
            break;
        }
        // Reading "L050\nL0" yields the line "L050" and keeps "L0" in the buffer until a later
        // read closes it.
        TcodeLines taken = take_tcode_lines(buffer, std::string_view(area.data(), count));
        for (const std::string& line : taken.lines) {
            for (const TcodeCommand& command : parse_tcode_line(line)) apply(command);
        }
        // Overflow is checked after the complete lines have been applied, so commands that came
        // before the over-long rest still take effect.
        if (taken.overflow) {
            log_line("[tcode] line longer than " + std::to_string(TCODE_MAX_LINE_BYTES) + " bytes, closing client");
            break;
        }
    }
    log_line("[tcode] client disconnected, emitting StopAllDevices to browser");
    // Every way out of the read loop (end of stream, read error, overflow) reaches this stop.
    send_stop_and_clear();
    // Errors are ignored because the socket is dropped either way.
    boost::system::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_both, ignored);
    stream.close(ignored);
}

Task<void> tcode_accept_loop(http::Listener listener) {
    // Named, not temporaries inside the co_await expression: g++ 12 destroys those twice.
    http::ConnectionHandler on_connection = [](tcp::socket stream, http::PeerAddress peer, http::ConnectionSlot slot) {
        log_line("[tcode] client connected from " + peer.to_string());
        // A strand of its own on the runtime, not nested in the accept loop's strand: readers
        // of different clients run side by side.
        auto executor = asio::make_strand(base_executor(stream.get_executor()));
        spawn_detached(executor, http::holding(std::move(slot), handle_tcode_client(std::move(stream))),
                       [](std::string_view what) {
                           log_line("[tcode] client task failed: " + bounded_outside_text(what));
                       });
    };
    std::function<void(const std::string&)> on_error = [](const std::string& error) {
        log_line("[tcode] accept error: " + bounded_outside_text(error));
    };
    http::ConnectionLimit cap = game_listener_limit("[tcode]");
    co_await http::accept_loop(std::move(listener), std::move(on_connection), std::move(on_error), std::move(cap));
}

bool tcode_flush_tick() {
    std::map<std::string, PendingAxis> taken;
    bool listening = with_tcode_state([&](TcodeState& state) {
        // The swap takes the pending values and leaves an empty map in one locked step, so no
        // value is sent twice or lost between two ticks.
        if (state.listening) taken.swap(state.pending);
        return state.listening;
    });
    if (!listening) return false;
    // Sending happens outside the lock, since the step must not send. The map is ordered by name,
    // so L0 goes before R3.
    for (const auto& [axis, value] : taken) send_to_browser(tcode_axis_cmd(axis, value.pos_pct, value.dur_ms));
    return true;
}

Task<void> tcode_flush_ticker(std::chrono::milliseconds interval) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    // Deadlines advance by whole intervals from the first tick, so a late tick is followed by the
    // missed ones at once until the schedule has caught up.
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        bool listening = tcode_flush_tick();
        if (!listening) break;
        // With a 20 ms interval, ticks are due at 0, 20 and 40 ms. If the tick at 20 ms ends at 65
        // ms, the waits for 40 and 60 ms return at once, and the next real wait is for 80 ms.
        deadline += interval;
        timer.expires_at(deadline);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A cancelled or failed wait ends the ticker like a stop does.
        if (ec) break;
    }
}

Task<std::optional<std::string>> start_tcode_server(std::uint16_t port) {
    return start_switchable_server(TCODE_SERVER(), port);
}

Task<void> stop_tcode_server() { return stop_switchable_server(TCODE_SERVER()); }

void release_tcode_server() {
    TCODE_SWITCH().drop_waiters();
    // The handles go out of scope when this function returns, so they are destroyed here while the
    // runtime still exists.
    std::vector<TaskHandle> dropped = with_tcode_state([](TcodeState& state) { return take_tasks(state); });
}

void reset_tcode_state_for_tests() {
    std::vector<TaskHandle> tasks;
    with_tcode_state([&](TcodeState& state) {
        tasks = take_tasks(state);
        state = new_tcode_state();
    });
    // The aborts run after the lock is released, because a step under the lock must not wait.
    for (const TaskHandle& task : tasks) task.abort();
}

}  // namespace qv
