#include "link/buttplug_server.hpp"

#include "link/browser_link.hpp"
#include "link/browser_messages.hpp"
#include "link/game_link_state.hpp"

namespace qv {

Task<void> stop_buttplug_server() {
    std::unordered_map<std::uint64_t, QueueSender> detached;
    bool was_listening = with_game_link([&](GameLinkState& state) {
        bool listening = state.listening;
        state.listening = false;
        detached.swap(state.game_clients);
        return listening;
    });
    if (was_listening) send_to_browser(stop_all_devices_cmd());
    co_return;
}

}  // namespace qv
