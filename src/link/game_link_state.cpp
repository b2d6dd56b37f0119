#include "link/game_link_state.hpp"

namespace qv {

GameLink& GAME_LINK() {
    static GameLink link;
    return link;
}

void release_game_link() {
    GameLinkState old;
    with_game_link([&](GameLinkState& state) { std::swap(old, state); });
    // `old` and the queues it holds are released here, outside the lock.
}

void reset_game_link_for_tests() { release_game_link(); }

}  // namespace qv
