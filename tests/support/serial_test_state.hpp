#pragma once
// Serial tests list only fake boards, wait briefly, and leave the process-wide serial state as
// they found it: the port list, the timings, the device table and the port-list cache.

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devices/serial_connections.hpp"
#include "devices/serial_devices.hpp"
#include "devices/serial_enumeration.hpp"
#include "devices/serial_identify.hpp"
#include "http/blocking_lanes.hpp"

namespace qv::test {

using namespace std::chrono_literals;

// Short enough that a silent port costs milliseconds, long enough for a pty round trip under load.
inline SerialTimings quick_serial_timings() {
    return SerialTimings{.probe_timeout = 40ms,
                         .probe_window = 200ms,
                         .identify_timeout = 40ms,
                         .identify_window = 400ms,
                         .deep_budget = 1000ms};
}

// The scan and the connect see exactly these ports.
inline void list_serial_ports(std::vector<SerialPortEntry> entries) {
    set_serial_enumerator_for_tests([entries = std::move(entries)] { return SerialEnumeration(entries); });
}

class SerialTestState {
public:
    explicit SerialTestState(SerialTimings timings = quick_serial_timings()) {
        list_serial_ports({});  // never the machine's own ports
        http::reopen_blocking_lane_for_tests(http::BlockingLane::serial);
        set_serial_timings_for_tests(timings);
        reset_serial_devices_for_tests();
        reset_port_list_cache_for_tests();
    }
    ~SerialTestState() {
        reset_serial_devices_for_tests();
        reset_port_list_cache_for_tests();
        reset_serial_timings_for_tests();
        reset_serial_enumerator_for_tests();
        http::reopen_blocking_lane_for_tests(http::BlockingLane::serial);  // a test may have stopped the serial work
    }
    SerialTestState(const SerialTestState&) = delete;
    SerialTestState& operator=(const SerialTestState&) = delete;
};

// Puts a list in the port-list cache, to see whether an operation empties it.
inline void fill_port_list_cache() {
    auto& cache = PORT_LIST_CACHE();
    std::lock_guard lock(cache.mutex);
    cache.list.emplace(std::vector<PortInfo>{{"cached", "cached", "", {}, false, false, true}},
                       std::chrono::steady_clock::now());
}

inline bool port_list_cached() {
    auto& cache = PORT_LIST_CACHE();
    std::lock_guard lock(cache.mutex);
    return cache.list.has_value();
}

// How often the identify command reached a board.
inline std::size_t identify_count(std::string_view received) {
    std::size_t count = 0;
    for (auto at = received.find("D0\n"); at != std::string_view::npos; at = received.find("D0\n", at + 3)) ++count;
    return count;
}

}  // namespace qv::test

namespace qv {
// Readable failures for lists of entries.
inline void PrintTo(const PortInfo& entry, std::ostream* out) {
    *out << "{port " << entry.port << ", name \"" << entry.name << "\", info \"" << entry.info << "\", axes";
    for (const auto& axis : entry.axes) *out << ' ' << axis;
    *out << (entry.needs_firmware ? ", needs_firmware" : "") << (entry.blocked ? ", blocked" : "")
         << (entry.unidentified ? ", unidentified" : "") << '}';
}
}  // namespace qv
