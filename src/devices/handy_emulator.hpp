#pragma once
// The emulated Handy HTTP API v2 server: start, serving task and stop. The web app enables and
// disables it; games drive the device through it (devices/handy_routes.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include "devices/device_messages.hpp"
#include "http/server.hpp"
#include "http/service.hpp"
#include "http/task.hpp"

namespace qv {

inline constexpr std::uint16_t HANDY_EMU_DEFAULT_PORT = kDefaultHandyPort;

// Binds on 0.0.0.0 in LAN mode, else 127.0.0.1, and serves the Handy router; keeps a server that
// already listens on `port`, and stops one on another port first. On a failed bind the result is
// the bind error's text and the emulator is left stopped. Serves on the caller's runtime.
Task<std::optional<std::string>> start_handy_emu(std::uint16_t port);

// Clears `listening`, `running` and `velocity`. When a server was running, it stops accepting (the
// stop returns once its port is free again), the stop is logged and the web app is told to stop
// motion; otherwise nothing more happens. Accepted connections are left to finish.
Task<void> stop_handy_emu();

// At exit, after the runtime has stopped and before it is destroyed: drops the serving task's
// handle and the switch's waiters, which belong to that runtime.
void release_handy_emu();

// Serves `service` on `listener` until the task is aborted.
Task<void> handy_emu_serve(http::Listener listener, http::Service service);

}  // namespace qv
