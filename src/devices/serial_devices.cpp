#include "devices/serial_devices.hpp"

#include <utility>

namespace qv {

SerialDeviceTable& SERIAL_DEVICES() {
    static SerialDeviceTable table;
    return table;
}

std::mutex& SERIAL_PROBE_LOCK() {
    static std::mutex lock;
    return lock;
}

bool serial_device_held(const std::string& port) {
    auto& table = SERIAL_DEVICES();
    std::lock_guard lock(table.mutex);
    return table.devices.contains(port);
}

std::optional<std::string> held_device_info(const std::string& port) {
    auto& table = SERIAL_DEVICES();
    std::lock_guard lock(table.mutex);
    auto found = table.devices.find(port);
    if (found == table.devices.end()) return std::nullopt;
    return found->second.info;
}

// Ports are released under the lock, so a connect that follows a removal never finds the old
// descriptor still holding the port's lock.
void insert_serial_device(SerialDevice device) {
    auto& table = SERIAL_DEVICES();
    std::lock_guard lock(table.mutex);
    std::string key = device.port;
    table.devices.insert_or_assign(std::move(key), std::move(device));
}

bool remove_serial_device(const std::string& port) {
    auto& table = SERIAL_DEVICES();
    std::lock_guard lock(table.mutex);
    return table.devices.erase(port) > 0;
}

void reset_serial_devices_for_tests() {
    auto& table = SERIAL_DEVICES();
    std::lock_guard lock(table.mutex);
    table.devices.clear();
}

}  // namespace qv
