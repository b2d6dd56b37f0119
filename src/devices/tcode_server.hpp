#pragma once
// The T-Code TCP server: games send line-oriented T-Code; the newest value per axis is handed to
// the web app every 20 ms as "tcode-cmd" messages. It never writes to its clients.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "devices/device_messages.hpp"
#include "devices/tcode_parser.hpp"
#include "http/server.hpp"
#include "http/task.hpp"
#include "http/task_handle.hpp"

namespace qv {

inline constexpr std::uint16_t TCODE_DEFAULT_PORT = kDefaultTcodePort;
inline constexpr std::chrono::milliseconds::rep TCODE_FLUSH_INTERVAL_MS = 20;

struct TcodeState {
    std::map<std::string, PendingAxis> pending;  // newest value per axis, at most 26 entries
    std::optional<TaskHandle> accept_task;
    std::optional<TaskHandle> flush_task;
    std::uint16_t port = 0;  // of the last successful start; a stop keeps it
    bool listening = false;  // the flush ticker ends when it finds this false
};

struct TcodeStateCell {
    std::mutex mutex;
    TcodeState state;
};

TcodeState new_tcode_state();

TcodeStateCell& TCODE_STATE();

// Runs `step` with the record locked; `step` must not wait or send.
template <class Step>
auto with_tcode_state(Step&& step) {
    TcodeStateCell& cell = TCODE_STATE();
    std::lock_guard lock(cell.mutex);
    return step(cell.state);
}

// Binds on 0.0.0.0 in LAN mode, else 127.0.0.1, and starts the accept loop and the flush ticker
// on the caller's runtime; keeps a server that already listens on `port`. On a failed bind the
// result is the bind error's text and the server is left stopped.
Task<std::optional<std::string>> start_tcode_server(std::uint16_t port);

// Stops the accept loop and the ticker, forgets pending values and tells the web app to stop,
// also when nothing was running; returns once the port is free. Accepted connections stay open.
Task<void> stop_tcode_server();

// At exit, after the runtime has stopped and before it is destroyed: drops the task handles and
// the switch's waiters, which belong to that runtime.
void release_tcode_server();

// Accepts clients until aborted, one reader task each.
Task<void> tcode_accept_loop(http::Listener listener);

// Reads one client's commands into the pending values until the client goes, then tells the web
// app to stop. Also ends a client whose unfinished line outgrows TCODE_MAX_LINE_BYTES.
Task<void> handle_tcode_client(boost::asio::ip::tcp::socket stream);

// Flushes the pending values at once and then every `interval`; late ticks come back to back.
// Ends at the first tick that finds the server not listening.
Task<void> tcode_flush_ticker(std::chrono::milliseconds interval = std::chrono::milliseconds(TCODE_FLUSH_INTERVAL_MS));

// One tick: false when the server is not listening (the ticker then ends); otherwise every pending
// value is taken and sent to the web app.
bool tcode_flush_tick();

// Tests only: aborts running tasks and goes back to a new record. Call it before the runtime that
// ran the tasks goes away.
void reset_tcode_state_for_tests();

}  // namespace qv
