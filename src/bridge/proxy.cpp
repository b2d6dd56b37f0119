/*
 * Builds the helper's two HTTP pipelines and serves them side by side. Each pipeline is a router
 * made into a service and then passed through http::wrap once per layer, each call wrapping
 * everything built so far. run_proxy binds the bridge on loopback and the emulator on its own
 * address, starts the pattern player and the governor watchdog, and awaits both servers until one
 * of them ends. A failed bind is written to standard error, and nothing is served or started.
 */
#include "bridge/proxy.hpp"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "bridge/bridge_root.hpp"
#include "bridge/bridge_routes.hpp"
#include "bridge/lan_scan.hpp"
#include "bridge/local_address.hpp"
#include "bridge/pipeline.hpp"
#include "core/config.hpp"
#include "core/game_listener.hpp"
#include "core/governor.hpp"
#include "core/logger.hpp"
#include "core/origins.hpp"
#include "devices/handy_state.hpp"
#include "devices/serial_routes.hpp"
#include "http/cors.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "lovense/emulator_routes.hpp"
#include "lovense/forwarding.hpp"
#include "lovense/pattern.hpp"

namespace qv {

using http::sync_service;

namespace {

// The bridge lets in only origins accepted by cors_origin_predicate, allows only the authorization
// and content-type request headers, and lets preflights be cached for 600 seconds.
http::CorsConfig bridge_cors() {
    return http::CorsConfig{
        .allow_origin = [](std::string_view origin) { return cors_origin_predicate(origin); },
        .allow_methods = "GET,POST,OPTIONS",
        .allow_headers = "authorization,content-type",
        .max_age_seconds = 600,
    };
}

// Unlike the bridge, the emulator's CORS leaves the origin function empty, allows any request
// header and sets no preflight max age.
http::CorsConfig emulator_cors() {
    return http::CorsConfig{
        .allow_origin = {},
        .allow_methods = "GET,POST,OPTIONS",
        .allow_headers = "*",
        .max_age_seconds = std::nullopt,
    };
}

void report_crash(std::string_view error) {
    // Standard error, not the log: the tray keeps running without the bridge.
    std::string line = "[helper] proxy crashed: " + std::string(error) + "\n";
    // The whole line goes out in one write call, and its result is ignored: a short or failed
    // write to standard error has nowhere left to be reported.
    [[maybe_unused]] auto written = ::write(2, line.data(), line.size());
}

}  // namespace

// Each wrap puts a layer around all earlier ones, so private_network_header is outermost, then
// CORS, then request_log, with pairing_guard closest to the router.
http::Service build_bridge_service() {
    http::Router router;
    router.get("/healthz", sync_service(healthz_handler))
        .get("/pair", sync_service(pair_handler))
        .post("/lan-mode", sync_service(lan_mode_handler))
        .options("/lan-mode", sync_service(options_no_content))
        .post("/debug-logging", sync_service(debug_logging_handler))
        .options("/debug-logging", sync_service(options_no_content))
        .get("/localip", sync_service(localip_handler))
        .get("/scan", scan_handler)
        .get("/lovense-poll", sync_service(lovense_poll))
        .get("/debug-log", sync_service(debug_log_handler))
        .post("/log", sync_service(browser_log_handler))
        .options("/log", sync_service(options_no_content))
        .get("/game-link", sync_service(game_link_upgrade))
        .get("/tcode/ports", tcode_ports)
        .post("/tcode/connect", tcode_connect)
        .post("/tcode/disconnect", tcode_disconnect)
        .post("/tcode/write", tcode_write_post)
        .get("/tcode/write", tcode_write_get)
        .any("/", sync_service(status_page));
    http::Service service = std::move(router).into_service();
    // Only the routes sit behind the guard, so a refused request has still passed through the CORS
    // layer and the request log.
    service = http::wrap(std::move(service), pairing_guard);
    service = http::wrap(std::move(service), request_log);
    service = http::wrap(std::move(service), http::cors_layer(bridge_cors()));
    return http::wrap(std::move(service), private_network_header);
}

// The emulator has no pairing guard and no private-network layer. Several POST paths share
// lovense_command, and any path not listed goes to lovense_fallback.
http::Service build_emulator_service() {
    http::Router router;
    router.post("/", sync_service(lovense_command))
        .options("/", sync_service(options_no_content))
        .get("/", sync_service(lovense_root))
        .post("/command", sync_service(lovense_command))
        .options("/command", sync_service(options_no_content))
        .get("/GetToys", sync_service(lovense_get_toys))
        .post("/GetToys", sync_service(lovense_command))
        .get("/GetToysName", sync_service(lovense_get_toys))
        .get("/Vibrate", sync_service(lovense_get_vibrate))
        .get("/Rotate", sync_service(lovense_get_rotate))
        .get("/Pump", sync_service(lovense_get_pump))
        .get("/Stop", sync_service(lovense_get_stop))
        .get("/Function", sync_service(lovense_get_function))
        .post("/Function", sync_service(lovense_command))
        .get("/Preset", sync_service(lovense_get_preset))
        .fallback(sync_service(lovense_fallback));
    http::Service service = std::move(router).into_service();
    service = http::wrap(std::move(service), request_log);
    return http::wrap(std::move(service), http::cors_layer(emulator_cors()));
}

void install_governor_stop_actions() {
    // The watchdog runs these in vector order: Lovense level 0 first, then the Handy stop.
    set_governor_stop_actions({[] { forward_intensity(0); }, [] { handy_stop_motion(); }});
}

Task<void> run_proxy(ProxyOptions options) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;

    log_line("[helper] starting v" + std::string(APP_VERSION));
    if (auto path = log_file_path()) log_line("[helper] log file: " + bounded_outside_text(path->string()));

    http::Service bridge_service = build_bridge_service();
    // The bridge always binds the loopback address, whatever LAN mode says.
    auto bridge = http::bind_listener(executor, {std::string(kBridgeAddress), options.bridge_port});
    // bind_listener yields either a Listener or an error text.
    if (auto* error = std::get_if<std::string>(&bridge)) {
        report_crash(*error);
        co_return;
    }
    auto& bridge_listener = std::get<http::Listener>(bridge);
    log_line("[helper] http bridge listening on " + bridge_listener.local_address());

    http::Service emulator_service = build_emulator_service();
    std::string emulator_address =
        options.emulator_address.value_or(game_listen_address());
    auto emulator = http::bind_listener(executor, {emulator_address, options.emulator_port});
    if (auto* error = std::get_if<std::string>(&emulator)) {
        // The bridge is already bound, so it is closed before returning.
        bridge_listener.close();
        report_crash(*error);
        co_return;
    }
    auto& emulator_listener = std::get<http::Listener>(emulator);
    log_line("[helper] lovense emulator listening on " + emulator_listener.local_address());

    if (lan_mode_enabled()) {
        auto address = local_ipv4();
        // port() is the port actually bound, which differs from the option when tests pass port 0.
        // Without a local IPv4 address, the line shows 127.0.0.1.
        log_line("[helper] LAN mode ON, VR games can reach " +
                 (address ? address->to_string() : std::string("127.0.0.1")) + ":" +
                 std::to_string(emulator_listener.port()));
    } else {
        log_line("[helper] LAN mode OFF, emulators are localhost-only");
    }

    // These start only after both binds succeeded.
    spawn_detached(executor, pattern_player());
    // The stop actions are installed before the watchdog starts, so its first forced stop already
    // has them.
    install_governor_stop_actions();
    spawn_detached(executor, governor_watchdog());

    // Named tasks, not temporaries inside the co_await expression (g++ 12 destroys those twice).
    Task<void> serve_bridge = http::serve(bridge_listener, std::move(bridge_service));
    // Only the emulator gets a connection cap: GAME_LISTENER_MAX_CONNECTIONS at once, with
    // refusals logged under "[lovense]".
    http::ConnectionLimit emulator_cap = game_listener_limit("[lovense]");
    Task<void> serve_emulator = http::serve(emulator_listener, std::move(emulator_service), {}, std::move(emulator_cap));
    // The awaitable || operator completes when either server finishes and cancels the other; then
    // both listeners are closed.
    co_await (std::move(serve_bridge) || std::move(serve_emulator));
    bridge_listener.close();
    emulator_listener.close();
}

}  // namespace qv
