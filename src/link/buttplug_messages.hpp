#pragma once
// The meaning of each Buttplug message a game client sends.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace qv {

// Handles one element of a client's frame; replies go through send_to_game_client.
void handle_buttplug_message(std::uint64_t client_id, nlohmann::json message);

// Name and body of a well-formed message: an object with exactly one key.
std::optional<std::pair<std::string, nlohmann::json>> parse_buttplug_message(const nlohmann::json& message);

// The reply to a handshake names the version the client asked for, never a higher one.
nlohmann::json buttplug_server_info(std::uint64_t id, std::uint64_t version);

// Forgets which messages a departed client has used: ids are never reused, so nothing reads them again.
void forget_seen_messages(std::uint64_t client_id);

void reset_seen_messages_for_tests();
// Tests only: how many (client, message name) pairs are remembered for the client.
std::size_t seen_messages_for_tests(std::uint64_t client_id);

}  // namespace qv
