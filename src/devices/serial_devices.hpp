#pragma once
// The serial boards the helper holds open between requests, keyed by their port name, and the lock
// that keeps scans, connects and disconnects from probing at the same time.
//
// Lock order: SERIAL_PROBE_LOCK before SERIAL_DEVICES. SERIAL_DEVICES is never held together with
// the port-list cache, and never while anything but one write to a held board waits.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "devices/serial_port.hpp"

namespace qv {

struct SerialDevice {
    std::string port;  // the device id, also the key
    std::string info;  // the board's info line; may be empty
    SerialPort port_handle;  // removing the record releases the port
    std::uint32_t write_failures = 0;  // consecutive failed writes
};

struct SerialDeviceTable {
    std::mutex mutex;
    std::unordered_map<std::string, SerialDevice> devices;  // exact, case-sensitive keys
};

SerialDeviceTable& SERIAL_DEVICES();
std::mutex& SERIAL_PROBE_LOCK();

// Short sections under the table's lock.
bool serial_device_held(const std::string& port);
std::optional<std::string> held_device_info(const std::string& port);
// A record already under the key is replaced, and its port released.
void insert_serial_device(SerialDevice device);
// Releases the port without writing to the board; false when the id was not held.
bool remove_serial_device(const std::string& port);

// Empties the table (releasing every port), for tests.
void reset_serial_devices_for_tests();

}  // namespace qv
