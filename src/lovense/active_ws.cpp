/*
 * Keeps one process-wide slot, guarded by its own mutex, for the session that receives live
 * levels. register_active_ws replaces the slot and tags it with the next number from a counter
 * that only grows. clear_active_ws empties the slot only while that number still matches, and
 * offer_to_active_ws pushes text under the same lock.
 */
#include "lovense/active_ws.hpp"

namespace qv {

ActiveWs& ACTIVE_WS() {
    static ActiveWs slot;
    return slot;
}

std::uint64_t register_active_ws(std::shared_ptr<const QueueSender> sender) {
    ActiveWs& active = ACTIVE_WS();
    std::lock_guard lock(active.mutex);
    active.slot = ActiveWsSlot{std::move(sender), ++active.registrations};
    return active.slot.registration;
}

void clear_active_ws(std::uint64_t registration) {
    ActiveWs& active = ACTIVE_WS();
    std::lock_guard lock(active.mutex);
    if (active.slot.registration == registration) active.slot = ActiveWsSlot{};
}

bool offer_to_active_ws(std::string text) {
    ActiveWs& active = ACTIVE_WS();
    std::lock_guard lock(active.mutex);
    return active.slot.sender && active.slot.sender->push(std::move(text));
}

void release_active_ws() {
    // Declared before the lock, so the old sender is destroyed after the lock has been released.
    ActiveWsSlot dropped;
    ActiveWs& active = ACTIVE_WS();
    std::lock_guard lock(active.mutex);
    std::swap(dropped, active.slot);
}

void reset_active_ws_for_tests() { release_active_ws(); }

}  // namespace qv
