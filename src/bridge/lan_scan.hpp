#pragma once
// GET /scan: looks for the Quest headset app on the PC's /24 network by trying its TCP port on
// every other host at once; the lowest-numbered host that accepts wins.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bridge/local_address.hpp"
#include "http/message.hpp"
#include "http/task.hpp"
#include "lovense/quest_bridge.hpp"

namespace qv {

inline constexpr std::chrono::milliseconds kQuestProbeTimeLimit{300};

// Always 200 with {"ip": "<address>"} or {"ip": null}.
Task<http::Response> scan_handler(http::Request& request);

// The address as dotted text when a TCP connection to it opens within the time limit (counted
// from the probe's start); it is closed at once. Sends nothing, logs nothing.
Task<std::optional<std::string>> probe_quest_port(Ipv4Address address, std::uint16_t port = QUEST_TCP_PORT,
                                                  std::chrono::milliseconds time_limit = kQuestProbeTimeLimit);

// Test seam for the whole process: where the scan takes its own address from, which port it
// probes and how long a silent host may take.
struct LanScanSeam {
    std::function<std::optional<Ipv4Address>()> local_address;  // unset: local_ipv4
    std::uint16_t probe_port = QUEST_TCP_PORT;
    std::chrono::milliseconds probe_time_limit = kQuestProbeTimeLimit;
};
void set_lan_scan_seam_for_tests(LanScanSeam seam);
void reset_lan_scan_seam_for_tests();

}  // namespace qv
