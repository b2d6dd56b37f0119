#include "devices/handy_emulator.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include "bridge/config.hpp"
#include "bridge/constants.hpp"
#include "bridge/logger.hpp"
#include "devices/handy_routes.hpp"
#include "devices/handy_state.hpp"
#include "http/listener.hpp"
#include "http/task_handle.hpp"
#include "link/browser_link.hpp"

namespace qv {

namespace {

// Start and stop run one at a time, each from beginning to end, so overlapping enables and
// disables can never leave a listener running that HANDY_STATE does not describe.
std::mutex& HANDY_SWITCH() {
    static std::mutex m;
    return m;
}

void stop_unlocked() {
    std::optional<TaskHandle> serve_task;
    with_handy_state([&](HandyState& state) {
        state.listening = false;
        state.running = false;
        state.velocity = 0;
        serve_task.swap(state.serve_task);
    });
    if (!serve_task) return;
    serve_task->abort_and_wait_blocking();  // the port is free once the listener has closed
    log_line("[handy-emu] server stopped");
    send_to_browser(handy_stop_cmd());
}

}  // namespace

Task<void> handy_emu_serve(http::Listener listener, http::Service service) {
    // Named, not temporaries inside the co_await expression: g++ 12 destroys those twice.
    http::ServerLimits limits;
    http::ConnectionLimit cap{GAME_LISTENER_MAX_CONNECTIONS, [](const std::string& line) { log_line("[handy-emu] " + line); }};
    co_await http::serve(std::move(listener), std::move(service), limits, std::move(cap));
}

std::optional<std::string> start_handy_emu(boost::asio::any_io_executor executor, std::uint16_t port) {
    std::lock_guard switching(HANDY_SWITCH());
    const bool already = with_handy_state([&](HandyState& state) { return state.listening && state.port == port; });
    if (already) return std::nullopt;
    stop_unlocked();

    const std::string address = lan_mode_enabled() ? "0.0.0.0" : "127.0.0.1";
    auto bound = http::bind_listener(executor, {address, port});
    if (auto* error = std::get_if<std::string>(&bound)) {
        log_line("[handy-emu] bind :" + std::to_string(port) + " failed: " + *error);
        return *error;
    }
    http::Listener listener = std::get<http::Listener>(std::move(bound));
    log_line("[handy-emu] server listening on " + address + ":" + std::to_string(port));

    TaskHandle serve_task = spawn_abortable(executor, handy_emu_serve(listener, build_handy_service()),
                                            {[listener]() mutable { listener.close_now(); }});
    // Under HANDY_SWITCH no other start can have stored a handle since the stop above.
    with_handy_state([&](HandyState& state) {
        state.serve_task = std::move(serve_task);
        state.port = port;
        state.listening = true;
    });
    return std::nullopt;
}

void stop_handy_emu() {
    std::lock_guard switching(HANDY_SWITCH());
    stop_unlocked();
}

}  // namespace qv
