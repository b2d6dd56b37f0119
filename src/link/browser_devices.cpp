/*
 * Keeps the device table of devices the web app announced and tells game clients about changes.
 * Additions get the next index and are sent to each client in the form of that client's message
 * version. Removals are gathered first and then erased, and all of them go out in one array frame.
 * Shared state is touched only inside with_game_link.
 */
#include "link/browser_devices.hpp"

#include "json/writer.hpp"
#include "link/buttplug_server.hpp"
#include "link/descriptors.hpp"
#include "link/game_link_state.hpp"

namespace qv {

using Json = nlohmann::json;

namespace {

// Falls back to "[]" when compact gives no text, so every queued frame is a JSON array.
std::string frame_text(const Json& messages) {
    std::string text = json::compact(messages);
    return text.empty() ? std::string("[]") : text;
}

}  // namespace

void broadcast_device_added(const Json& descriptor) {
    with_game_link([&](GameLinkState& state) {
        for (auto& [client_id, queue] : state.game_clients) {
            auto version = state.client_versions.find(client_id);
            // A client with no recorded version, meaning no handshake yet, gets the newest
            // version's form.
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

void add_browser_device(const std::string& backend_key, Json descriptor) {
    with_game_link([&](GameLinkState& state) {
        // The index is taken and incremented under the same call, so two additions never share an
        // index.
        std::uint32_t index = state.next_device_index++;
        // The descriptor gets its index before it is stored, so the table and the broadcast copy
        // agree. A non-object descriptor is stored unchanged.
        if (descriptor.is_object()) descriptor["DeviceIndex"] = index;
        state.devices.insert_or_assign(index, DeviceEntry{backend_key, descriptor});
    });
    // Called after with_game_link returns, because broadcast_device_added enters it again.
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
    // Another pass may have erased an index between the two calls. erase then returns 0 and no
    // DeviceRemoved is sent for it. Example: devices 0 and 2 with the key give one frame of two
    // DeviceRemoved messages.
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

}  // namespace qv
