/*
 * Finds which serial ports answer the T-Code identify command, under SERIAL_PROBE_LOCK so scans do
 * not overlap. Ports the helper already holds are reported from what it knows of them and are
 * never opened. Each other port gets a fast probe: it is opened, sent the identify command, and
 * read until a window ends. If that pass yields no usable entry, a deep probe enumerates again,
 * skips held ports, and asks each port again with repeat_identify under a longer window. This
 * continues until one answers or a total budget runs out. A board found that way replaces that
 * port's fast-probe entry.
 */
#include "devices/serial_scan.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <variant>

#include "core/logger.hpp"
#include "devices/serial_devices.hpp"
#include "devices/serial_identify.hpp"
#include "devices/serial_port.hpp"
#include "http/blocking_lanes.hpp"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// The USB vendor and product pair that marks a port as a CP2102.
constexpr std::uint16_t kCp2102Vendor = 0x10C4;
constexpr std::uint16_t kCp2102Product = 0xEA60;

bool is_cp2102(const SerialPortEntry& entry) {
    return entry.usb && entry.usb->vendor == kCp2102Vendor && entry.usb->product == kCp2102Product;
}

std::string display_name(const SerialPortEntry& entry) {
    if (entry.usb && entry.usb->product_text && !entry.usb->product_text->empty()) return *entry.usb->product_text;
    return entry.name;
}

// Appends one read to `gathered`; false when the reading should stop here.
bool gather(SerialRead read, std::string& gathered) {
    // A time-out, end or failure ends the gathering, since read_some has already waited its full
    // time-out for data.
    if (read.kind != SerialRead::Kind::data) return false;
    gathered += read.bytes;
    // The check comes after the append, so the gathered text can go past kReplyLimit by up to one
    // read chunk before the reading stops.
    return gathered.size() <= kReplyLimit;
}

struct FastProbe {
    std::optional<std::string> open_error;
    std::string reply;
};

FastProbe fast_probe(const std::string& port_name, const SerialTimings& timings) {
    auto opened = SerialPort::open(port_name, timings.probe_timeout);
    // Only an open failure sets open_error; every other outcome is read from the reply, which may
    // be empty.
    if (auto* error = std::get_if<std::string>(&opened)) return {*error, {}};
    auto& port = std::get<SerialPort>(opened);
    FastProbe probe;
    // Returns with an empty reply, which is later treated as a port that opened but did not
    // answer.
    if (port.write_all(kIdentifyCommand)) return probe;  // a failed write is no answer
    (void)port.flush();
    // The window is checked only between reads, and each read may wait a full probe_timeout, so
    // the probe can run past the window by up to one time-out.
    const auto window_end = Clock::now() + timings.probe_window;
    while (Clock::now() < window_end && !http::blocking_lane_closed(http::BlockingLane::serial) &&
           gather(port.read_some(kReplyReadChunk), probe.reply)) {
    }
    return probe;  // the port is released here, before the entry is logged
}

PortInfo fast_probe_entry(const SerialPortEntry& entry, const SerialTimings& timings) {
    FastProbe probe = fast_probe(entry.name, timings);
    if (probe.open_error) {
        log_line("[tcode-out] " + bounded_outside_text(entry.name) + " could not be opened: " +
                 bounded_outside_text(*probe.open_error));
        // An unopenable port is marked blocked, and its info field carries the open error text.
        return {entry.name, display_name(entry), *probe.open_error, {}, false, true, false};
    }
    if (is_tcode_reply(probe.reply)) {
        std::string info = reply_device_line(probe.reply, 1);
        // An identify line that comes back empty falls back to kDefaultBoardName for the name,
        // while info stays empty.
        std::string name = info.empty() ? std::string(kDefaultBoardName) : info;
        log_line("[tcode-out] detected " + bounded_outside_text(name) + " at " + bounded_outside_text(entry.name));
        return {entry.name, name, info, axes_for_device(info), false, false, false};
    }
    // A CP2102 that stays silent is reported as needing firmware instead of as unidentified.
    if (is_cp2102(entry)) {
        log_line("[tcode-out] CP2102 at " + bounded_outside_text(entry.name) +
                 " did not answer T-Code identify, flagging needs_firmware");
        return {entry.name, "NimbleStroker Dev Kit (firmware needed)", "CP2102 detected, no T-Code response", {},
                true, false, false};
    }
    log_line("[tcode-out] " + bounded_outside_text(entry.name) + " opened but did not answer the T-Code identify");
    return {entry.name, display_name(entry), "opened, no T-Code identify response", {}, false, false, true};
}

// The reply of a board that may only answer once it has reset, or nothing when it gave none.
std::optional<std::string> deep_probe_port(const std::string& port_name, const SerialTimings& timings) {
    auto opened = SerialPort::open(port_name, timings.identify_timeout);
    // Open failures are dropped silently here; the fast probe has already logged them.
    if (!std::holds_alternative<SerialPort>(opened)) return std::nullopt;
    // A failed write or read ends the exchange before any keyword came, so the port is given up.
    std::string gathered = repeat_identify(std::get<SerialPort>(opened), timings.identify_window);
    // Only a reply that is_tcode_reply accepts counts, so partial or foreign output gives nothing.
    if (!is_tcode_reply(gathered)) return std::nullopt;
    return gathered;
}

void deep_probe(std::vector<PortInfo>& result, const SerialTimings& timings) {
    // The ports are enumerated again rather than reused, and an enumeration failure ends the deep
    // probe with the fast-probe results kept.
    auto listed = enumerate_serial_ports();
    auto* entries = std::get_if<std::vector<SerialPortEntry>>(&listed);
    if (!entries) return;
    std::vector<std::string> candidates = skip_opened_ports(*entries);
    if (candidates.empty()) return;
    log_line("[tcode-out] fast probe found nothing, deep-probing " + std::to_string(candidates.size()) +
             " port(s) for a board that resets on open");
    // The budget is checked only before each port, so a probe begun just before the end can run
    // its full identify window past it.
    const auto budget_end = Clock::now() + timings.deep_budget;
    for (const auto& port_name : candidates) {
        if (Clock::now() >= budget_end) {
            log_line("[tcode-out] deep-probe pass budget spent, stopping early");
            return;
        }
        auto reply = deep_probe_port(port_name, timings);
        if (!reply) continue;
        std::string info = reply_device_line(*reply, 2);
        std::string name = info.empty() ? std::string(kDefaultBoardName) : info;
        log_line("[tcode-out] deep probe identified " + bounded_outside_text(name) + " at " +
                 bounded_outside_text(port_name));
        // Removing the fast-probe entry for this port keeps it in the list once, with the
        // deep-probe result.
        std::erase_if(result, [&](const PortInfo& entry) { return entry.port == port_name; });
        result.push_back({port_name, name, info, axes_for_device(info), false, false, false});
        return;  // only the first board found is added
    }
}

}  // namespace

std::vector<std::string> skip_opened_ports(const std::vector<SerialPortEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        if (!serial_device_held(entry.name)) names.push_back(entry.name);
    }
    return names;
}

std::vector<PortInfo> scan_serial_ports() {
    std::lock_guard probing(SERIAL_PROBE_LOCK());
    // The timings are read once, so one scan uses the same values for every port.
    const SerialTimings timings = serial_timings();
    std::vector<PortInfo> result;
    auto listed = enumerate_serial_ports();
    if (auto* error = std::get_if<std::string>(&listed)) {
        log_line("[tcode-out] available_ports error: " + bounded_outside_text(*error));
        return result;
    }
    for (const auto& entry : std::get<std::vector<SerialPortEntry>>(listed)) {
        if (auto info = held_device_info(entry.name)) {
            result.push_back({entry.name, *info, *info, axes_for_device(*info), false, false, false});
            continue;  // a held port is never opened by the scan
        }
        result.push_back(fast_probe_entry(entry, timings));
    }
    // A held port's entry has all three flags false and so counts as usable; holding any board
    // therefore skips the deep probe.
    if (std::any_of(result.begin(), result.end(), [](const PortInfo& entry) { return entry.usable(); })) {
        return result;
    }
    deep_probe(result, timings);
    return result;
}

nlohmann::json port_info_json(const PortInfo& entry) {
    return nlohmann::json{{"port", entry.port},
                          {"name", entry.name},
                          {"info", entry.info},
                          {"axes", entry.axes},
                          {"needs_firmware", entry.needs_firmware},
                          {"blocked", entry.blocked},
                          {"unidentified", entry.unidentified}};
}

}  // namespace qv
