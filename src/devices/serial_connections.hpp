#pragma once
// Serial boards the web app connects: the connect that opens, identifies and keeps a board, the
// writes of its T-Code lines, the disconnect, and the port list the list route last scanned.
// connect, write and disconnect block; they run on the serial lane of the pool for blocking work.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/governor.hpp"
#include "devices/serial_devices.hpp"
#include "devices/serial_scan.hpp"
#include "http/message.hpp"
#include "http/task.hpp"

namespace qv {

inline constexpr std::string_view kConnectSettleCommands[] = {"L0500I400\n", "V000\n"};
inline constexpr std::string_view kDisconnectCommand = "L0500\nV000\n";
inline constexpr std::uint32_t kWriteFailuresBeforeDrop = 3;
inline constexpr std::size_t kCommandLimit = 4096;  // bytes of one command, its line feed included

struct PortListCache {
    std::mutex mutex;
    std::optional<std::pair<std::vector<PortInfo>, std::chrono::steady_clock::time_point>> list;
    // Scans are numbered as they start; list_scan is the number of the one whose list is stored, so
    // that requests which waited together for the probe turn can share one scan.
    std::uint64_t scans_started = 0;
    std::uint64_t list_scan = 0;
    MonotonicClock clock;  // steady_clock::now unless a test replaced it
};

PortListCache& PORT_LIST_CACHE();
void clear_port_list_cache();
std::chrono::steady_clock::time_point port_list_clock_now();
void reset_port_list_cache_for_tests(MonotonicClock clock = {});

struct ConnectedDevice {
    std::string device_id;
    std::string info;
};
// The device, or the reason it could not be connected.
std::variant<ConnectedDevice, std::string> connect_serial_device(const std::string& port_name);
// The held board under the name while its port is alive; does not block. A record whose board has
// gone is dropped.
std::optional<ConnectedDevice> held_connected_device(const std::string& port_name);

struct WriteFailure {
    std::string error;
    bool drop_port = false;
};
std::optional<WriteFailure> write_serial_device(const std::string& device_id, std::string_view command);
std::optional<WriteFailure> write_held_board(HeldBoard& board, std::string_view command);

void disconnect_serial_device(const std::string& device_id);

// One command of /tcode/write: 200 {"ok":true}, 400 for a command over the limit, or
// 502 {"error":...,"ok":false}.
Task<http::Response> tcode_write_command(std::string device_id, std::string command);

// At exit, before the runtime stops: closes the serial lane (nothing queued there starts, no port
// is opened any more), waits for the probing in progress to end, and parks every held board as a
// disconnect does, all at once, each write bounded by the exit park time-out; the ports are released.
void stop_serial_work();
// Once the runtime's workers have stopped: the commands and probes still waiting for their turn are
// dropped while their runtime exists.
void release_serial_devices();

}  // namespace qv
