/*
 * Runs a SwitchableServer's starts and stops one at a time under its switch lock. A start keeps a
 * server already on the requested port; otherwise it aborts the running tasks, waits for their
 * closers, binds a new listener and hands it to `serve`. All server-specific state lives behind
 * the record's callbacks, and this code only orders the calls.
 */
#include "http/switchable_server.hpp"

#include <boost/asio/this_coro.hpp>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <variant>

#include "http/runtime.hpp"

namespace qv {

namespace {

// Every task is told to abort before any is awaited, so they all wind down together. The second
// loop then waits for each task's closers, so the ports are free before after_stop runs.
Task<void> stop_while_switching(const SwitchableServer& server) {
    std::vector<TaskHandle> tasks = server.record_stop();
    for (const TaskHandle& task : tasks) task.abort();
    for (const TaskHandle& task : tasks) co_await task.abort_and_wait();
    server.after_stop(!tasks.empty());
}

// `format` with each "{}" replaced by the next of `values`.
std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
    std::string out;
    auto value = values.begin();
    // For "bind :{} failed: {}" with "8080" and "in use", this yields "bind :8080 failed: in use".
    // Extra values are ignored, and placeholders left after the values run out stay as literal
    // "{}".
    for (std::size_t at = 0; at < format.size();) {
        const std::size_t mark = format.find("{}", at);
        if (mark == std::string_view::npos || value == values.end()) {
            out.append(format.substr(at));
            break;
        }
        out.append(format.substr(at, mark - at));
        out.append(*value++);
        at = mark + 2;
    }
    return out;
}

}  // namespace

Task<std::optional<std::string>> start_switchable_server(const SwitchableServer& server, std::uint16_t port) {
    AsyncLock switching = co_await server.switching.lock();
    const bool already = server.listens_on(port);
    if (already) co_return std::nullopt;
    co_await stop_while_switching(server);

    auto current = co_await boost::asio::this_coro::executor;
    auto executor = base_executor(current);
    const std::string address = server.address();
    auto bound = http::bind_listener(executor, {address, port});
    if (auto* error = std::get_if<std::string>(&bound)) {
        server.log(fill(server.bind_failed_line, {std::to_string(port), *error}));
        // The old tasks were already stopped above, so a failed bind leaves the server off.
        co_return *error;
    }
    http::Listener listener = std::get<http::Listener>(std::move(bound));
    server.log(fill(server.listening_line, {address + ":" + std::to_string(port)}));
    server.serve(executor, std::move(listener), port);
    co_return std::nullopt;
}

Task<void> stop_switchable_server(const SwitchableServer& server) {
    AsyncLock switching = co_await server.switching.lock();
    co_await stop_while_switching(server);
}

}  // namespace qv
