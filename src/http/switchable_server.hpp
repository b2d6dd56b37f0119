#pragma once
// A server that is switched on and off while the program runs. Starts and stops of one server run
// strictly one after another under its asynchronous switch lock, and a stop returns only once the
// listener has closed, so that its port is free for the next start. Nothing here blocks a thread.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/async_mutex.hpp"
#include "http/server.hpp"
#include "http/task.hpp"
#include "http/task_handle.hpp"

namespace qv {

// The steps that differ from server to server. The state steps are brief: each takes the server's
// own state lock and neither waits nor sends.
struct SwitchableServer {
    AsyncMutex& switching;
    // The server's own start lines; each {} takes the next value: the port and the error, then
    // "address:port".
    std::string bind_failed_line;  // "[tcode] bind :{} failed: {}"
    std::string listening_line;    // "[tcode] server listening on {}"
    std::function<void(const std::string&)> log;
    // The address to bind, asked at every start.
    std::function<std::string()> address;
    // Spawns the server's tasks on a freshly bound listener and records them, with `port`, as
    // running. Their closers close the listener.
    std::function<void(boost::asio::any_io_executor, http::Listener, std::uint16_t port)> serve;
    // True when the server already listens on `port`.
    std::function<bool(std::uint16_t port)> listens_on;
    // Marks the server stopped and hands over its tasks (none when it was not running).
    std::function<std::vector<TaskHandle>()> record_stop;
    // After a stop's tasks have closed; `was_running` tells whether there were any.
    std::function<void(bool was_running)> after_stop;
};

// Keeps a server that already listens on `port`; otherwise stops it and binds `address()` on
// `port`. The result is the bind error's text (logged), the server then left stopped.
Task<std::optional<std::string>> start_switchable_server(const SwitchableServer& server, std::uint16_t port);

// Stops the server's tasks and returns once their closers have run.
Task<void> stop_switchable_server(const SwitchableServer& server);

}  // namespace qv
