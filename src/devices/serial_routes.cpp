/*
 * Serves the serial T-Code routes: listing ports, connecting, disconnecting and writing commands,
 * with the serial work itself handed to the serial lane of the blocking pool. Listing, connecting
 * and disconnecting first queue on SERIAL_PROBE_TURN, so only one of them runs serial work at a
 * time, and waiting requests hold no thread. The port list cache is shared state guarded by its
 * own mutex. It holds the last list with the time it was stored, a count of scans started, and the
 * number of the scan that made the stored list. Each helper below takes that mutex for one short
 * read or update only.
 */
#include "devices/serial_routes.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "core/logger.hpp"
#include "devices/serial_connections.hpp"
#include "devices/serial_devices.hpp"
#include "devices/serial_scan.hpp"
#include "http/blocking_work.hpp"
#include "json/writer.hpp"

namespace qv {

using http::FieldKind;
using http::RecordSpec;
using http::RecordValues;
using http::Response;

namespace {

Response json_reply(int status, const nlohmann::json& body) { return http::json_response(status, json::compact(body)); }

Response port_list_reply(const std::vector<PortInfo>& ports) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : ports) list.push_back(port_info_json(entry));
    return json_reply(200, list);
}

// The list stored less than 8 whole seconds ago, as a reply.
std::optional<Response> cached_port_list() {
    // The clock is read before the mutex is taken, so time spent waiting for the lock counts
    // toward the list's age.
    const auto now = port_list_clock_now();
    auto& cache = PORT_LIST_CACHE();
    std::lock_guard lock(cache.mutex);
    if (!cache.list) return std::nullopt;
    // The age is cut to whole seconds, so a list 7.9 s old counts as 7 and is still served, while
    // one 8.0 s old is not.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - cache.list->second);
    if (age >= kPortListFreshFor) return std::nullopt;
    return port_list_reply(cache.list->first);
}

std::uint64_t scans_started() {
    auto& cache = PORT_LIST_CACHE();
    std::lock_guard lock(cache.mutex);
    return cache.scans_started;
}

// The stored list when its scan started after the first `before` scans, as a reply.
std::optional<Response> port_list_scanned_after(std::uint64_t before) {
    auto& cache = PORT_LIST_CACHE();
    std::lock_guard lock(cache.mutex);
    if (!cache.list || cache.list_scan <= before) return std::nullopt;
    return port_list_reply(cache.list->first);
}

std::uint64_t number_new_scan() {
    auto& cache = PORT_LIST_CACHE();
    std::lock_guard lock(cache.mutex);
    // The pre-increment makes the first scan number 1, so a count of 0 read before any scan never
    // matches a stored list.
    return ++cache.scans_started;
}

void store_port_list(const std::vector<PortInfo>& ports, std::uint64_t scan) {
    const auto now = port_list_clock_now();
    auto& cache = PORT_LIST_CACHE();
    std::lock_guard lock(cache.mutex);
    cache.list.emplace(ports, now);
    cache.list_scan = scan;
}

}  // namespace

// fresh is the one field passed a third argument of false, and it is read back with optional_text,
// so the query may leave it out.
const RecordSpec& ports_query_spec() {
    static const RecordSpec spec{"PortsQuery", {{"fresh", FieldKind::text, false}}};
    return spec;
}

const RecordSpec& connect_body_spec() {
    static const RecordSpec spec{"ConnectBody", {{"port", FieldKind::text}}};
    return spec;
}

const RecordSpec& disconnect_body_spec() {
    static const RecordSpec spec{"DisconnectBody", {{"deviceId", FieldKind::text}}};
    return spec;
}

const RecordSpec& write_body_spec() {
    static const RecordSpec spec{"WriteBody", {{"deviceId", FieldKind::text}, {"command", FieldKind::text}}};
    return spec;
}

const RecordSpec& write_query_spec() {
    static const RecordSpec spec{"WriteQuery", {{"deviceId", FieldKind::text}, {"cmd", FieldKind::text}}};
    return spec;
}

Task<Response> tcode_ports(http::Request& request) {
    auto query = http::read_query_record(request, ports_query_spec());
    if (auto* refusal = std::get_if<Response>(&query)) co_return std::move(*refusal);
    auto fresh = std::get<RecordValues>(query).optional_text(0);
    // Only the exact texts "1" and "true" count; any other value, or none, behaves as a plain
    // request.
    const bool fresh_asked = fresh == "1" || fresh == "true";
    if (fresh_asked) clear_port_list_cache();
    if (auto cached = cached_port_list()) co_return std::move(*cached);
    // Read before waiting for the turn. Example: if scan 4 is running when this request arrives,
    // this reads 4. Scan 4 stores a list numbered 4, which is not after 4, so this request will
    // not take a list that was already being made before it came.
    const std::uint64_t arrived_after = scans_started();

    // Probing work queues here rather than on the probe lock, so that it holds no serial thread.
    auto turn = co_await SERIAL_PROBE_TURN().lock();
    // Requests that waited together take the list of one scan that started after they came; one
    // without fresh also takes a list that is still fresh, as it would have on arriving a moment later.
    if (auto shared = port_list_scanned_after(arrived_after)) co_return std::move(*shared);
    if (!fresh_asked) {
        if (auto cached = cached_port_list()) co_return std::move(*cached);
    }
    // The number is taken before the scan runs, so requests arriving during it read this number
    // and will not share its list.
    const std::uint64_t scan_number = number_new_scan();
    auto scan = [] { return scan_serial_ports(); };
    auto scanned = co_await http::run_blocking(std::move(scan), http::BlockingLane::serial);
    std::vector<PortInfo> ports;
    // When the blocking run yields no list, the empty list is still stored and returned as a 200
    // reply.
    if (auto* list = std::get_if<std::vector<PortInfo>>(&scanned)) ports = std::move(*list);
    store_port_list(ports, scan_number);
    co_return port_list_reply(ports);
}

Task<Response> tcode_connect(http::Request& request) {
    auto body = http::read_json_record(request, connect_body_spec());
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    std::string port = std::get<RecordValues>(body).text(0);

    auto connected_reply = [](const ConnectedDevice& device) {
        log_line("[tcode-out] connected to " + bounded_outside_text(device.device_id) + " (" +
                 bounded_outside_text(device.info) + ")");
        return json_reply(200, {{"deviceId", device.device_id}, {"info", device.info}, {"ok", true}});
    };
    // A port the helper already holds is answered from that connection, without waiting for the
    // probe turn or touching the port.
    if (auto held = held_connected_device(port)) co_return connected_reply(*held);

    auto turn = co_await SERIAL_PROBE_TURN().lock();
    auto connect = [port] { return connect_serial_device(port); };
    auto outcome = co_await http::run_blocking(std::move(connect), http::BlockingLane::serial);
    // Kept as the error when the blocking run did not yield a connect result at all.
    std::string error = "connect task panicked";
    if (auto* result = std::get_if<std::variant<ConnectedDevice, std::string>>(&outcome)) {
        if (auto* device = std::get_if<ConnectedDevice>(result)) co_return connected_reply(*device);
        error = std::get<std::string>(std::move(*result));
    }
    log_line("[tcode-out] connect failed: " + bounded_outside_text(error));
    co_return json_reply(400, {{"error", error}, {"ok", false}});
}

Task<Response> tcode_disconnect(http::Request& request) {
    auto body = http::read_json_record(request, disconnect_body_spec());
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    std::string device_id = std::get<RecordValues>(body).text(0);

    auto turn = co_await SERIAL_PROBE_TURN().lock();
    auto disconnect = [device_id] { disconnect_serial_device(device_id); };
    co_await http::run_blocking(std::move(disconnect), http::BlockingLane::serial);
    // Clearing the cache after the device is let go makes the next listing scan again, instead of
    // reporting the port as still held.
    clear_port_list_cache();
    co_return json_reply(200, {{"ok", true}});
}

Task<Response> tcode_write_post(http::Request& request) {
    auto body = http::read_json_record(request, write_body_spec());
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    auto& values = std::get<RecordValues>(body);
    // The record's fields come in spec order: deviceId first, then command.
    co_return co_await tcode_write_command(values.text(0), values.text(1));
}

Task<Response> tcode_write_get(http::Request& request) {
    auto query = http::read_query_record(request, write_query_spec());
    if (auto* refusal = std::get_if<Response>(&query)) co_return std::move(*refusal);
    auto& values = std::get<RecordValues>(query);
    // The GET form takes the same two values from the query, under the names deviceId and cmd.
    co_return co_await tcode_write_command(values.text(0), values.text(1));
}

}  // namespace qv
