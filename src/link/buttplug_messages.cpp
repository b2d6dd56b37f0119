/*
 * Answers the messages of game clients. Each message must be an object with a single key; that key
 * is the message name and its value is the body. Handshake, device list, scanning and ping are
 * answered here. Device commands are passed on to the web app and acknowledged at once, and raw
 * and unknown commands get an error. The version each client agreed to is kept in the shared
 * state, and a separate locked set records which names each client has used, for logging the first
 * use of each.
 */
#include "link/buttplug_messages.hpp"

#include <array>
#include <mutex>
#include <set>
#include <string_view>

#include "core/constants.hpp"
#include "core/logger.hpp"
#include "json/writer.hpp"
#include "link/browser_link.hpp"
#include "link/browser_messages.hpp"
#include "link/buttplug_server.hpp"
#include "link/descriptors.hpp"
#include "link/game_link_state.hpp"

namespace qv {

using Json = nlohmann::json;

namespace {

// These are passed to the web app unchanged and answered with Ok at once, without waiting for the
// web app.
constexpr std::array<std::string_view, 9> kRelayedCommands = {
    "ScalarCmd",     "LinearCmd",      "RotateCmd",
    "KiirooCmd",     "VibrateCmd",     "StopDeviceCmd",
    "StopAllDevices", "SingleMotorVibrateCmd", "FleshlightLaunchFW12Cmd"};
constexpr std::array<std::string_view, 4> kRawCommands = {"RawReadCmd", "RawWriteCmd", "RawSubscribeCmd",
                                                          "RawUnsubscribeCmd"};

// Sent as the error text to clients that name only a ProtocolVersionMajor.
constexpr const char* kUnservedProtocol =
    "Quorvalink serves Buttplug message versions 0 to 3 (RequestServerInfo with MessageVersion); "
    "protocol version 4 and later are not supported";

// The pairs (client, message name) whose first use has been logged. Only the first-use log reads it.
struct SeenMessages {
    std::mutex mutex;
    // Ordered by client id and then by name, so one client's pairs are next to each other.
    std::set<std::pair<std::uint64_t, std::string>> seen;
};

// A function-local static, created on first use and shared by every caller.
SeenMessages& SEEN_MESSAGES() {
    static SeenMessages seen;
    return seen;
}

template <std::size_t N>
bool is_one_of(const std::string& name, const std::array<std::string_view, N>& names) {
    for (auto n : names) {
        if (n == name) return true;
    }
    return false;
}

// Missing, negative, fractional and non-number values all give the fallback, so "Id": -3 reads as
// 0.
std::uint64_t unsigned_field(const Json& body, const char* key, std::uint64_t fallback) {
    if (!body.is_object()) return fallback;
    auto found = body.find(key);
    if (found == body.end() || !found->is_number_unsigned()) return fallback;
    return found->get<std::uint64_t>();
}

bool is_registered(std::uint64_t client_id) {
    return with_game_link([&](GameLinkState& state) { return state.game_clients.contains(client_id); });
}

// emplace reports true only for a new pair, so each name is logged once per client. The set has
// its own mutex, separate from the state lock.
void log_first_use(std::uint64_t client_id, const std::string& name) {
    SeenMessages& seen = SEEN_MESSAGES();
    std::lock_guard lock(seen.mutex);
    if (seen.seen.emplace(client_id, name).second) {
        log_line("[buttplug] game " + std::to_string(client_id) + " first " + bounded_outside_text(name));
    }
}

Json ok_reply(std::uint64_t id) { return Json{{"Ok", {{"Id", id}}}}; }

Json error_reply(std::uint64_t id, const std::string& message) {
    return Json{{"Error", {{"ErrorCode", 1}, {"ErrorMessage", message}, {"Id", id}}}};
}

// Example: "2.10.3" with index 1 drops "2." and cuts "10.3" at the dot, giving 10. A missing part,
// an empty part or any non-digit gives 0, so "1-beta" gives 0.
std::uint64_t version_part(std::string_view text, std::size_t index) {
    for (std::size_t i = 0; i < index; ++i) {
        auto dot = text.find('.');
        if (dot == std::string_view::npos) return 0;
        text.remove_prefix(dot + 1);
    }
    text = text.substr(0, text.find('.'));
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

Json handshake(std::uint64_t client_id, std::uint64_t id, const Json& body) {
    std::string client_name = "unknown";
    if (body.is_object()) {
        if (auto name = body.find("ClientName"); name != body.end() && name->is_string()) {
            client_name = name->get<std::string>();
        }
    }
    // Clients of protocol 4 and later name their version this way; they cannot read a version-3 reply.
    if (body.is_object() && body.contains("ProtocolVersionMajor") && !body.contains("MessageVersion")) {
        log_line("[buttplug] handshake with " + bounded_outside_text(client_name) +
                 " refused: only message versions 0 to 3 are served");
        return error_reply(id, kUnservedProtocol);
    }
    // Example: MessageVersion 7 is lowered to BUTTPLUG_MESSAGE_VERSION. A missing MessageVersion
    // gives 0. The stored value decides the form of later device lists and DeviceAdded events for
    // this client.
    std::uint64_t version = std::min(unsigned_field(body, "MessageVersion", 0), BUTTPLUG_MESSAGE_VERSION);
    with_game_link([&](GameLinkState& state) { state.client_versions[client_id] = version; });
    log_line("[buttplug] handshake with " + bounded_outside_text(client_name) + " (msgver requested: " + std::to_string(version) + ")");
    return Json{{"ServerInfo", buttplug_server_info(id, version)}};
}

Json device_list(std::uint64_t client_id, std::uint64_t id) {
    std::vector<Json> devices = with_game_link([&](GameLinkState& state) {
        auto version = state.client_versions.find(client_id);
        return collect_device_list(state.devices,
                                   version == state.client_versions.end() ? BUTTPLUG_MESSAGE_VERSION : version->second);
    });
    return Json{{"DeviceList", {{"Devices", devices}, {"Id", id}}}};
}

void start_scanning(std::uint64_t client_id, std::uint64_t id) {
    // Ok and ScanningFinished go out in one frame, in that order. No scan takes place: the devices
    // are those the web app announced. If the client is gone, the frame is dropped.
    std::string text = json::compact(Json::array({ok_reply(id), Json{{"ScanningFinished", {{"Id", 0}}}}}));
    with_game_link([&](GameLinkState& state) {
        if (auto found = state.game_clients.find(client_id); found != state.game_clients.end()) {
            found->second.push(std::move(text));
        }
    });
}

}  // namespace

// Exactly one member is required, so {} and objects with two keys give nothing. The body is copied
// out of the message.
std::optional<std::pair<std::string, Json>> parse_buttplug_message(const Json& message) {
    if (!message.is_object() || message.size() != 1) return std::nullopt;
    auto only = message.begin();
    return std::make_pair(only.key(), only.value());
}

Json buttplug_server_info(std::uint64_t id, std::uint64_t version) {
    Json info{{"Id", id},
              {"MaxPingTime", 0},
              {"MessageVersion", std::min(version, BUTTPLUG_MESSAGE_VERSION)},
              {"ServerName", "Quorvalink"}};
    // Clients below version 2 also get version numbers taken from APP_VERSION.
    if (version < 2) {
        info["MajorVersion"] = version_part(APP_VERSION, 0);
        info["MinorVersion"] = version_part(APP_VERSION, 1);
        info["BuildVersion"] = version_part(APP_VERSION, 2);
    }
    return info;
}

void handle_buttplug_message(std::uint64_t client_id, Json message) {
    auto parsed = parse_buttplug_message(message);
    // A malformed message has no Id to answer, so it is only logged.
    if (!parsed) {
        log_line("[buttplug] malformed message: " + bounded_outside_text(json::compact(message)));
        return;
    }
    // These are references into parsed. The Id is read before the relayed branch moves body away.
    auto& [name, body] = *parsed;
    std::uint64_t id = unsigned_field(body, "Id", 0);
    // Only registered clients are recorded, so the set holds names only for clients that are
    // registered at that moment.
    if (is_registered(client_id)) log_first_use(client_id, name);

    if (name == "Ping" || name == "StopScanning") {
        send_to_game_client(client_id, ok_reply(id));
    } else if (name == "StartScanning") {
        start_scanning(client_id, id);
    } else if (name == "RequestServerInfo") {
        send_to_game_client(client_id, handshake(client_id, id, body));
    } else if (name == "RequestDeviceList") {
        send_to_game_client(client_id, device_list(client_id, id));
    } else if (is_one_of(name, kRelayedCommands)) {
        send_to_browser(buttplug_cmd(name, std::move(body)));
        send_to_game_client(client_id, ok_reply(id));
    } else if (is_one_of(name, kRawCommands)) {
        send_to_game_client(client_id, error_reply(id, "Raw GATT passthrough is not supported by Quorvalink."));
    } else {
        log_line("[buttplug] unsupported message: " + bounded_outside_text(name));
        send_to_game_client(client_id, error_reply(id, "Message type " + name + " not supported by Quorvalink"));
    }
}

namespace {
// The client's pairs, in the order of the set: (id, "") comes before every name of that id.
auto seen_range(std::set<std::pair<std::uint64_t, std::string>>& seen, std::uint64_t client_id) {
    // The empty name is the smallest string, so lower_bound finds the client's first pair. The
    // loop then walks forward while the id still matches.
    auto first = seen.lower_bound({client_id, std::string()});
    auto last = first;
    while (last != seen.end() && last->first == client_id) ++last;
    return std::make_pair(first, last);
}
}  // namespace

// Removes all the names seen for that client, so a later use of the same id is logged again.
void forget_seen_messages(std::uint64_t client_id) {
    SeenMessages& seen = SEEN_MESSAGES();
    std::lock_guard lock(seen.mutex);
    auto [first, last] = seen_range(seen.seen, client_id);
    seen.seen.erase(first, last);
}

std::size_t seen_messages_for_tests(std::uint64_t client_id) {
    SeenMessages& seen = SEEN_MESSAGES();
    std::lock_guard lock(seen.mutex);
    auto [first, last] = seen_range(seen.seen, client_id);
    return static_cast<std::size_t>(std::distance(first, last));
}

void reset_seen_messages_for_tests() {
    SeenMessages& seen = SEEN_MESSAGES();
    std::lock_guard lock(seen.mutex);
    seen.seen.clear();
}

}  // namespace qv
