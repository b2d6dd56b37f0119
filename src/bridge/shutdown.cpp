#include "bridge/shutdown.hpp"

#include "devices/handy_emulator.hpp"
#include "devices/serial_connections.hpp"
#include "devices/tcode_server.hpp"
#include "link/buttplug_server.hpp"
#include "link/game_link_state.hpp"
#include "lovense/active_ws.hpp"

namespace qv {

void stop_device_work() { stop_serial_work(); }

// The Lovense poll queue, the pattern player's record, the governor and the log ring hold values
// only: nothing of theirs needs the runtime.
void release_runtime_objects() {
    release_buttplug_server();
    release_tcode_server();
    release_serial_devices();
    release_handy_emu();
    release_game_link();
    release_active_ws();
}

}  // namespace qv
