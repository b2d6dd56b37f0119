#pragma once
// The record that the web app's /game-link link and the Buttplug server share.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/outgoing_queue.hpp"
#include "http/task_handle.hpp"

namespace qv {

struct DeviceEntry {
    std::string backend_key;    // the web app's own key, used to find the device again on removal
    nlohmann::json descriptor;  // the web app's description, in the newest message version's shape
};

struct GameLinkState {
    std::unordered_map<std::uint64_t, QueueSender> game_clients;
    std::unordered_map<std::uint64_t, std::uint64_t> client_versions;
    std::unordered_map<std::uint32_t, DeviceEntry> devices;
    std::optional<TaskHandle> accept_task;  // the running accept loop of the Buttplug server
    std::uint64_t next_client_id = 0;
    std::optional<QueueSender> browser;  // queue of the current /game-link link
    std::uint64_t bridge_generation = 0;
    std::uint32_t next_device_index = 0;
    std::uint16_t port = 0;
    bool listening = false;
};

// Held only for short steps that never wait; not re-entrant, so helpers that lock it are called
// without it.
struct GameLink {
    std::mutex mutex;
    GameLinkState state;
};

GameLink& GAME_LINK();

// Runs `step` with the record locked.
template <class Step>
auto with_game_link(Step&& step) {
    GameLink& link = GAME_LINK();
    std::lock_guard lock(link.mutex);
    return step(link.state);
}

// Back to the state at program start; the queues and the task handle the record held are released
// outside the lock. At exit it runs after the runtime has stopped and before it is destroyed.
void release_game_link();

// Tests only: back to the state at program start. Call it before the runtime that served the
// links goes away.
void reset_game_link_for_tests();

}  // namespace qv
