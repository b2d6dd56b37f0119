#pragma once
// The serial boards the helper holds open between requests, keyed by their port name, and the lock
// that keeps scans, connects and disconnects from probing at the same time.
//
// Each held board has locks of its own, so that one board's slow or stalled writes hold no other
// board and no lookup: `turn` orders the commands waiting for the board without holding a thread,
// `io` guards its port while one of them (or a disconnect, or the exit) uses it.
//
// Lock order: SERIAL_PROBE_LOCK before SERIAL_DEVICES. SERIAL_DEVICES is never held together with
// a board's `io`, nor with the port-list cache.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "devices/serial_port.hpp"
#include "http/async_mutex.hpp"

namespace qv {

struct SerialDevice {
    std::string port;  // the device id, also the key
    std::string info;  // the board's info line; may be empty
    SerialPort port_handle;  // removing the record releases the port
    std::uint32_t write_failures = 0;  // consecutive failed writes
};

struct HeldBoard {
    explicit HeldBoard(SerialDevice record) : device(std::move(record)) {}
    AsyncMutex turn;
    std::mutex io;        // device.port_handle and device.write_failures
    SerialDevice device;  // port and info never change
    // Dropped, disconnected, replaced or parked: the port is released and no command goes out any more.
    std::atomic<bool> retired{false};
};

struct SerialDeviceTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<HeldBoard>> devices;  // exact, case-sensitive keys
    // Boards parked at exit, kept until the runtime's objects are released (commands may still
    // wait for their turn).
    std::vector<std::shared_ptr<HeldBoard>> parked;
};

SerialDeviceTable& SERIAL_DEVICES();
std::mutex& SERIAL_PROBE_LOCK();
// The routes wait here, without holding a thread, before their probing work takes SERIAL_PROBE_LOCK.
AsyncMutex& SERIAL_PROBE_TURN();

// Short sections under the table's lock.
std::shared_ptr<HeldBoard> held_board(const std::string& port);
bool serial_device_held(const std::string& port);
std::optional<std::string> held_device_info(const std::string& port);
// A record already under the key is replaced, and its port released.
void insert_serial_device(SerialDevice device);
// Releases the port without writing to the board; false when the id was not held.
bool remove_serial_device(const std::string& port);
// The same, only while `board` is still the one held under the key.
bool remove_held_board(const std::string& port, const std::shared_ptr<HeldBoard>& board);
// Marks the board retired and releases its port, once the use of it in progress (if any) is over.
void retire_board(HeldBoard& board);
// The same, for a caller that holds the board's `io` already.
void retire_board_in_use(HeldBoard& board);

// Empties the table (releasing every port), for tests.
void reset_serial_devices_for_tests();

}  // namespace qv
