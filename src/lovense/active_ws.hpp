#pragma once
// ACTIVE_WS: the Quest-bridge session that receives live Lovense levels.
//
// Each registration gets a number, so that a session that ends clears the slot only while it still
// holds its own registration, never a newer session's.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/outgoing_queue.hpp"

namespace qv {

struct ActiveWsSlot {
    std::shared_ptr<const QueueSender> sender;  // empty when no session is registered
    std::uint64_t registration = 0;
};

struct ActiveWs {
    std::mutex mutex;
    ActiveWsSlot slot;
    std::uint64_t registrations = 0;
};

ActiveWs& ACTIVE_WS();

// Puts `sender` into the slot (an older session's registration is dropped); returns its number.
std::uint64_t register_active_ws(std::shared_ptr<const QueueSender> sender);

// Empties the slot if it still holds `registration`.
void clear_active_ws(std::uint64_t registration);

// Offers one text message to the registered session; false when none is registered or it no
// longer accepts messages.
bool offer_to_active_ws(std::string text);

// Empties the slot; the session's queue sender is released outside the lock. At exit it runs
// after the runtime has stopped and before it is destroyed.
void release_active_ws();

void reset_active_ws_for_tests();

}  // namespace qv
