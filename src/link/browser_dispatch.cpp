/*
 * Handles each web app message by its "type" text. The enable and disable types start or stop one
 * of three servers, wait for that to finish, and then send a status reply. The toy messages add to
 * or remove from the device table that game clients see. The device table functions work as in
 * browser_devices.cpp: each addition gets the next index and is sent to each game client in its
 * own version, and removals go out together in one frame.
 */
#include "link/browser_dispatch.hpp"

#include "bridge/logger.hpp"
#include "json/writer.hpp"
#include "link/browser_link.hpp"
#include "link/browser_messages.hpp"
#include "link/buttplug_server.hpp"
#include "link/descriptors.hpp"
#include "link/game_link_state.hpp"
#include "devices/handy_emulator.hpp"
#include "devices/tcode_server.hpp"

namespace qv {

using Json = nlohmann::json;

namespace {

// Falls back to "[]" when compact gives no text, so every queued frame is a JSON array.
std::string frame_text(const Json& messages) {
    std::string text = json::compact(messages);
    return text.empty() ? std::string("[]") : text;
}

// The status goes out only after the start has finished, so listening is true exactly when start
// reported no error.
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

void broadcast_device_added(const Json& descriptor) {
    with_game_link([&](GameLinkState& state) {
        for (auto& [client_id, queue] : state.game_clients) {
            auto version = state.client_versions.find(client_id);
            // A client with no recorded version gets the newest version's form.
            Json body = downgrade_device_descriptor(
                descriptor, version == state.client_versions.end() ? BUTTPLUG_MESSAGE_VERSION : version->second);
            // Events carry Id 0, while replies echo the Id of the request.
            if (body.is_object()) body["Id"] = 0;
            queue.push(frame_text(Json::array({Json{{"DeviceAdded", std::move(body)}}})));
        }
    });
}

void broadcast_to_game_clients(const std::vector<Json>& messages) {
    std::string text = frame_text(Json(messages));
    with_game_link([&](GameLinkState& state) {
        for (auto& [client_id, queue] : state.game_clients) queue.push(text);
    });
}

// The index is taken under the lock and set on the descriptor before it is stored, so the table
// and the broadcast agree. The broadcast runs after with_game_link returns, since it enters
// with_game_link again.
void add_browser_device(const std::string& backend_key, Json descriptor) {
    with_game_link([&](GameLinkState& state) {
        std::uint32_t index = state.next_device_index++;
        if (descriptor.is_object()) descriptor["DeviceIndex"] = index;
        state.devices.insert_or_assign(index, DeviceEntry{backend_key, descriptor});
    });
    broadcast_device_added(descriptor);
}

void remove_browser_devices(const std::string& backend_key) {
    std::vector<std::uint32_t> indexes = with_game_link([&](GameLinkState& state) {
        std::vector<std::uint32_t> found;
        for (const auto& [index, entry] : state.devices) {
            if (entry.backend_key == backend_key) found.push_back(index);
        }
        return found;
    });
    // The erase result skips indexes that another call removed between the two passes, so no
    // removal is reported twice.
    std::vector<Json> removed = with_game_link([&](GameLinkState& state) {
        std::vector<Json> messages;
        for (auto index : indexes) {
            if (state.devices.erase(index) == 0) continue;
            messages.push_back(Json{{"DeviceRemoved", {{"DeviceIndex", index}, {"Id", 0}}}});
        }
        return messages;
    });
    if (!removed.empty()) broadcast_to_game_clients(removed);
}

// The link awaits this before it reads the next message, so starts, stops and device changes are
// applied in the order the web app sent them. A message with no string "type" gets the empty type
// and is only logged.
Task<void> handle_browser_message(Json message) {
    std::string type = browser_message_type(message);
    if (type == "enable") {
        co_await enable_buttplug(message);
    } else if (type == "disable") {
        co_await disable_buttplug();
    } else if (type == "tcode-enable") {
        std::uint16_t port = browser_message_port(message, TCODE_DEFAULT_PORT);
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
        // A message without a string backend_key or a descriptor still adds a device, with an
        // empty key and the empty object.
        ToyAdded toy = read_toy_added(message);
        add_browser_device(toy.backend_key, std::move(toy.descriptor));
    } else if (type == "toy-removed") {
        auto key = read_toy_removed(message);
        // Without a string backend_key nothing is removed.
        if (key) remove_browser_devices(*key);
    } else {
        log_line("[buttplug] unknown browser msg type: " + type);
    }
}

}  // namespace qv
