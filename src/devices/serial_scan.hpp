#pragma once
// Which serial ports carry a T-Code board. Every port the helper does not hold is sent the identify
// command and read for a short window (the fast probe); when that finds no usable board, ports are
// asked again for longer, for boards that reset when their port is opened (the deep probe).
// Blocking: run it on the pool for blocking work.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devices/serial_enumeration.hpp"

namespace qv {

struct PortInfo {
    std::string port;
    std::string name;
    std::string info;
    std::vector<std::string> axes;
    bool needs_firmware = false;
    bool blocked = false;
    bool unidentified = false;

    bool usable() const { return !needs_firmware && !blocked && !unidentified; }
    bool operator==(const PortInfo&) const = default;
};

// Never fails: an enumeration failure gives an empty list (and a log line).
std::vector<PortInfo> scan_serial_ports();

// The names of the entries that are not held, in order.
std::vector<std::string> skip_opened_ports(const std::vector<SerialPortEntry>& entries);

// The entry as a JSON object (keys come out sorted).
nlohmann::json port_info_json(const PortInfo& entry);

}  // namespace qv
