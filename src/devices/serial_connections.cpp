#include "devices/serial_connections.hpp"

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/logger.hpp"
#include "devices/serial_devices.hpp"
#include "devices/serial_identify.hpp"
#include "devices/serial_park.hpp"
#include "devices/serial_port.hpp"
#include "http/blocking_work.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRefusedReplyShown = 80;  // characters of a non-T-Code reply in the error

// The first `count` characters of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t shown = 0; shown < count && end < text.size(); ++shown) {
        end += utf8::decode_at(text, end).length;
    }
    return std::string(text.substr(0, end));
}

// The identify exchange with the longer read time-out; a kept port goes back to the shorter one.
std::string identify(SerialPort& port, const SerialTimings& timings) {
    port.set_timeout(timings.identify_timeout);
    std::string gathered = repeat_identify(port, timings.identify_window);
    port.set_timeout(timings.probe_timeout);
    return gathered;
}

std::string not_tcode_error(std::string_view reply) {
    const std::string text = utf8::lossy(reply);
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return "opened the port but the board sent nothing back to the T-Code identify";
    return "opened the port but the reply was not T-Code: " + first_characters(trimmed, kRefusedReplyShown);
}

http::Response write_failed_reply(const std::string& error) {
    nlohmann::json body{{"error", error}, {"ok", false}};
    return http::json_response(502, json::compact(body));
}

}  // namespace

PortListCache& PORT_LIST_CACHE() {
    static PortListCache cache;
    return cache;
}

void clear_port_list_cache() {
    auto& cache = PORT_LIST_CACHE();
    std::lock_guard lock(cache.mutex);
    cache.list.reset();
}

Clock::time_point port_list_clock_now() {
    auto& cache = PORT_LIST_CACHE();
    MonotonicClock clock;
    {
        std::lock_guard lock(cache.mutex);
        clock = cache.clock;
    }
    return clock ? clock() : Clock::now();
}

void reset_port_list_cache_for_tests(MonotonicClock clock) {
    auto& cache = PORT_LIST_CACHE();
    std::lock_guard lock(cache.mutex);
    cache.list.reset();
    cache.scans_started = 0;
    cache.list_scan = 0;
    cache.clock = std::move(clock);
}

std::optional<ConnectedDevice> held_connected_device(const std::string& port_name) {
    auto board = held_board(port_name);
    if (!board) return std::nullopt;
    bool gone = board->retired;
    if (!gone) {
        // A board busy with a write is alive; the check must not wait for the write.
        std::unique_lock io(board->io, std::try_to_lock);
        gone = io.owns_lock() && board->device.port_handle.hung_up();
    }
    if (!gone) return ConnectedDevice{port_name, board->device.info};
    // Unplugged, or dropped a moment ago: the board can be connected again under its name.
    remove_held_board(port_name, board);
    clear_port_list_cache();  // the list may show the dropped board as held
    return std::nullopt;
}

std::variant<ConnectedDevice, std::string> connect_serial_device(const std::string& port_name) {
    if (auto held = held_connected_device(port_name)) return *held;
    std::lock_guard probing(SERIAL_PROBE_LOCK());
    if (auto held = held_connected_device(port_name)) return *held;

    const SerialTimings timings = serial_timings();
    auto opened = SerialPort::open(port_name, timings.probe_timeout);
    if (auto* error = std::get_if<std::string>(&opened)) return "open failed: " + *error;
    auto& port = std::get<SerialPort>(opened);

    std::string reply = identify(port, timings);
    if (!is_tcode_reply(reply)) return not_tcode_error(reply);  // the port is released on return
    // The exit parks only the boards it finds held; one kept after it would keep moving.
    if (http::blocking_lane_closed(http::BlockingLane::serial)) return std::string("open failed: the helper is stopping");

    std::string info = reply_device_line(reply, 1);
    for (auto command : kConnectSettleCommands) (void)port.send(command);
    insert_serial_device(SerialDevice{port_name, info, std::move(port), 0});
    clear_port_list_cache();
    return ConnectedDevice{port_name, info};
}

std::optional<WriteFailure> write_held_board(HeldBoard& board, std::string_view command) {
    std::lock_guard io(board.io);
    if (board.retired) return WriteFailure{"no such deviceId", false};
    SerialDevice& device = board.device;
    std::optional<std::string> error = device.port_handle.send(command);
    if (!error) {
        device.write_failures = 0;
        return std::nullopt;
    }
    ++device.write_failures;
    const bool drop = device.write_failures >= kWriteFailuresBeforeDrop;
    if (drop) {
        // Commands already waiting for this board fail at once instead of each waiting out the time-out.
        retire_board_in_use(board);
    }
    return WriteFailure{"write failed: " + *error, drop};
}

std::optional<WriteFailure> write_serial_device(const std::string& device_id, std::string_view command) {
    auto board = held_board(device_id);
    if (!board) return WriteFailure{"no such deviceId", false};
    return write_held_board(*board, command);
}

namespace {

// Writes the last command unless the board is retired already; then retires it. Nothing when
// the board was retired before.
std::optional<ParkOutcome> park_board(HeldBoard& board, std::optional<std::chrono::milliseconds> timeout) {
    std::lock_guard io(board.io);
    if (board.retired) return std::nullopt;
    SerialPort& handle = board.device.port_handle;
    if (timeout) handle.set_timeout(*timeout);
    ParkOutcome park = park_port(handle, kDisconnectCommand);
    retire_board_in_use(board);
    return park;
}

void park_and_log(HeldBoard& board, std::chrono::milliseconds timeout) {
    if (auto park = park_board(board, timeout)) log_line(disconnected_line(board.device.port, *park));
}

// Each board on a thread of its own, so that the exit waits about one time-out however many boards
// stopped reading. A board that gets no thread is parked on this one.
void park_all_at_once(const std::vector<std::shared_ptr<HeldBoard>>& boards, std::chrono::milliseconds timeout) {
    std::vector<std::thread> parking;
    parking.reserve(boards.size());
    for (const auto& board : boards) {
        try {
            parking.emplace_back([board, timeout] { park_and_log(*board, timeout); });
        } catch (const std::system_error&) {
            park_and_log(*board, timeout);
        }
    }
    for (auto& thread : parking) thread.join();
}

}  // namespace

void disconnect_serial_device(const std::string& device_id) {
    std::lock_guard probing(SERIAL_PROBE_LOCK());
    auto board = held_board(device_id);
    if (!board) return;
    // A board retired a moment ago (dropped, replaced) was released without a park.
    auto park = park_board(*board, std::nullopt);
    remove_held_board(device_id, board);
    log_line(disconnected_line(board->device.port, park.value_or(ParkOutcome{0, kDisconnectCommand.size()})));
}

Task<http::Response> tcode_write_command(std::string device_id, std::string command) {
    if (command.empty() || command.back() != '\n') command += '\n';
    if (command.size() > kCommandLimit) {
        nlohmann::json body{{"error", "command longer than " + std::to_string(kCommandLimit) + " bytes"}, {"ok", false}};
        co_return http::json_response(400, json::compact(body));
    }
    auto board = held_board(device_id);
    WriteFailure failure{"no such deviceId", false};
    if (board) {
        // Earlier commands for this board go first; waiting holds no thread, and no other board.
        auto turn = co_await board->turn.lock();
        if (!board->retired) {
            // The closure is a local: g++ 12 corrupts the heap when a capturing lambda is a temporary
            // of the co_await expression.
            auto write = [board, command = std::move(command)] { return write_held_board(*board, command); };
            auto outcome = co_await http::run_blocking(std::move(write), http::BlockingLane::serial);
            failure = WriteFailure{"write task panicked", false};
            if (auto* result = std::get_if<std::optional<WriteFailure>>(&outcome)) {
                if (!*result) co_return http::json_response(200, json::compact(nlohmann::json{{"ok", true}}));
                failure = std::move(**result);
            }
        }
    }
    log_line("[tcode-out] write error on " + bounded_outside_text(device_id) + ": " + failure.error +
             " (dropping port: " + (failure.drop_port ? "true" : "false") + ")");
    if (failure.drop_port) {
        remove_held_board(device_id, board);  // its port was released by the failed write
        clear_port_list_cache();
    }
    co_return write_failed_reply(failure.error);
}

void stop_serial_work() {
    http::close_blocking_lane(http::BlockingLane::serial);
    // A scan or connect in progress sees the closed lane at its next open or identify read.
    std::lock_guard probing(SERIAL_PROBE_LOCK());
    std::vector<std::shared_ptr<HeldBoard>> boards;
    {
        auto& table = SERIAL_DEVICES();
        std::lock_guard lock(table.mutex);
        for (auto& [port, board] : table.devices) boards.push_back(board);
        table.devices.clear();
        table.parked.insert(table.parked.end(), boards.begin(), boards.end());
    }
    park_all_at_once(boards, serial_timings().exit_park_timeout);
}

void release_serial_devices() {
    SERIAL_PROBE_TURN().drop_waiters();
    std::vector<std::shared_ptr<HeldBoard>> boards;
    {
        auto& table = SERIAL_DEVICES();
        std::lock_guard lock(table.mutex);
        for (auto& [port, board] : table.devices) boards.push_back(board);
        boards.insert(boards.end(), table.parked.begin(), table.parked.end());
        table.parked.clear();
    }
    for (auto& board : boards) board->turn.drop_waiters();
}

}  // namespace qv
