/*
 * Dispatches each JSON message from the web app by its type string. Enable and disable messages
 * start or stop the Buttplug, TCode or Handy emulator server and report the outcome to the
 * browser. Toy messages add or remove entries in the browser device list. Each server start or
 * stop is awaited before its status is sent, so the browser hears the result rather than an echo
 * of its request.
 */
#include "bridge/browser_dispatch.hpp"

#include "core/logger.hpp"
#include "devices/device_messages.hpp"
#include "devices/handy_emulator.hpp"
#include "devices/tcode_server.hpp"
#include "link/browser_devices.hpp"
#include "link/browser_link.hpp"
#include "link/browser_messages.hpp"
#include "link/buttplug_server.hpp"

namespace qv {

using Json = nlohmann::json;

namespace {

Task<void> enable_buttplug(const Json& message) {
    std::uint16_t port = browser_message_port(message, BUTTPLUG_DEFAULT_PORT);
    std::optional<std::string> error = co_await start_buttplug_server(port);
    send_to_browser(enable_status(kServerStatus, port, error));
}

Task<void> disable_buttplug() {
    co_await stop_buttplug_server();
    send_to_browser(disable_status(kServerStatus));
}

}  // namespace

Task<void> handle_browser_message(Json message) {
    std::string type = browser_message_type(message);
    if (type == "enable") {
        co_await enable_buttplug(message);
    } else if (type == "disable") {
        co_await disable_buttplug();
    } else if (type == "tcode-enable") {
        std::uint16_t port = browser_message_port(message, TCODE_DEFAULT_PORT);
        // The same steps as the Buttplug pair, written inline: take the port with its default,
        // await the start, then report the error text or success.
        std::optional<std::string> error = co_await start_tcode_server(port);
        send_to_browser(enable_status(kTcodeStatus, port, error));
    } else if (type == "tcode-disable") {
        co_await stop_tcode_server();
        send_to_browser(disable_status(kTcodeStatus));
    } else if (type == "handy-emu-enable") {
        std::uint16_t port = browser_message_port(message, HANDY_EMU_DEFAULT_PORT);
        std::optional<std::string> error = co_await start_handy_emu(port);
        send_to_browser(enable_status(kHandyEmuStatus, port, error));
    } else if (type == "handy-emu-disable") {
        co_await stop_handy_emu();
        send_to_browser(disable_status(kHandyEmuStatus));
    } else if (type == "toy-added") {
        ToyAdded toy = read_toy_added(message);
        add_browser_device(toy.backend_key, std::move(toy.descriptor));
    } else if (type == "toy-removed") {
        auto key = read_toy_removed(message);
        // A removal message that yields no key is dropped without a log line.
        if (key) remove_browser_devices(*key);
    } else {
        // Unknown types are logged, with the type bounded as outside text, and otherwise ignored.
        log_line("[buttplug] unknown browser msg type: " + bounded_outside_text(type));
    }
}

}  // namespace qv
