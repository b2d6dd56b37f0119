#pragma once
// The last command a board gets when the helper lets it go (a disconnect, the exit): L0 to the
// middle, V0 off. It must be the board's next motion, so what a real serial line still holds for
// the board is thrown away first; since that queue may end inside a command, the park then starts
// on a fresh line. It goes after the rest of a cut command (the port keeps that), so it arrives as
// lines of its own.
//
// A template over the port, so that the queue of a real serial line, which a pseudo-terminal does
// not have, can be shown with a port of the test's own.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

struct ParkOutcome {
    std::size_t taken = 0;  // bytes of the command on the line when the port's wait ended
    std::size_t size = 0;
    bool whole() const { return taken == size; }
};

// `Port` has queued_bytes(), discard_queued() and send_last(bytes) as SerialPort has them.
template <class Port>
ParkOutcome park_port(Port& port, std::string_view command) {
    std::string out;
    if (port.queued_bytes() > 0) {
        port.discard_queued();
        out = "\n";
    }
    const std::size_t lead = out.size();
    out += command;
    const std::size_t handed = port.send_last(out).taken;
    // What is still queued when the wait ends goes when the port is released.
    const std::size_t on_line = handed - std::min(handed, port.queued_bytes());
    return {on_line > lead ? on_line - lead : 0, command.size()};
}

// The disconnect's log line, which says when the board did not take the whole park.
std::string disconnected_line(std::string_view port, const ParkOutcome& park);

}  // namespace qv
