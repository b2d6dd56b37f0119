/*
 * Keeps the process-wide table of held boards and the two probe locks as function-local statics,
 * built on first use. Lookups copy a board's shared pointer out under the table's mutex and return
 * at once. Insertion and removal swap the entry out under that mutex and retire the displaced
 * board only after releasing it, so the table lock is never held while waiting on a board's `io`.
 * Retiring sets the board's flag and closes its port, and anyone still holding the pointer can see
 * the flag.
 */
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

AsyncMutex& SERIAL_PROBE_TURN() {
    static AsyncMutex turn;
    return turn;
}

std::shared_ptr<HeldBoard> held_board(const std::string& port) {
    auto& table = SERIAL_DEVICES();
    std::lock_guard lock(table.mutex);
    auto found = table.devices.find(port);
    // The copied shared pointer keeps the board alive for the caller even if another thread
    // removes it from the table meanwhile.
    return found == table.devices.end() ? nullptr : found->second;
}

bool serial_device_held(const std::string& port) { return held_board(port) != nullptr; }

std::optional<std::string> held_device_info(const std::string& port) {
    auto board = held_board(port);
    if (!board) return std::nullopt;
    return board->device.info;
}

void retire_board_in_use(HeldBoard& board) {
    board.retired = true;
    board.device.port_handle.close();
}

void retire_board(HeldBoard& board) {
    // Taking `io` makes the close wait for a write already under way on this board, so the port is
    // never closed under it.
    std::lock_guard lock(board.io);
    retire_board_in_use(board);
}

// Ports are released before these return, so a connect that follows a removal never finds the old
// descriptor still holding the port's lock.
void insert_serial_device(SerialDevice device) {
    auto board = std::make_shared<HeldBoard>(std::move(device));
    std::shared_ptr<HeldBoard> replaced;
    {
        auto& table = SERIAL_DEVICES();
        std::lock_guard lock(table.mutex);
        // For a port not yet held, operator[] makes an empty slot, so `replaced` comes back null
        // and nothing is retired.
        auto& slot = table.devices[board->device.port];
        replaced = std::exchange(slot, std::move(board));
    }
    if (replaced) retire_board(*replaced);
}

bool remove_held_board(const std::string& port, const std::shared_ptr<HeldBoard>& board) {
    std::shared_ptr<HeldBoard> removed;
    {
        auto& table = SERIAL_DEVICES();
        std::lock_guard lock(table.mutex);
        auto found = table.devices.find(port);
        // With a null `board` any entry under the port goes; with one given, an entry that a later
        // connect has replaced is left alone and false is returned.
        if (found == table.devices.end() || (board && found->second != board)) return false;
        removed = std::move(found->second);
        table.devices.erase(found);
    }
    retire_board(*removed);
    return true;
}

bool remove_serial_device(const std::string& port) { return remove_held_board(port, nullptr); }

void reset_serial_devices_for_tests() {
    std::unordered_map<std::string, std::shared_ptr<HeldBoard>> boards;
    std::vector<std::shared_ptr<HeldBoard>> parked;
    {
        auto& table = SERIAL_DEVICES();
        std::lock_guard lock(table.mutex);
        boards.swap(table.devices);
        // The parked boards are swapped out and dropped when this returns; retire_board is not
        // called on them here.
        parked.swap(table.parked);
    }
    // Retired after the table lock is released, as in removal.
    for (auto& [port, board] : boards) retire_board(*board);
}

}  // namespace qv
