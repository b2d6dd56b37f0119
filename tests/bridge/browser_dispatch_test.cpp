// The dispatcher of the web app's messages, driven through a real /game-link link: enabling and
// disabling the Buttplug server, the status replies, and the toys announced to game clients.

#include "bridge/browser_dispatch.hpp"
#include "link/browser_devices.hpp"

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/proxy.hpp"
#include "core/config.hpp"
#include "devices/handy_state.hpp"
#include "devices/tcode_server.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "link/buttplug_messages.hpp"
#include "link/buttplug_server.hpp"
#include "link/game_link_state.hpp"
#include "support/bridge_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/parsed_json.hpp"
#include "support/raw_ws_client.hpp"
#include "support/test_server.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kStopAll = R"({"cmd":"StopAllDevices","data":{"Id":0},"type":"buttplug-cmd"})";
constexpr std::string_view kDisabled = R"({"listening":false,"port":0,"type":"server-status"})";
constexpr std::string_view kStopped = "[buttplug] server stopped";

std::string enabled_text(std::uint16_t port) {
    return R"({"error":null,"listening":true,"port":)" + std::to_string(port) + R"(,"type":"server-status"})";
}

std::string enable_message(std::uint64_t port) {
    return R"({"type":"enable","port":)" + std::to_string(port) + "}";
}

std::string listening_line(std::uint16_t port) {
    return "[buttplug] server listening on 127.0.0.1:" + std::to_string(port);
}

using test::eventually;

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

using test::parsed;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Holds 127.0.0.1:port as a listener, as another program would. Port 0 picks a free one.
class PortHolder {
  public:
    PortHolder() : PortHolder(0) {}
    explicit PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address = loopback(port);
        socklen_t size = sizeof address;
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0 &&
                 ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
        port_ = ntohs(address.sin_port);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    ~PortHolder() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool bound() const { return bound_; }
    std::uint16_t port() const { return port_; }

  private:
    int fd_;
    bool bound_ = false;
    std::uint16_t port_ = 0;
};

struct ServerState {
    bool listening;
    std::uint16_t port;
    bool has_task;
};

ServerState server_state() {
    return with_game_link([](GameLinkState& s) { return ServerState{s.listening, s.port, s.accept_task.has_value()}; });
}

// The real bridge on an ephemeral port and one /game-link link; the Buttplug server is not running.
class DispatchTest : public test::BridgeFixture<::testing::Test> {
  protected:
    void SetUp() override {
        BridgeFixture::SetUp();
        if (HasFatalFailure()) return;
        link_ = open_link();
        ASSERT_TRUE(link_);
    }

    void TearDown() override {
        stop_bridge();
        more_links_.clear();
        link_.reset();
        BridgeFixture::TearDown();
    }

    void send(const std::string& text) { ASSERT_TRUE(link_->send_text(text)); }

    std::optional<std::string> request(const std::string& text) {
        EXPECT_TRUE(link_->send_text(text));
        return link_->read();
    }

    void enable(std::uint16_t port) { ASSERT_EQ(request(enable_message(port)), enabled_text(port)); }

    std::unique_ptr<test::RawWsClient> connect_game(std::uint16_t port, std::uint64_t id) {
        auto client = std::make_unique<test::RawWsClient>();
        EXPECT_EQ(client->connect(port, "/"), 101);
        EXPECT_TRUE(eventually([&] {
            return with_game_link([&](GameLinkState& state) { return state.game_clients.contains(id); });
        }));
        return client;
    }

    static std::optional<std::string> ask(test::RawWsClient& client, const std::string& frame) {
        EXPECT_TRUE(client.send_text(frame));
        return client.read();
    }

    std::unique_ptr<test::RawWsClient> link_;
    std::vector<std::unique_ptr<test::RawWsClient>> more_links_;
};

// --- enable and disable ---

TEST_F(DispatchTest, EnableStartsTheServerOnTheRequestedPort) {
    const std::uint16_t port = test::free_loopback_port();
    LogCapture capture;
    enable(port);
    EXPECT_TRUE(capture.wait_for(listening_line(port)));
    // The stop that runs first found nothing to stop.
    EXPECT_FALSE(capture.contains(kStopped));
    EXPECT_TRUE(test::accepts_connections(port));
    auto state = server_state();
    EXPECT_TRUE(state.listening);
    EXPECT_EQ(state.port, port);
    EXPECT_TRUE(state.has_task);
    EXPECT_EQ(link_->read(200ms), std::nullopt);  // one reply, nothing else
}

TEST_F(DispatchTest, PortRule) {
    // Only a non-negative integer counts, by its low 16 bits; anything else means 12345. Holding
    // 12345 ourselves makes those rows answer the same way on any machine without binding it.
    PortHolder default_port(BUTTPLUG_DEFAULT_PORT);
    const std::uint16_t free = test::free_loopback_port();
    struct Row {
        std::string message;
        std::uint16_t port;
    };
    const std::vector<Row> rows = {
        {enable_message(free + 65536ull), free},
        {enable_message(free + 3ull * 65536ull), free},
        {R"({"type":"enable"})", BUTTPLUG_DEFAULT_PORT},
        {R"({"type":"enable","port":null})", BUTTPLUG_DEFAULT_PORT},
        {R"({"type":"enable","port":-1})", BUTTPLUG_DEFAULT_PORT},
        {R"({"type":"enable","port":9000.0})", BUTTPLUG_DEFAULT_PORT},
        {R"({"type":"enable","port":9000.5})", BUTTPLUG_DEFAULT_PORT},
        {R"({"type":"enable","port":9e3})", BUTTPLUG_DEFAULT_PORT},
        {R"({"type":"enable","port":"9000"})", BUTTPLUG_DEFAULT_PORT},
        {R"({"type":"enable","port":[9000]})", BUTTPLUG_DEFAULT_PORT},
        {R"({"type":"enable","port":99999999999999999999999})", BUTTPLUG_DEFAULT_PORT},
    };
    for (const auto& row : rows) {
        auto reply = request(row.message);
        ASSERT_TRUE(reply.has_value()) << row.message;
        // A running server is stopped before each new port.
        if (*reply == kStopAll) reply = link_->read();
        ASSERT_TRUE(reply.has_value()) << row.message;
        const Json status = parsed(*reply);
        EXPECT_EQ(status.at("port"), row.port) << row.message;
        if (row.port == BUTTPLUG_DEFAULT_PORT) {
            EXPECT_EQ(status.at("listening"), false) << row.message;
            EXPECT_EQ(status.at("error").get<std::string>().rfind("port_in_use: ", 0), 0u) << row.message;
        } else {
            EXPECT_EQ(*reply, enabled_text(row.port)) << row.message;
        }
    }
}

TEST_F(DispatchTest, PortZeroLetsTheSystemChooseButReportsZero) {
    LogCapture capture;
    enable(0);
    EXPECT_TRUE(capture.wait_for(listening_line(0)));
    EXPECT_TRUE(server_state().listening);
    // The same "port" again keeps it.
    enable(0);
    EXPECT_EQ(capture.count("[buttplug] server listening"), 1u);
}

TEST_F(DispatchTest, EnableOnTheSamePortKeepsServerAndClients) {
    const std::uint16_t port = test::free_loopback_port();
    enable(port);
    auto client = connect_game(port, 0);
    ASSERT_EQ(ask(*client, R"([{"RequestServerInfo":{"Id":1,"MessageVersion":1}}])").has_value(), true);

    LogCapture capture;
    enable(port);
    enable(port);
    EXPECT_EQ(link_->read(200ms), std::nullopt);
    EXPECT_EQ(capture.count("[buttplug]"), 0u);
    EXPECT_EQ(ask(*client, R"([{"Ping":{"Id":2}}])"), R"([{"Ok":{"Id":2}}])");
    with_game_link([](GameLinkState& state) {
        EXPECT_TRUE(state.game_clients.contains(0));
        EXPECT_EQ(state.client_versions.at(0), 1u);
    });
}

TEST_F(DispatchTest, EnableOnAnotherPortStopsFirstThenListens) {
    const std::uint16_t first = test::free_loopback_port();
    const std::uint16_t second = test::free_loopback_port();
    ASSERT_NE(first, second);
    enable(first);
    auto client = connect_game(first, 0);

    LogCapture capture;
    send(enable_message(second));
    EXPECT_EQ(link_->read(), kStopAll);
    EXPECT_EQ(link_->read(), enabled_text(second));
    ASSERT_TRUE(capture.wait_for(listening_line(second)));
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(ends_with(lines[0], kStopped)) << lines[0];
    EXPECT_TRUE(ends_with(lines[1], listening_line(second))) << lines[1];

    EXPECT_FALSE(test::accepts_connections(first));  // a stop releases the port before it returns
    EXPECT_TRUE(test::accepts_connections(second));
    auto state = server_state();
    EXPECT_TRUE(state.listening);
    EXPECT_EQ(state.port, second);
    // The old server's client is detached: its Ping is no longer answered.
    ASSERT_TRUE(client->send_text(R"([{"Ping":{"Id":1}}])"));
    EXPECT_EQ(client->read(300ms), std::nullopt);
}

TEST_F(DispatchTest, TakenPortIsReportedAndLeavesTheServerStopped) {
    PortHolder taken;
    ASSERT_TRUE(taken.bound());
    const std::uint16_t running = test::free_loopback_port();
    enable(running);

    LogCapture capture;
    send(enable_message(taken.port()));
    EXPECT_EQ(link_->read(), kStopAll);  // the server on the other port is gone either way
    auto reply = link_->read();
    ASSERT_TRUE(reply.has_value());
    const Json status = parsed(*reply);
    EXPECT_EQ(status.size(), 4u);
    EXPECT_EQ(status.at("type"), "server-status");
    EXPECT_EQ(status.at("listening"), false);
    EXPECT_EQ(status.at("port"), taken.port());
    const std::string error = status.at("error").get<std::string>();
    ASSERT_EQ(error.rfind("port_in_use: ", 0), 0u) << error;

    // The log line carries the same error text as the reply.
    const std::string bind_line = "[buttplug] bind :" + std::to_string(taken.port()) + " failed: " + error.substr(13);
    ASSERT_TRUE(capture.wait_for(bind_line));
    EXPECT_FALSE(capture.contains("[buttplug] server listening"));
    auto state = server_state();
    EXPECT_FALSE(state.listening);
    EXPECT_FALSE(state.has_task);
    EXPECT_FALSE(test::accepts_connections(running));  // a stop releases the port before it returns

    // Once the port is free again the same request succeeds.
    taken.release();
    enable(taken.port());
}

TEST_F(DispatchTest, AStopFreesThePortForTheNextStart) {
    // The web app switching back and forth must never find its own old listener in the way.
    const std::uint16_t first = test::free_loopback_port();
    const std::uint16_t second = test::free_loopback_port();
    constexpr int kRounds = 40;
    for (int i = 0; i < kRounds; ++i) {
        send(enable_message(first));
        send(R"({"type":"disable"})");
        send(enable_message(first));
        send(enable_message(second));
    }
    std::vector<std::string> failures;
    for (int statuses = 0; statuses < 4 * kRounds;) {
        auto text = link_->read();
        ASSERT_TRUE(text.has_value()) << "after " << statuses << " replies";
        const Json message = parsed(*text);
        if (message.at("type") != "server-status") continue;
        ++statuses;
        if (message.contains("error") && !message.at("error").is_null()) failures.push_back(*text);
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    EXPECT_TRUE(test::accepts_connections(second));
}

TEST_F(DispatchTest, DisableWithNothingRunning) {
    LogCapture capture;
    EXPECT_EQ(request(R"({"type":"disable"})"), kDisabled);
    EXPECT_EQ(request(R"({"type":"disable","port":5})"), kDisabled);
    EXPECT_EQ(link_->read(200ms), std::nullopt);
    EXPECT_EQ(capture.count("[buttplug]"), 0u);
}

TEST_F(DispatchTest, DisabledServerLeavesItsClientsDetached) {
    const std::uint16_t port = test::free_loopback_port();
    enable(port);
    auto client = connect_game(port, 0);
    ASSERT_TRUE(ask(*client, R"([{"RequestServerInfo":{"Id":1,"MessageVersion":2}}])").has_value());

    LogCapture capture;
    send(R"({"type":"disable"})");
    EXPECT_EQ(link_->read(), kStopAll);
    EXPECT_EQ(link_->read(), kDisabled);
    EXPECT_TRUE(capture.wait_for(kStopped));
    EXPECT_FALSE(test::accepts_connections(port));  // a stop releases the port before it returns
    with_game_link([](GameLinkState& state) {
        EXPECT_TRUE(state.game_clients.empty());
        EXPECT_EQ(state.client_versions.count(0), 1u);  // kept until the connection ends
        EXPECT_FALSE(state.listening);
    });
    EXPECT_EQ(server_state().port, port);  // the last port stays, meaningless while stopped

    // Still connected: device commands reach the web app, replies go nowhere.
    ASSERT_TRUE(client->send_text(R"([{"ScalarCmd":{"Id":4,"DeviceIndex":0,"Scalars":[]}},{"Ping":{"Id":5}}])"));
    EXPECT_EQ(link_->read(), R"({"cmd":"ScalarCmd","data":{"DeviceIndex":0,"Id":4,"Scalars":[]},"type":"buttplug-cmd"})");
    EXPECT_EQ(client->read(300ms), std::nullopt);

    // A new start does not take it back.
    enable(port);
    ASSERT_TRUE(client->send_text(R"([{"Ping":{"Id":6}}])"));
    EXPECT_EQ(client->read(300ms), std::nullopt);

    // Its end is the end of the last client: another stop message.
    client->close();
    EXPECT_EQ(link_->read(), kStopAll);
    EXPECT_TRUE(capture.wait_for("[buttplug] game client 0 disconnected"));
    EXPECT_TRUE(eventually([] {
        return with_game_link([](GameLinkState& state) { return state.client_versions.empty(); });
    }));
}

TEST_F(DispatchTest, OnlyTheEndOfTheNewestLinkStopsTheServer) {
    const std::uint16_t port = test::free_loopback_port();
    auto* newer = more_links_.emplace_back(open_link()).get();
    ASSERT_TRUE(newer);
    // The older link still dispatches; its replies go to the newer one.
    ASSERT_TRUE(link_->send_text(enable_message(port)));
    EXPECT_EQ(newer->read(), enabled_text(port));

    LogCapture stale;
    link_->close();
    ASSERT_TRUE(stale.wait_for("[buttplug] stale /game-link bridge 1 closed, newer one still active"));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stale.contains(kStopped));
    EXPECT_TRUE(test::accepts_connections(port));

    LogCapture ended;
    newer->close();
    ASSERT_TRUE(ended.wait_for("[buttplug] browser /game-link disconnected, shutting server down"));
    ASSERT_TRUE(ended.wait_for(kStopped));
    EXPECT_FALSE(test::accepts_connections(port));  // a stop releases the port before it returns
    EXPECT_FALSE(server_state().listening);
}

TEST_F(DispatchTest, UnknownTypesAreLoggedAndGetNoReply) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"({"type":"Enable","port":1})", "Enable"},
        {R"({"type":"enable ","port":1})", "enable "},
        {R"({"type":"DISABLE"})", "DISABLE"},
        {R"({"type":5})", ""},
        {R"({"port":1})", ""},
        {R"(["enable"])", ""},
        {R"("enable")", ""},
        {"7", ""},
        {"null", ""},
    };
    LogCapture capture;
    for (const auto& [message, type] : rows) send(message);
    // The disable's reply is the first thing the link receives.
    EXPECT_EQ(request(R"({"type":"disable"})"), kDisabled);
    std::vector<std::string> logged;
    for (const auto& line : capture.lines()) {
        auto at = line.find("[buttplug] unknown browser msg type: ");
        if (at != std::string::npos) logged.push_back(line.substr(at + 37));
    }
    ASSERT_EQ(logged.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(logged[i], rows[i].second) << rows[i].first;
    EXPECT_FALSE(server_state().listening);
}

// --- toys announced to game clients ---

const std::string kToy = R"({"DeviceName":"Toy","DeviceDisplayName":"d","DeviceMessages":{"ScalarCmd":)"
                         R"([{"ActuatorType":"Vibrate","StepCount":20}],"StopDeviceCmd":{}}})";

TEST_F(DispatchTest, ToysReachEveryClientInItsOwnVersion) {
    const std::uint16_t port = test::free_loopback_port();
    enable(port);
    auto old_client = connect_game(port, 0);
    ASSERT_TRUE(ask(*old_client, R"([{"RequestServerInfo":{"Id":1,"MessageVersion":1}}])").has_value());
    auto new_client = connect_game(port, 1);  // no handshake: served as the newest version

    send(R"({"type":"toy-added","backend_key":"lush","descriptor":)" + kToy + "}");
    EXPECT_EQ(old_client->read(),
              R"([{"DeviceAdded":{"DeviceIndex":0,"DeviceMessages":{"SingleMotorVibrateCmd":{},"StopDeviceCmd":{},)"
              R"("VibrateCmd":{"FeatureCount":1}},"DeviceName":"Toy","Id":0}}])");
    EXPECT_EQ(new_client->read(),
              R"([{"DeviceAdded":{"DeviceDisplayName":"d","DeviceIndex":0,"DeviceMessages":{"ScalarCmd":)"
              R"([{"ActuatorType":"Vibrate","StepCount":20}],"StopDeviceCmd":{}},"DeviceName":"Toy","Id":0}}])");

    struct Row {
        std::string message;
        std::string added;  // what every client receives
    };
    const std::vector<Row> rows = {
        // No descriptor: an empty object gets the index.
        {R"({"type":"toy-added","backend_key":"lush"})", R"([{"DeviceAdded":{"DeviceIndex":1,"Id":0}}])"},
        // Not an object: stored and announced as it is.
        {R"({"type":"toy-added","backend_key":"x","descriptor":null})", R"([{"DeviceAdded":null}])"},
        {R"({"type":"toy-added","backend_key":"x","descriptor":[1]})", R"([{"DeviceAdded":[1]}])"},
        // The web app's own index is replaced by the program's.
        {R"({"type":"toy-added","backend_key":"x","descriptor":{"DeviceIndex":99}})",
         R"([{"DeviceAdded":{"DeviceIndex":4,"Id":0}}])"},
        // A key that is not text counts as the empty key.
        {R"({"type":"toy-added","backend_key":7,"descriptor":{}})", R"([{"DeviceAdded":{"DeviceIndex":5,"Id":0}}])"},
        {R"({"type":"toy-added","descriptor":{}})", R"([{"DeviceAdded":{"DeviceIndex":6,"Id":0}}])"},
    };
    for (const auto& row : rows) {
        send(row.message);
        EXPECT_EQ(old_client->read(), row.added) << row.message;
        EXPECT_EQ(new_client->read(), row.added) << row.message;
    }
    with_game_link([](GameLinkState& state) {
        EXPECT_EQ(state.devices.size(), 7u);
        EXPECT_EQ(state.next_device_index, 7u);
        EXPECT_EQ(state.devices.at(2).descriptor, Json(nullptr));
        EXPECT_EQ(state.devices.at(5).backend_key, "");
        EXPECT_EQ(state.devices.at(6).backend_key, "");
    });

    // Unknown keys and keys that are not text remove nothing and send nothing.
    send(R"({"type":"toy-removed","backend_key":"nobody"})");
    send(R"({"type":"toy-removed","backend_key":7})");
    send(R"({"type":"toy-removed"})");
    // One removal takes every device with the key, in one frame per client.
    LogCapture capture;
    send(R"({"type":"toy-removed","backend_key":"lush"})");
    for (auto* client : {old_client.get(), new_client.get()}) {
        auto frame = client->read();
        ASSERT_TRUE(frame.has_value());
        std::multiset<std::string> removed;
        for (const auto& message : parsed(*frame)) removed.insert(json::compact(message));
        EXPECT_EQ(removed, (std::multiset<std::string>{R"({"DeviceRemoved":{"DeviceIndex":0,"Id":0}})",
                                                        R"({"DeviceRemoved":{"DeviceIndex":1,"Id":0}})"}));
    }
    send(R"({"type":"toy-removed","backend_key":""})");
    for (auto* client : {old_client.get(), new_client.get()}) {
        auto frame = client->read();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(parsed(*frame).size(), 2u) << *frame;  // indexes 5 and 6
    }
    EXPECT_EQ(old_client->read(200ms), std::nullopt);
    EXPECT_EQ(capture.count("[buttplug]"), 0u);
    EXPECT_EQ(link_->read(200ms), std::nullopt);  // toy messages are never answered
    with_game_link([](GameLinkState& state) {
        EXPECT_EQ(state.devices.size(), 3u);
        EXPECT_EQ(state.next_device_index, 7u);  // indexes are not reused
    });
}

// --- faults that must not happen ---

TEST_F(DispatchTest, OverlappingEnablesFromTwoLinksLeaveOnlyTheDescribedServer) {
    auto* newer = more_links_.emplace_back(open_link()).get();
    ASSERT_TRUE(newer);
    std::vector<std::uint16_t> ports;
    {
        PortHolder holders[4];  // held together so the four ports differ
        for (auto& holder : holders) {
            ASSERT_TRUE(holder.bound());
            ports.push_back(holder.port());
        }
    }

    // Both links fire their messages without waiting; every reply goes to the newer link.
    constexpr int kEach = 60;
    auto fire = [&](test::RawWsClient& link, std::uint16_t a, std::uint16_t b) {
        for (int i = 0; i < kEach; ++i) {
            const std::string message = i % 7 == 6 ? R"({"type":"disable"})" : enable_message(i % 2 ? a : b);
            if (!link.send_text(message)) return;
        }
    };
    {
        std::jthread older_thread([&] { fire(*link_, ports[0], ports[1]); });
        std::jthread newer_thread([&] { fire(*newer, ports[2], ports[3]); });
    }
    int statuses = 0;
    int failed_binds = 0;
    while (statuses < 2 * kEach) {
        auto text = newer->read();
        ASSERT_TRUE(text.has_value()) << "after " << statuses << " replies";
        const Json message = parsed(*text);
        if (message.at("type") != "server-status") continue;
        ++statuses;
        if (message.contains("error") && !message.at("error").is_null()) ++failed_binds;
    }
    // Every port was free but for our own listeners, and each stop released its port at once.
    EXPECT_EQ(failed_binds, 0);

    const auto state = server_state();
    EXPECT_TRUE(state.listening);
    EXPECT_TRUE(state.has_task);
    for (auto port : ports) EXPECT_EQ(test::accepts_connections(port), state.port == port) << "port " << port;
    // And it stays that way: nothing left over starts later.
    std::this_thread::sleep_for(100ms);
    for (auto port : ports) EXPECT_EQ(test::accepts_connections(port), state.port == port) << "port " << port;
}

// The web app's three servers, by the names of their messages and where a client finds them.
struct Switched {
    std::string enable;
    std::string disable;
    std::string status;
    std::uint16_t port;
};

std::string enable_on(const Switched& server) {
    return R"({"type":")" + server.enable + R"(","port":)" + std::to_string(server.port) + "}";
}

std::string disable_of(const Switched& server) { return R"({"type":")" + server.disable + R"("})"; }

// On the program's own two workers: stops that blocked a worker until a closer that needs a worker
// had run froze the bridge, and a stop that gave up before its listener had closed made the next
// enable on that port fail.
class DispatchOnTwoWorkersTest : public DispatchTest {
  protected:
    DispatchOnTwoWorkersTest() { bridge_workers_ = 2; }
};

TEST_F(DispatchOnTwoWorkersTest, TwoLinksTogglingEveryServerKeepTheBridgeAnsweringAndEndAsLastAsked) {
    auto* newer = more_links_.emplace_back(open_link()).get();
    ASSERT_TRUE(newer);
    std::vector<Switched> servers;
    {
        PortHolder holders[3];  // held together so the three ports differ
        servers = {{"enable", "disable", "server-status", holders[0].port()},
                   {"tcode-enable", "tcode-disable", "tcode-status", holders[1].port()},
                   {"handy-emu-enable", "handy-emu-disable", "handy-emu-status", holders[2].port()}};
    }
    // Both links end with the same message per server, so the last one handled is known: the
    // Buttplug and Handy servers on, the T-Code server off.
    const std::vector<std::string> last = {enable_on(servers[0]), disable_of(servers[1]), enable_on(servers[2])};

    constexpr int kCycles = 40;
    auto fire = [&](test::RawWsClient& link) {
        for (int i = 0; i < kCycles; ++i) {
            for (const auto& server : servers) {
                if (!link.send_text(enable_on(server)) || !link.send_text(disable_of(server))) return;
            }
        }
        for (const auto& message : last) {
            if (!link.send_text(message)) return;
        }
    };
    std::vector<int> health;
    std::jthread health_thread([&](std::stop_token toggling) {
        while (!toggling.stop_requested()) health.push_back(test::http_request(port(), "GET", "/healthz").status);
    });
    {
        std::jthread older_thread([&] { fire(*link_); });
        std::jthread newer_thread([&] { fire(*newer); });
    }

    // Every reply goes to the newer link.
    const int expected = 2 * (kCycles * 2 * static_cast<int>(servers.size()) + static_cast<int>(last.size()));
    int statuses = 0;
    std::vector<std::string> failed;
    while (statuses < expected) {
        auto text = newer->read();
        ASSERT_TRUE(text.has_value()) << "after " << statuses << " replies";
        const Json message = parsed(*text);
        if (!message.at("type").get<std::string>().ends_with("-status")) continue;
        ++statuses;
        if (message.contains("error") && !message.at("error").is_null()) failed.push_back(*text);
    }
    health_thread.request_stop();
    health_thread.join();
    EXPECT_TRUE(failed.empty()) << failed.size() << " enables failed, the first: " << failed.front();
    ASSERT_FALSE(health.empty());
    EXPECT_EQ(std::count(health.begin(), health.end(), 200), static_cast<long>(health.size()));

    EXPECT_TRUE(test::accepts_connections(servers[0].port));
    EXPECT_TRUE(with_game_link([&](GameLinkState& s) { return s.listening && s.port == servers[0].port; }));
    EXPECT_FALSE(test::accepts_connections(servers[1].port));
    EXPECT_FALSE(with_tcode_state([](TcodeState& s) { return s.listening || s.accept_task || s.flush_task; }));
    EXPECT_EQ(test::http_request(servers[2].port, "GET", "/api/v2/connected").status, 200);
    EXPECT_TRUE(with_handy_state([&](HandyState& s) { return s.listening && s.port == servers[2].port; }));
}

TEST_F(DispatchTest, DeepAndBrokenFramesLeaveTheLinkWorking) {
    const std::vector<std::string> frames = {
        std::string(100000, '['),
        std::string(100000, '[') + std::string(100000, ']'),
        [] {
            std::string deep;
            for (int i = 0; i < 20000; ++i) deep += R"({"type":)";
            return deep;
        }(),
        R"({"type":"enable")",
        "]]]]",
        "1e999999",
        R"({"type":"enable","port":1}{"type":"enable"})",
        "\x01\x02 garbage \x7f",
        "",
        // A descriptor nested as deep as the reader allows is still stored and announced.
        R"({"type":"toy-added","descriptor":)" + std::string(100, '[') + std::string(100, ']') + "}",
    };
    LogCapture capture;
    for (const auto& frame : frames) send(frame);
    EXPECT_EQ(request(R"({"type":"disable"})"), kDisabled);
    EXPECT_FALSE(capture.contains("failed"));
    EXPECT_FALSE(capture.contains("disconnected"));
    with_game_link([](GameLinkState& state) {
        EXPECT_TRUE(state.browser.has_value());
        EXPECT_EQ(state.devices.size(), 1u);
    });
    const std::uint16_t port = test::free_loopback_port();
    enable(port);
}

}  // namespace
}  // namespace qv
