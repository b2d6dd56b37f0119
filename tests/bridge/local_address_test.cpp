/*
 * Tests the IPv4 helpers: dotted-decimal formatting, strict parsing with parse_ipv4, choosing the
 * local address with select_local_ipv4 from hand-built route and adapter tables, parsing
 * /proc/net/route text with parse_proc_net_route, and one live lookup through local_ipv4. The ip,
 * v4 and v6 helpers build table entries, and each parameterized case is named after the choice
 * rule it exercises. Only the live test reads this machine's state.
 */
#include "bridge/local_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

Ipv4Address ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return Ipv4Address{{a, b, c, d}};
}

UnicastAddress v4(Ipv4Address address) {
    return {AddressFamily::ipv4, address};
}
// Stands for any address that is not IPv4: family other, with an empty address.
UnicastAddress v6() {
    return {AddressFamily::other, {}};
}

// In the cases below, route rows with this destination count as default routes.
const Ipv4Address kDefault{};

// Each octet is printed in decimal with no padding, so 0 stays 0 and 255 stays 255.
TEST(Ipv4AddressTest, DottedDecimalWithoutLeadingZeros) {
    EXPECT_EQ(ip(192, 168, 1, 20).to_string(), "192.168.1.20");
    EXPECT_EQ(ip(0, 0, 0, 0).to_string(), "0.0.0.0");
    EXPECT_EQ(ip(10, 0, 100, 255).to_string(), "10.0.100.255");
}

TEST(Ipv4AddressTest, ParseAcceptsOnlyStrictDottedDecimal) {
    EXPECT_EQ(parse_ipv4("192.168.1.20"), ip(192, 168, 1, 20));
    EXPECT_EQ(parse_ipv4("0.0.0.0"), ip(0, 0, 0, 0));
    EXPECT_EQ(parse_ipv4("255.255.255.255"), ip(255, 255, 255, 255));
    // The rejected inputs cover too few or too many parts, a trailing or doubled dot, an octet
    // over 255, a leading zero, outer spaces, a sign, a letter and a four-digit part.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1..3.4",
                            " 1.2.3.4", "1.2.3.4 ", "1.2.3.-4", "1.2.3.a", "1000.2.3.4"}) {
        EXPECT_EQ(parse_ipv4(bad), std::nullopt) << bad;
    }
}

// One table case holds route rows of destination and interface index, adapters of index and
// address list, and the expected address or nullopt.
struct SelectCase {
    const char* name;
    std::vector<RouteRow> routes;
    std::vector<Adapter> adapters;
    std::optional<Ipv4Address> expected;
};

class SelectLocalIpv4Test : public ::testing::TestWithParam<SelectCase> {};

// Per the cases, an adapter qualifies when a default route names its index and it holds an IPv4
// address. The first such adapter in list order gives its first IPv4 address; for example,
// adapters 2 then 3 with default routes to both yield 192.168.1.30.
TEST_P(SelectLocalIpv4Test, PicksFirstAdapterWithDefaultRoute) {
    const auto& c = GetParam();
    EXPECT_EQ(select_local_ipv4(c.routes, c.adapters), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, SelectLocalIpv4Test,
    ::testing::Values(SelectCase{"one_ethernet",
                                 {{kDefault, 2}, {ip(192, 168, 1, 0), 2}},
                                 {{1, {v4(ip(127, 0, 0, 1))}}, {2, {v4(ip(192, 168, 1, 20))}}},
                                 ip(192, 168, 1, 20)},
                      // Route order and metrics do not matter; the adapter list order does.
                      SelectCase{"adapter_order_wins_over_route_order",
                                 {{kDefault, 3}, {kDefault, 2}},
                                 {{2, {v4(ip(192, 168, 1, 30))}}, {3, {v4(ip(10, 0, 0, 7))}}},
                                 ip(192, 168, 1, 30)},
                      SelectCase{"first_ipv4_of_adapter_after_other_families",
                                 {{kDefault, 2}},
                                 {{2, {v6(), v4(ip(169, 254, 3, 4)), v4(ip(192, 168, 1, 20))}}},
                                 ip(169, 254, 3, 4)},
                      SelectCase{"interface_without_ipv4_is_passed_over",
                                 {{kDefault, 5}, {kDefault, 2}},
                                 {{5, {v6()}}, {2, {v4(ip(192, 168, 1, 20))}}},
                                 ip(192, 168, 1, 20)},
                      SelectCase{"adapter_without_addresses_is_passed_over",
                                 {{kDefault, 5}, {kDefault, 2}},
                                 {{5, {}}, {2, {v4(ip(192, 168, 1, 20))}}},
                                 ip(192, 168, 1, 20)},
                      SelectCase{"no_default_route",
                                 {{ip(192, 168, 1, 0), 2}, {ip(127, 0, 0, 0), 1}},
                                 {{1, {v4(ip(127, 0, 0, 1))}}, {2, {v4(ip(192, 168, 1, 20))}}},
                                 std::nullopt},
                      SelectCase{"default_route_to_unknown_interface",
                                 {{kDefault, 9}},
                                 {{2, {v4(ip(192, 168, 1, 20))}}},
                                 std::nullopt},
                      SelectCase{"only_ipv6_on_default_interface",
                                 {{kDefault, 2}},
                                 {{2, {v6(), v6()}}},
                                 std::nullopt},
                      SelectCase{"empty_tables", {}, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Two routes, a default through wlan0 and a host route; trailing padding as the kernel writes it.
constexpr std::string_view kRouteSample =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
    "                                                       \n"
    "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0"
    "                                                                               \n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0"
    "                                                                               \n";

TEST(ParseProcNetRouteTest, ReadsInterfaceAndDestinationOfEveryLine) {
    // Each row keeps the Iface name and the Destination column parsed as an address. The header
    // line and trailing padding produce no row.
    const auto rows = parse_proc_net_route(kRouteSample);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].interface_name, "wlan0");
    EXPECT_EQ((*rows)[0].destination, ip(0, 0, 0, 0));
    EXPECT_EQ((*rows)[1].interface_name, "eth0");
    // Read from the last byte pair back, 0001A8C0 gives C0 A8 01 00, which is 192.168.1.0.
    EXPECT_EQ((*rows)[1].destination, ip(192, 168, 1, 0));  // printed backwards on this host
}

TEST(ParseProcNetRouteTest, HeaderOnlyIsAnEmptyTable) {
    // A header with no rows is a valid, empty table rather than a failure.
    const auto rows = parse_proc_net_route(
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty());
}

TEST(ParseProcNetRouteTest, MalformedTextFails) {
    struct Row {
        bool after_header;
        const char* text;
    };
    const Row rows[] = {
        {false, ""},
        {false, "Name\tDest\n"},               // columns not found
        {true, "eth0\n"},                       // missing destination
        {true, "eth0\t0001A8\t00000000\n"},    // short hex
        {true, "eth0\t0001A8XY\t00000000\n"},
        {true, "eth0\t+001A8C0\t00000000\n"},
    };
    for (const Row& row : rows) {
        // Rows marked after_header get a short header naming the Iface and Destination columns in
        // front of their text.
        std::string text = row.after_header ? "Iface\tDestination\tGateway\n" : "";
        text += row.text;
        EXPECT_FALSE(parse_proc_net_route(text).has_value()) << text;
    }
}

// Reads the real tables of this machine: whatever it finds must be a well-formed address.
TEST(LocalIpv4Test, LiveLookupGivesNoneOrAnAddress) {
    // The result depends on this machine's tables. A nullopt result passes, and any address found
    // must survive to_string and parse_ipv4 unchanged.
    const auto address = local_ipv4();
    if (address) {
        EXPECT_EQ(parse_ipv4(address->to_string()), address);
    }
}

}  // namespace
}  // namespace qv
