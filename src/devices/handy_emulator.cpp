/*
 * Puts the emulated HTTP server into one shared SwitchableServer description, which
 * start_switchable_server and stop_switchable_server drive. A start calls serve_handy, which
 * spawns the serving task and records its handle, port and listening flag in HANDY_STATE. A stop
 * calls record_stop, which clears that state, and then after_stop. The serving task's abort action
 * closes its listener. release_handy_emu is the exit path: it drops the handles and waiters
 * without stopping anything.
 */
#include "devices/handy_emulator.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "core/game_listener.hpp"
#include "core/logger.hpp"
#include "devices/handy_routes.hpp"
#include "devices/handy_state.hpp"
#include "http/async_mutex.hpp"
#include "http/listener.hpp"
#include "http/switchable_server.hpp"
#include "http/task_handle.hpp"
#include "link/browser_link.hpp"

namespace qv {

namespace {

// Start and stop run one at a time, each from beginning to end, so overlapping enables and
// disables can never leave a listener running that HANDY_STATE does not describe.
AsyncMutex& HANDY_SWITCH() {
    static AsyncMutex m;
    return m;
}

void serve_handy(boost::asio::any_io_executor executor, http::Listener listener, std::uint16_t port) {
    // Aborting the task closes the listener at once, so the port is not held while the task
    // unwinds.
    TaskHandle serve_task = spawn_abortable(executor, handy_emu_serve(listener, build_handy_service()),
                                            {[listener]() mutable { listener.close_now(); }});
    // The listening flag and port are recorded only after the task exists, so listens_on never
    // reports a server that was not spawned.
    with_handy_state([&](HandyState& state) {
        state.serve_task = std::move(serve_task);
        state.port = port;
        state.listening = true;
    });
}

const SwitchableServer& HANDY_SERVER() {
    static const SwitchableServer server{
        .switching = HANDY_SWITCH(),
        .bind_failed_line = "[handy-emu] bind :{} failed: {}",
        .listening_line = "[handy-emu] server listening on {}",
        .log = [](const std::string& line) { log_line(line); },
        .address = game_listen_address,
        .serve = serve_handy,
        .listens_on =
            [](std::uint16_t port) {
                // Lets a start on the port already served keep that server instead of restarting
                // it.
                return with_handy_state([&](HandyState& state) { return state.listening && state.port == port; });
            },
        .record_stop =
            [] {
                // Clears listening, motion and velocity in one locked step. It then hands back the
                // serving task's handle, taken out of the state, to the caller.
                return with_handy_state([](HandyState& state) {
                    state.listening = false;
                    state.running = false;
                    state.velocity = 0;
                    return take_task_handles(state.serve_task);
                });
            },
        .after_stop =
            [](bool was_running) {
                // When no server was running, nothing is logged or sent, so a repeated stop is
                // silent.
                if (!was_running) return;
                log_line("[handy-emu] server stopped");
                send_to_browser(handy_stop_cmd());
            },
    };
    return server;
}

}  // namespace

Task<void> handy_emu_serve(http::Listener listener, http::Service service) {
    // Named, not temporaries inside the co_await expression: g++ 12 destroys those twice.
    http::ServerLimits limits;
    http::ConnectionLimit cap = game_listener_limit("[handy-emu]");
    co_await http::serve(std::move(listener), std::move(service), limits, std::move(cap));
}

Task<std::optional<std::string>> start_handy_emu(std::uint16_t port) {
    return start_switchable_server(HANDY_SERVER(), port);
}

Task<void> stop_handy_emu() { return stop_switchable_server(HANDY_SERVER()); }

void release_handy_emu() {
    // The waiters and the task handle belong to the stopped runtime, so they are dropped without
    // being resumed or awaited. The local vector releases the handles when the function returns.
    HANDY_SWITCH().drop_waiters();
    std::vector<TaskHandle> dropped = with_handy_state([](HandyState& state) { return take_task_handles(state.serve_task); });
}

}  // namespace qv
