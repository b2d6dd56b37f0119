/*
 * Builds the disconnect's log line: the plain line when the whole park command reached the line,
 * otherwise a note of the bytes taken, such as "took only 5 of the 11 bytes".
 */
#include "devices/serial_park.hpp"

#include "core/logger.hpp"

namespace qv {

std::string disconnected_line(std::string_view port, const ParkOutcome& park) {
    std::string line = "[tcode-out] disconnected " + bounded_outside_text(port);
    if (park.whole()) return line;
    if (park.taken == 0) return line + " (the board took none of the park command)";
    return line + " (the board took only " + std::to_string(park.taken) + " of the " + std::to_string(park.size) +
           " bytes of the park command)";
}

}  // namespace qv
