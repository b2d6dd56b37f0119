// GET /scan on an injected local address in 127.0.0.0/24, with fixture headsets listening on other
// loopback addresses and one shared ephemeral port. Nothing leaves the loopback network.

#include "bridge/lan_scan.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback_address(std::uint8_t last, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl((127u << 24) | last);
    return address;
}

// A socket bound to 127.0.0.<last>:port; listening when `backlog` is set.
int bind_fixture(std::uint8_t last, std::uint16_t port, std::optional<int> backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_address(last, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (backlog && ::listen(fd, *backlog) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Fixture hosts on one port. Hosts that "hang" take no new connection at all (their accept queue
// is full), so a probe to them runs into its time limit.
class Hosts {
public:
    Hosts(const std::vector<std::uint8_t>& listening, const std::vector<std::uint8_t>& hanging) {
        for (int attempt = 0; attempt < 20 && !ready_; ++attempt) {
            close_all();
            ready_ = open(listening, hanging);
        }
    }
    ~Hosts() { close_all(); }

    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }

private:
    bool open(const std::vector<std::uint8_t>& listening, const std::vector<std::uint8_t>& hanging) {
        // 127.0.0.1 holds the port without listening, so that no other program's listener there can
        // answer the scan.
        int reserve = bind_fixture(1, 0, std::nullopt);
        if (reserve < 0) return false;
        fds_.push_back(reserve);
        port_ = port_of(reserve);
        for (std::uint8_t last : listening) {
            if (last == 1) continue;
            int fd = bind_fixture(last, port_, 16);
            if (fd < 0) return false;
            fds_.push_back(fd);
        }
        if (std::find(listening.begin(), listening.end(), 1) != listening.end()) {
            ::close(reserve);
            fds_.erase(fds_.begin());
            int fd = bind_fixture(1, port_, 16);
            if (fd < 0) return false;
            fds_.push_back(fd);
        }
        for (std::uint8_t last : hanging) {
            int fd = bind_fixture(last, port_, 0);
            if (fd < 0) return false;
            fds_.push_back(fd);
            // One connection that is never accepted fills a queue of length 0.
            int filler = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = loopback_address(last, port_);
            if (::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
            fds_.push_back(filler);
        }
        return true;
    }

    void close_all() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

    std::vector<int> fds_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

Ipv4Address local(std::uint8_t last) { return Ipv4Address{{127, 0, 0, last}}; }

class LanScanTest : public ::testing::Test {
protected:
    void TearDown() override { reset_lan_scan_seam_for_tests(); }

    test::HttpReply scan(std::optional<Ipv4Address> own, std::uint16_t port,
                         std::chrono::milliseconds probe_time_limit = kQuestProbeTimeLimit) {
        set_lan_scan_seam_for_tests(LanScanSeam{
            .local_address = [own] { return own; }, .probe_port = port, .probe_time_limit = probe_time_limit});
        return test::http_request(server_.port(), "GET", "/scan");
    }

    static http::Service scan_service() {
        http::Router router;
        router.get("/scan", scan_handler);
        return std::move(router).into_service();
    }

    test::TestServer server_{scan_service()};
};

struct ScanRow {
    const char* name;
    std::optional<std::uint8_t> own;  // nothing: no local address
    std::vector<std::uint8_t> listening;
    std::vector<std::uint8_t> hanging;
    std::string reply;
};

class LanScanRowsTest : public LanScanTest, public ::testing::WithParamInterface<ScanRow> {};

TEST_P(LanScanRowsTest, AnswersTheLowestHostThatAccepted) {
    const ScanRow& row = GetParam();
    Hosts hosts(row.listening, row.hanging);
    ASSERT_TRUE(hosts.ready());

    const auto started = std::chrono::steady_clock::now();
    test::HttpReply reply = scan(row.own ? std::optional(local(*row.own)) : std::nullopt, hosts.port());
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, row.reply);
    if (!row.hanging.empty()) {
        EXPECT_GE(took, 290ms) << "a lower host still pending is waited for";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scans, LanScanRowsTest,
    ::testing::Values(
        ScanRow{"OtherHostFound", 20, {37}, {}, R"({"ip":"127.0.0.37"})"},
        ScanRow{"OwnAddressNotProbed", 20, {20, 37}, {}, R"({"ip":"127.0.0.37"})"},
        ScanRow{"LowestWins", 20, {37, 12}, {}, R"({"ip":"127.0.0.12"})"},
        ScanRow{"HighestHost", 20, {254}, {}, R"({"ip":"127.0.0.254"})"},
        ScanRow{"LowerHostThatNeverAnswersTimesOut", 20, {37}, {12}, R"({"ip":"127.0.0.37"})"},
        ScanRow{"OnlyOwnAddressListens", 1, {1}, {}, R"({"ip":null})"},
        ScanRow{"NobodyListens", 20, {}, {}, R"({"ip":null})"},
        ScanRow{"NobodyAnswersInTime", 20, {}, {5}, R"({"ip":null})"},
        ScanRow{"NoLocalAddress", std::nullopt, {12}, {}, R"({"ip":null})"}),
    [](const ::testing::TestParamInfo<ScanRow>& info) { return std::string(info.param.name); });

TEST_F(LanScanTest, SilentHostsAreProbedAtOnce) {
    Hosts hosts({37}, {5, 6, 7, 8, 9});
    ASSERT_TRUE(hosts.ready());
    // Each silent host holds its probe for 4 s: one after the other they would outlast the
    // client's wait for the reply, side by side they cost 4 s in all.
    test::HttpReply reply = scan(local(20), hosts.port(), std::chrono::seconds(4));
    EXPECT_EQ(reply.body, R"({"ip":"127.0.0.37"})");
}

TEST_F(LanScanTest, AHitIsAnsweredWithoutWaitingForHigherHosts) {
    Hosts hosts({5}, {200});
    ASSERT_TRUE(hosts.ready());
    // The silent higher host would hold the scan for an hour, far beyond the client's wait for the
    // reply: the reply comes only if the scan does not wait for it.
    test::HttpReply reply = scan(local(20), hosts.port(), std::chrono::hours(1));
    EXPECT_EQ(reply.body, R"({"ip":"127.0.0.5"})");
}

}  // namespace
}  // namespace qv
