#include "devices/serial_connections.hpp"

#include <nlohmann/json.hpp>

#include "core/logger.hpp"
#include "devices/serial_devices.hpp"
#include "devices/serial_identify.hpp"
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

// The kept record, when there is one and its port is still alive. A record whose port has hung up
// (the board was unplugged) is dropped, so that the board can be connected again under its name.
std::optional<ConnectedDevice> live_held_device(const std::string& port_name) {
    auto& table = SERIAL_DEVICES();
    {
        std::lock_guard lock(table.mutex);
        auto found = table.devices.find(port_name);
        if (found == table.devices.end()) return std::nullopt;
        if (!found->second.port_handle.hung_up()) return ConnectedDevice{port_name, found->second.info};
        table.devices.erase(found);
    }
    clear_port_list_cache();  // the list may show the dropped board as held
    return std::nullopt;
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
    cache.clock = std::move(clock);
}

std::variant<ConnectedDevice, std::string> connect_serial_device(const std::string& port_name) {
    if (auto held = live_held_device(port_name)) return *held;
    std::lock_guard probing(SERIAL_PROBE_LOCK());
    if (auto held = live_held_device(port_name)) return *held;

    const SerialTimings timings = serial_timings();
    auto opened = SerialPort::open(port_name, timings.probe_timeout);
    if (auto* error = std::get_if<std::string>(&opened)) return "open failed: " + *error;
    auto& port = std::get<SerialPort>(opened);

    std::string reply = identify(port, timings);
    if (!is_tcode_reply(reply)) return not_tcode_error(reply);  // the port is released on return

    std::string info = reply_device_line(reply, 1);
    for (auto command : kConnectSettleCommands) {
        (void)port.write_all(command);
        (void)port.flush();
    }
    insert_serial_device(SerialDevice{port_name, info, std::move(port), 0});
    clear_port_list_cache();
    return ConnectedDevice{port_name, info};
}

std::optional<WriteFailure> write_serial_device(const std::string& device_id, std::string_view command) {
    auto& table = SERIAL_DEVICES();
    std::lock_guard lock(table.mutex);
    auto found = table.devices.find(device_id);
    if (found == table.devices.end()) return WriteFailure{"no such deviceId", false};
    SerialDevice& device = found->second;
    std::optional<std::string> error = device.port_handle.write_all(command);
    if (!error) error = device.port_handle.flush();
    if (!error) {
        device.write_failures = 0;
        return std::nullopt;
    }
    ++device.write_failures;
    return WriteFailure{"write failed: " + *error, device.write_failures >= kWriteFailuresBeforeDrop};
}

void disconnect_serial_device(const std::string& device_id) {
    std::lock_guard probing(SERIAL_PROBE_LOCK());
    auto& table = SERIAL_DEVICES();
    std::string port;
    {
        std::lock_guard lock(table.mutex);
        auto found = table.devices.find(device_id);
        if (found == table.devices.end()) return;
        SerialPort& handle = found->second.port_handle;
        (void)handle.write_all(kDisconnectCommand);
        (void)handle.flush();
        port = found->second.port;
        table.devices.erase(found);
    }
    log_line("[tcode-out] disconnected " + bounded_outside_text(port));
}

Task<http::Response> tcode_write_command(std::string device_id, std::string command) {
    if (command.empty() || command.back() != '\n') command += '\n';
    // The closure is a local: g++ 12 corrupts the heap when a capturing lambda is a temporary of
    // the co_await expression.
    auto write = [device_id, command = std::move(command)] { return write_serial_device(device_id, command); };
    auto outcome = co_await http::run_blocking(std::move(write));
    WriteFailure failure{"write task panicked", false};
    if (auto* result = std::get_if<std::optional<WriteFailure>>(&outcome)) {
        if (!*result) co_return http::json_response(200, json::compact(nlohmann::json{{"ok", true}}));
        failure = std::move(**result);
    }
    log_line("[tcode-out] write error on " + bounded_outside_text(device_id) + ": " + failure.error +
             " (dropping port: " + (failure.drop_port ? "true" : "false") + ")");
    if (failure.drop_port) {
        // Off the runtime's workers: releasing a serial port can wait for the driver.
        auto remove = [device_id] { remove_serial_device(device_id); };
        co_await http::run_blocking(std::move(remove));
        clear_port_list_cache();
    }
    co_return write_failed_reply(failure.error);
}

}  // namespace qv
