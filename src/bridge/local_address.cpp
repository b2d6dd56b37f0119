#include "bridge/local_address.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace qv {

std::string Ipv4Address::to_string() const {
    std::string out;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        if (i != 0) out += '.';
        out += std::to_string(octets[i]);
    }
    return out;
}

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
    Ipv4Address address;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) {
            // Every part after the first must begin with a dot; "1.2.3" fails here when the fourth
            // part finds the text empty.
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        // Rejects an empty part, more than three digits and a leading zero, so "01" fails while
        // "0" passes.
        if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
        unsigned value = 0;
        // At most three digits were counted, so from_chars cannot fail or overflow here; "256"
        // parses and is refused on the next line.
        std::from_chars(text.data(), text.data() + digits, value);
        if (value > 255) return std::nullopt;
        address.octets[i] = static_cast<std::uint8_t>(value);
        text.remove_prefix(digits);
    }
    if (!text.empty()) return std::nullopt;
    return address;
}

std::optional<Ipv4Address> select_local_ipv4(const std::vector<RouteRow>& routes,
                                             const std::vector<Adapter>& adapters) {
    const Ipv4Address any{};
    // Gathers every interface index that has a default route; an index may appear more than once,
    // which the lookup below tolerates.
    std::vector<unsigned> default_route_indexes;
    for (const auto& row : routes) {
        if (row.destination == any) default_route_indexes.push_back(row.interface_index);
    }
    // Adapter order decides: the first adapter with a default route that holds an IPv4 address
    // supplies it, and an adapter with only other families is passed over.
    for (const auto& adapter : adapters) {
        if (std::find(default_route_indexes.begin(), default_route_indexes.end(),
                      adapter.interface_index) == default_route_indexes.end()) {
            continue;
        }
        for (const auto& address : adapter.unicast) {
            if (address.family == AddressFamily::ipv4) return address.ipv4;
        }
    }
    return std::nullopt;
}

namespace {

// Splits on runs of spaces and tabs, so leading, trailing and repeated blanks yield no empty
// fields.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        const std::size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
        if (pos > start) fields.push_back(line.substr(start, pos - start));
    }
    return fields;
}

std::optional<Ipv4Address> parse_route_destination(std::string_view hex) {
    if (hex.size() != 8) return std::nullopt;
    std::uint32_t value = 0;
    // Base-16 parse of exactly eight characters; any non-hex character leaves end short of the
    // text's end and fails the check.
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    if (ec != std::errc{} || end != hex.data() + hex.size()) return std::nullopt;
    // The kernel prints the network-order word as a host integer, so the word's bytes in host
    // memory are the octets in order (on little-endian hosts the printed value reads backwards).
    Ipv4Address address;
    std::memcpy(address.octets.data(), &value, sizeof value);
    return address;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // A last line without a newline is kept, and text ending in a newline adds no empty line
        // because the loop stops on empty text.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

std::optional<std::vector<ProcRouteLine>> parse_proc_net_route(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.empty()) return std::nullopt;

    const auto header = fields_of(lines.front());
    // The name's position in the header, or header.size() when it is absent, which the check below
    // catches.
    const auto column = [&](std::string_view name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) -
                                        header.begin());
    };
    const std::size_t iface_column = column("Iface");
    const std::size_t destination_column = column("Destination");
    if (iface_column >= header.size() || destination_column >= header.size()) return std::nullopt;
    // Each data line needs enough fields to reach the later of the two columns.
    const std::size_t needed = std::max(iface_column, destination_column) + 1;

    std::vector<ProcRouteLine> rows;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto fields = fields_of(lines[i]);
        if (fields.empty()) continue;  // blank line, e.g. at the end of the file
        // One short or unparsable line fails the whole table instead of being skipped.
        if (fields.size() < needed) return std::nullopt;
        const auto destination = parse_route_destination(fields[destination_column]);
        if (!destination) return std::nullopt;
        rows.push_back({std::string(fields[iface_column]), *destination});
    }
    return rows;
}

namespace {

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(out).str();
}

std::optional<std::vector<RouteRow>> read_route_rows() {
    const auto text = read_file("/proc/net/route");
    if (!text) return std::nullopt;
    const auto lines = parse_proc_net_route(*text);
    if (!lines) return std::nullopt;
    std::vector<RouteRow> rows;
    for (const auto& line : *lines) {
        // A name without an index belongs to an interface that vanished since the kernel wrote
        // the table; it can match no adapter.
        const unsigned index = if_nametoindex(line.interface_name.c_str());
        if (index != 0) rows.push_back({line.destination, index});
    }
    return rows;
}

struct IfaddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

std::optional<std::vector<Adapter>> read_adapters() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return std::nullopt;
    // The unique_ptr frees the list with freeifaddrs on every return path.
    const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

    // Grouped by interface index rather than name: glibc reports an alias address under its
    // label ("eth0:1"), which still belongs to the interface's adapter.
    std::vector<Adapter> adapters;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        const unsigned index = if_nametoindex(entry->ifa_name);
        // An index of 0 means the name no longer resolves, so the entry is dropped.
        if (index == 0) continue;
        auto it = std::find_if(adapters.begin(), adapters.end(),
                               [&](const Adapter& a) { return a.interface_index == index; });
        // The first address seen for an index creates its adapter, so adapters keep getifaddrs
        // order.
        if (it == adapters.end()) it = adapters.insert(adapters.end(), Adapter{index, {}});
        UnicastAddress address;
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, entry->ifa_addr, sizeof in);
            address.family = AddressFamily::ipv4;
            // sin_addr is in network order: its bytes are the octets in order.
            std::memcpy(address.ipv4.octets.data(), &in.sin_addr, 4);
        }
        // Non-IPv4 entries are still recorded, as family other, so they keep their place in the
        // adapter's list.
        it->unicast.push_back(address);
    }
    return adapters;
}

}  // namespace

std::optional<Ipv4Address> local_ipv4() {
    const auto routes = read_route_rows();
    if (!routes) return std::nullopt;
    const auto adapters = read_adapters();
    if (!adapters) return std::nullopt;
    return select_local_ipv4(*routes, *adapters);
}

}  // namespace qv
