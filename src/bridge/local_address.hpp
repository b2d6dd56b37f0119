#pragma once
// The PC's IPv4 address on the local network: the first IPv4 unicast address of the first adapter
// (in the system's adapter order) that carries a default route. Route metrics are not consulted,
// so the result follows the system's adapter order rather than routing preference.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct Ipv4Address {
    std::array<std::uint8_t, 4> octets{};

    // Dotted decimal without leading zeros, e.g. "192.168.1.20".
    std::string to_string() const;

    friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

// Strict dotted decimal: four parts of 1 to 3 digits, each 0..255, no leading zeros, nothing else.
std::optional<Ipv4Address> parse_ipv4(std::string_view text);

struct RouteRow {
    Ipv4Address destination;
    unsigned interface_index = 0;
};

enum class AddressFamily { ipv4, other };

struct UnicastAddress {
    AddressFamily family = AddressFamily::other;
    Ipv4Address ipv4;  // meaningful only for AddressFamily::ipv4
};

struct Adapter {
    unsigned interface_index = 0;
    std::vector<UnicastAddress> unicast;  // in the system's order
};

// Pure selection over a route table and an adapter list (adapters in system order).
std::optional<Ipv4Address> select_local_ipv4(const std::vector<RouteRow>& routes,
                                             const std::vector<Adapter>& adapters);

// One data line of /proc/net/route: the interface is still a name; the caller maps it to an index.
struct ProcRouteLine {
    std::string interface_name;
    Ipv4Address destination;
};

// Parses the text of /proc/net/route (header line, then whitespace-separated fields; Destination
// is the kernel's %08X of the network-order address, so its low byte is the first octet).
// nullopt when the header lacks the Iface or Destination column or any data line is malformed.
std::optional<std::vector<ProcRouteLine>> parse_proc_net_route(std::string_view text);

// Reads /proc/net/route and getifaddrs afresh on every call; any failure gives nullopt.
// Blocking, lock-free, silent.
std::optional<Ipv4Address> local_ipv4();

}  // namespace qv
