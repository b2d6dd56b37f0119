// The Buttplug server as game clients see it: started through the web app's /game-link link and
// driven with raw WebSocket clients on loopback.

#include "link/buttplug_server.hpp"

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/proxy.hpp"
#include "core/config.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "link/buttplug_messages.hpp"
#include "link/game_link_state.hpp"
#include "support/bridge_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/parsed_json.hpp"
#include "support/raw_ws_client.hpp"
#include "support/scoped_peer_limits.hpp"
#include "support/test_server.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Exact text the web app receives when every device must stop: when the last game client leaves
// and when the server is disabled.
constexpr std::string_view kStopAll = R"({"cmd":"StopAllDevices","data":{"Id":0},"type":"buttplug-cmd"})";
// Exact status the web app receives once the server is disabled.
constexpr std::string_view kDisabled = R"({"listening":false,"port":0,"type":"server-status"})";

// Status text for a successful enable on port, with a null error.
std::string enabled_text(std::uint16_t port) {
    return R"({"error":null,"listening":true,"port":)" + std::to_string(port) + R"(,"type":"server-status"})";
}

using test::eventually;

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Log lines are the message behind a time prefix: a line is "exactly" a message when it ends with it.
std::size_t count_exact(const LogCapture& capture, std::string_view message) {
    // One log line per message, counted only when the line ends with it, so a longer message with
    // the same start is not counted.
    std::size_t n = 0;
    for (const auto& line : capture.lines()) n += ends_with(line, message) ? 1 : 0;
    return n;
}

using test::parsed;

// The IPv4 loopback address for port, in network byte order as connect() expects.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// The id the server will give the next game client; ids start at 0 and are not reused.
std::uint64_t next_client_id() {
    return with_game_link([](GameLinkState& state) { return state.next_client_id; });
}

bool registered(std::uint64_t client) {
    return with_game_link([&](GameLinkState& state) { return state.game_clients.contains(client); });
}

// The message version stored for client, or none before its handshake and after it leaves.
std::optional<std::uint64_t> stored_version(std::uint64_t client) {
    return with_game_link([&](GameLinkState& state) -> std::optional<std::uint64_t> {
        auto found = state.client_versions.find(client);
        if (found == state.client_versions.end()) return std::nullopt;
        return found->second;
    });
}

// The real bridge on an ephemeral port, one /game-link link, and the Buttplug server enabled on a
// free port through that link.
template <class Base>
class ButtplugFixture : public test::BridgeFixture<Base> {
  protected:
    using Bridge = test::BridgeFixture<Base>;

    // Opens the one /game-link link and enables the server on a free loopback port; the capture
    // exists before the enable so the listening line cannot be missed.
    void SetUp() override {
        Bridge::SetUp();
        // A fatal failure in the base setup leaves nothing to build on.
        if (this->HasFatalFailure()) return;
        link_ = this->open_link();
        ASSERT_TRUE(link_);
        port_ = test::free_loopback_port();
        LogCapture capture;
        ASSERT_TRUE(link_->send_text(R"({"type":"enable","port":)" + std::to_string(port_) + "}"));
        // The status reply reaches the link before the listening log line is checked.
        ASSERT_EQ(link_->read(), enabled_text(port_));
        ASSERT_TRUE(capture.wait_for("[buttplug] server listening on 127.0.0.1:" + std::to_string(port_)));
    }

    void TearDown() override {
        // The bridge is stopped while link_ is still open, and the client is released only
        // afterwards.
        this->stop_bridge();
        link_.reset();
        Bridge::TearDown();
    }

    // A game client, back once the server has registered it under `id`.
    std::unique_ptr<test::RawWsClient> connect_game(std::uint64_t id, const std::string& target = "/") {
        // Waits both for the id counter to pass id and for id to appear in game_clients, so the
        // caller can rely on the registration at once.
        auto client = std::make_unique<test::RawWsClient>();
        EXPECT_EQ(client->connect(port_, target), 101);
        EXPECT_TRUE(eventually([&] { return next_client_id() > id; }));
        EXPECT_TRUE(eventually([&] {
            return with_game_link([&](GameLinkState& state) { return state.game_clients.contains(id); });
        }));
        return client;
    }

    // Sends a frame and returns the next frame the client receives.
    static std::optional<std::string> ask(test::RawWsClient& client, const std::string& frame) {
        // Only the first reply frame is returned; later frames stay queued for the next read.
        EXPECT_TRUE(client.send_text(frame));
        return client.read();
    }

    // Sends `frame` and then a Ping; the client must receive exactly `replies` before the Ping's Ok.
    static void expect_replies(test::RawWsClient& client, const std::string& frame,
                               const std::vector<std::string>& replies) {
        ASSERT_TRUE(client.send_text(frame));
        // A barrier: frames are handled in order, so this Ping's Ok comes after every reply to
        // frame, and anything other than replies arriving first fails.
        ASSERT_TRUE(client.send_text(R"([{"Ping":{"Id":424242}}])"));
        for (const auto& reply : replies) EXPECT_EQ(client.read(), reply) << frame;
        EXPECT_EQ(client.read(), R"([{"Ok":{"Id":424242}}])") << frame;
    }

    void send_link(const std::string& text) { ASSERT_TRUE(link_->send_text(text)); }

    // Waits until the link session has handled everything sent so far.
    void sync_link() {
        // The link is handled in order, so the disable's two replies, stop-all then disabled, show
        // that all earlier link messages are done; the enable restarts the server on the same
        // port.
        send_link(R"({"type":"disable"})");
        ASSERT_EQ(link_->read(), kStopAll);
        ASSERT_EQ(link_->read(), kDisabled);
        send_link(R"({"type":"enable","port":)" + std::to_string(port_) + "}");
        ASSERT_EQ(link_->read(), enabled_text(port_));
    }

    // The fixture's /game-link link; it receives everything relayed to the web app.
    std::unique_ptr<test::RawWsClient> link_;
    std::uint16_t port_ = 0;
};

using ButtplugServerTest = ButtplugFixture<::testing::Test>;

// --- handshake ---

struct HandshakeCase {
    const char* name;
    std::string body;
    std::uint64_t stored;  // the clamped version
    std::string client_name;
};

// Test listings show the row's name instead of its bytes.
void PrintTo(const HandshakeCase& row, std::ostream* out) { *out << row.name; }

class ButtplugHandshakeTest : public ButtplugFixture<::testing::TestWithParam<HandshakeCase>> {};

// Each row is a handshake body with its expected stored version and logged client name.
TEST_P(ButtplugHandshakeTest, AnswersServerInfoForTheClampedVersion) {
    const auto& row = GetParam();
    auto client = connect_game(0);
    // Captured after connecting, so the first lines are this handshake's.
    LogCapture capture;
    // The reply names the stored version: a client refuses a server that claims a higher one.
    const std::string version = std::to_string(row.stored);
    const std::string full = R"([{"ServerInfo":{"BuildVersion":20,"Id":12,"MajorVersion":0,"MaxPingTime":0,)"
                             R"("MessageVersion":)" + version + R"(,"MinorVersion":2,"ServerName":"Quorvalink"}}])";
    const std::string brief =
        R"([{"ServerInfo":{"Id":12,"MaxPingTime":0,"MessageVersion":)" + version + R"(,"ServerName":"Quorvalink"}}])";
    // Stored versions 0 and 1 get the full ServerInfo with build, major and minor fields; 2 and 3
    // get the brief one.
    EXPECT_EQ(ask(*client, R"([{"RequestServerInfo":)" + row.body + "}]"), row.stored < 2 ? full : brief);
    EXPECT_EQ(count_exact(capture, "[buttplug] handshake with " + row.client_name +
                                       " (msgver requested: " + std::to_string(row.stored) + ")"),
              1u);
    EXPECT_EQ(stored_version(0), row.stored);
    // The first-use line comes before the handshake line.
    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 2u);
    // lines[0] is the first-use line, so it comes before the handshake line.
    EXPECT_TRUE(ends_with(lines[0], "[buttplug] game 0 first RequestServerInfo")) << lines[0];
}

// Versions above 3 are clamped to 3, up to 2^64 - 1; a missing, negative, fractional or text
// version is stored as 0. A name that is not a string is logged as unknown, while an empty string
// is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ButtplugHandshakeTest,
    ::testing::Values(HandshakeCase{"v0", R"({"Id":12,"ClientName":"Game","MessageVersion":0})", 0, "Game"},
                      HandshakeCase{"v1", R"({"Id":12,"ClientName":"Game","MessageVersion":1})", 1, "Game"},
                      HandshakeCase{"v2", R"({"Id":12,"ClientName":"Game","MessageVersion":2})", 2, "Game"},
                      HandshakeCase{"v3", R"({"Id":12,"ClientName":"Game","MessageVersion":3})", 3, "Game"},
                      HandshakeCase{"v4_clamped", R"({"Id":12,"ClientName":"Game","MessageVersion":4})", 3, "Game"},
                      HandshakeCase{"v7_clamped", R"({"Id":12,"ClientName":"G","MessageVersion":7})", 3, "G"},
                      HandshakeCase{"largest_clamped", R"({"Id":12,"ClientName":"G","MessageVersion":18446744073709551615})",
                                    3, "G"},
                      // A client that names both is served by its message version.
                      HandshakeCase{"with_protocol_major",
                                    R"({"Id":12,"ClientName":"G","MessageVersion":2,"ProtocolVersionMajor":4})", 2, "G"},
                      HandshakeCase{"nothing", R"({"Id":12})", 0, "unknown"},
                      HandshakeCase{"negative", R"({"Id":12,"MessageVersion":-1})", 0, "unknown"},
                      HandshakeCase{"fraction", R"({"Id":12,"MessageVersion":2.5})", 0, "unknown"},
                      HandshakeCase{"text_version", R"({"Id":12,"MessageVersion":"2"})", 0, "unknown"},
                      HandshakeCase{"empty_name", R"({"Id":12,"ClientName":"","MessageVersion":3})", 3, ""},
                      HandshakeCase{"number_name", R"({"Id":12,"ClientName":5,"MessageVersion":3})", 3, "unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

// Clients of protocol 4 and later send ProtocolVersionMajor instead of MessageVersion.
TEST_F(ButtplugServerTest, AProtocolVersionWithoutMessageVersionIsRefusedAndStoresNothing) {
    // A numeric and a text ProtocolVersionMajor; each is tried on a fresh client, whose id follows
    // the one before.
    const std::vector<std::string> bodies = {
        R"({"Id":9,"ClientName":"Game","ProtocolVersionMajor":4,"ProtocolVersionMinor":0})",
        R"({"Id":9,"ClientName":"Game","ProtocolVersionMajor":"4"})"};
    std::uint64_t id = 0;
    for (const auto& body : bodies) {
        auto client = connect_game(id);
        LogCapture capture;
        auto reply = ask(*client, R"([{"RequestServerInfo":)" + body + "}]");
        ASSERT_TRUE(reply) << body;
        const Json error = Json::parse(*reply);
        // The reply is one Error carrying the request's Id 9 and error code 1, and its text names
        // the served range.
        ASSERT_TRUE(error.size() == 1 && error[0].contains("Error")) << *reply;
        EXPECT_EQ(error[0].at("Error").at("Id"), 9) << *reply;
        EXPECT_EQ(error[0].at("Error").at("ErrorCode"), 1) << *reply;
        const std::string text = error[0].at("Error").at("ErrorMessage").get<std::string>();
        EXPECT_NE(text.find("versions 0 to 3"), std::string::npos) << text;
        EXPECT_FALSE(stored_version(id).has_value()) << body;
        EXPECT_EQ(capture.count("(msgver requested:"), 0u) << body;
        EXPECT_EQ(count_exact(capture, "[buttplug] handshake with Game refused: only message versions 0 to 3 are served"),
                  1u);
        // The client stays connected and may still shake hands in a version it is served.
        EXPECT_EQ(ask(*client, R"([{"RequestServerInfo":{"Id":10,"MessageVersion":2}}])"),
                  R"([{"ServerInfo":{"Id":10,"MaxPingTime":0,"MessageVersion":2,"ServerName":"Quorvalink"}}])");
        // The refusal left the connection usable: a later handshake stores its version.
        EXPECT_EQ(stored_version(id), 2u);
        client->close();
        ++id;
    }
}

TEST_F(ButtplugServerTest, RepeatedHandshakeReplacesTheVersion) {
    auto client = connect_game(0);
    ask(*client, R"([{"RequestServerInfo":{"Id":1,"MessageVersion":1}}])");
    EXPECT_EQ(stored_version(0), 1u);
    EXPECT_EQ(ask(*client, R"([{"RequestServerInfo":{"Id":2,"MessageVersion":3}}])"),
              R"([{"ServerInfo":{"Id":2,"MaxPingTime":0,"MessageVersion":3,"ServerName":"Quorvalink"}}])");
    // A repeated handshake overwrites the stored version, here 1 then 3.
    EXPECT_EQ(stored_version(0), 3u);
    client->close();
    // The version goes with the connection.
    EXPECT_TRUE(eventually([] { return !stored_version(0).has_value(); }));
}

// --- device list and device announcements, per version ---

// A toy with one vibrator and one linear axis, as the web app announces it.
const std::string kToy = R"({"DeviceName":"Toy","DeviceDisplayName":"My toy","DeviceMessageTimingGap":50,)"
                         R"("DeviceMessages":{"ScalarCmd":[{"ActuatorType":"Vibrate","StepCount":20}],)"
                         R"("LinearCmd":[{"StepCount":100}],"StopDeviceCmd":{}}})";

struct ShapeCase {
    const char* name;
    std::optional<std::uint64_t> handshake;  // none: the client never sends RequestServerInfo
    std::string shape;                       // the toy as the client sees it; {N} is its DeviceIndex
};

void PrintTo(const ShapeCase& row, std::ostream* out) { *out << row.name; }

// Puts index in place of the first "{N}"; the shape must contain one.
std::string with_index(std::string shape, std::uint32_t index) {
    shape.replace(shape.find("{N}"), 3, std::to_string(index));
    return shape;
}

class ButtplugDeviceShapeTest : public ButtplugFixture<::testing::TestWithParam<ShapeCase>> {};

TEST_P(ButtplugDeviceShapeTest, ListAddedAndRemovedInTheClientsVersion) {
    const auto& row = GetParam();
    // Announced before the client connects, so the toy is in the device list as index 0.
    send_link(R"({"type":"toy-added","backend_key":"first","descriptor":)" + kToy + "}");
    ASSERT_TRUE(eventually([] { return with_game_link([](GameLinkState& s) { return s.devices.size() == 1; }); }));

    auto client = connect_game(0);
    // Without a handshake the client is served as version 3, which is why the no_handshake row
    // uses the v3 shape.
    if (row.handshake) {
        ask(*client, R"([{"RequestServerInfo":{"Id":1,"MessageVersion":)" + std::to_string(*row.handshake) + "}}]");
    }
    EXPECT_EQ(ask(*client, R"([{"RequestDeviceList":{"Id":5}}])"),
              R"([{"DeviceList":{"Devices":[)" + with_index(row.shape, 0) + R"(],"Id":5}}])");

    // A device added later arrives with "Id" 0, which sorts after every key of the descriptor.
    send_link(R"({"type":"toy-added","backend_key":"second","descriptor":)" + kToy + "}");
    std::string added = with_index(row.shape, 1);
    // Inserts ,"Id":0 before the final brace; every descriptor key starts with "D", so "Id" sorts
    // last.
    added.insert(added.size() - 1, R"(,"Id":0)");
    EXPECT_EQ(client->read(), R"([{"DeviceAdded":)" + added + "}]");

    // Removing "first" by its backend key announces index 0's removal with Id 0.
    send_link(R"({"type":"toy-removed","backend_key":"first"})");
    EXPECT_EQ(client->read(), R"([{"DeviceRemoved":{"DeviceIndex":0,"Id":0}}])");

    // The stored descriptor is still the web app's own.
    with_game_link([](GameLinkState& state) {
        // The stored descriptor is the announced one plus its DeviceIndex, not the per-version
        // shape sent to the client.
        ASSERT_EQ(state.devices.count(1), 1u);
        Json stored = parsed(kToy);
        stored["DeviceIndex"] = 1;
        EXPECT_EQ(state.devices.at(1).descriptor, stored);
        EXPECT_EQ(state.devices.at(1).backend_key, "second");
    });
}

const std::string kShapeV3 = R"({"DeviceDisplayName":"My toy","DeviceIndex":{N},"DeviceMessageTimingGap":50,)"
                             R"("DeviceMessages":{"LinearCmd":[{"StepCount":100}],"ScalarCmd":[{"ActuatorType":"Vibrate",)"
                             R"("StepCount":20}],"StopDeviceCmd":{}},"DeviceName":"Toy"})";

// The v2 and v1 shapes express the one vibrator and the one linear axis through older command
// names and feature counts; v0 lists command names only.
INSTANTIATE_TEST_SUITE_P(
    Cases, ButtplugDeviceShapeTest,
    ::testing::Values(
        ShapeCase{"no_handshake", std::nullopt, kShapeV3},
        ShapeCase{"v3", 3, kShapeV3},
        ShapeCase{"v2", 2,
                  R"({"DeviceIndex":{N},"DeviceMessages":{"LinearCmd":{"FeatureCount":1,"StepCount":[100]},)"
                  R"("StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":1,"StepCount":[20]}},"DeviceName":"Toy"})"},
        ShapeCase{"v1", 1,
                  R"({"DeviceIndex":{N},"DeviceMessages":{"FleshlightLaunchFW12Cmd":{},"LinearCmd":{"FeatureCount":1},)"
                  R"("SingleMotorVibrateCmd":{},"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":1}},"DeviceName":"Toy"})"},
        ShapeCase{"v0", 0,
                  R"({"DeviceIndex":{N},"DeviceMessages":["SingleMotorVibrateCmd","FleshlightLaunchFW12Cmd",)"
                  R"("StopDeviceCmd"],"DeviceName":"Toy"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ButtplugServerTest, EmptyDeviceList) {
    auto client = connect_game(0);
    EXPECT_EQ(ask(*client, R"([{"RequestDeviceList":{"Id":3}}])"), R"([{"DeviceList":{"Devices":[],"Id":3}}])");
}

// --- relay to the web app ---

TEST_F(ButtplugServerTest, DeviceCommandsReachTheWebAppUnchangedAndAreAcknowledged) {
    auto client = connect_game(0);
    // Each of these is forwarded; each gets an Ok with the request's Id and exactly one relay on
    // the link.
    const std::vector<std::string> relayed = {"ScalarCmd",     "LinearCmd",      "RotateCmd",
                                              "KiirooCmd",     "VibrateCmd",     "StopDeviceCmd",
                                              "StopAllDevices", "SingleMotorVibrateCmd", "FleshlightLaunchFW12Cmd"};
    // Keys out of order, floats, nesting and members the server knows nothing of.
    const std::string body = R"({"Scalars":[{"Scalar":0.5,"Index":0,"ActuatorType":"Vibrate"}],"Id":11,)"
                             R"("DeviceIndex":0,"Extra":{"z":[1.25,-3,"x",null,true],"a":1e-7}})";
    // The body puts keys out of order and adds members the server does not know, so an unchanged
    // relay shows nothing was dropped.
    for (const auto& name : relayed) {
        EXPECT_EQ(ask(*client, R"([{")" + name + R"(":)" + body + "}]"), R"([{"Ok":{"Id":11}}])") << name;
        auto forwarded = link_->read();
        ASSERT_TRUE(forwarded.has_value()) << name;
        // The relayed data is the body in compact form, keys sorted, and parses back to the same
        // value, floats and nesting included.
        EXPECT_EQ(*forwarded, R"({"cmd":")" + name + R"(","data":)" + json::compact(parsed(body)) +
                                  R"(,"type":"buttplug-cmd"})");
        EXPECT_EQ(parsed(*forwarded).at("data"), parsed(body)) << name;
    }
    // The body is not examined: any JSON value goes through, and the Ok then carries Id 0.
    EXPECT_EQ(ask(*client, R"([{"ScalarCmd":[1,"two"]}])"), R"([{"Ok":{"Id":0}}])");
    EXPECT_EQ(link_->read(), R"({"cmd":"ScalarCmd","data":[1,"two"],"type":"buttplug-cmd"})");
    // No extra relay follows.
    EXPECT_EQ(link_->read(200ms), std::nullopt);
}

// --- replies the server makes itself ---

TEST_F(ButtplugServerTest, PingScanningAndIdRules) {
    auto client = connect_game(0);
    struct Row {
        std::string frame;
        std::vector<std::string> replies;
    };
    // An Id counts only as a non-negative integer written as one; a missing Id, any other Id, or a
    // body that is not an object gets Ok with Id 0. The largest 64-bit Id is echoed unchanged, and
    // an empty frame gets no reply.
    const std::vector<Row> rows = {
        {R"([{"Ping":{"Id":7}}])", {R"([{"Ok":{"Id":7}}])"}},
        {R"([{"Ping":{"Id":1}},{"Ping":{"Id":2}}])", {R"([{"Ok":{"Id":1}}])", R"([{"Ok":{"Id":2}}])"}},
        {R"([{"Ping":{}}])", {R"([{"Ok":{"Id":0}}])"}},
        {R"([{"Ping":{"Id":-3}}])", {R"([{"Ok":{"Id":0}}])"}},
        {R"([{"Ping":{"Id":2.5}}])", {R"([{"Ok":{"Id":0}}])"}},
        {R"([{"Ping":{"Id":1e2}}])", {R"([{"Ok":{"Id":0}}])"}},
        {R"([{"Ping":{"Id":"7"}}])", {R"([{"Ok":{"Id":0}}])"}},
        {R"([{"Ping":null}])", {R"([{"Ok":{"Id":0}}])"}},
        {R"([{"Ping":[7]}])", {R"([{"Ok":{"Id":0}}])"}},
        {R"([{"Ping":{"Id":18446744073709551615}}])", {R"([{"Ok":{"Id":18446744073709551615}}])"}},
        {R"([{"StopScanning":{"Id":4}}])", {R"([{"Ok":{"Id":4}}])"}},
        // Both StartScanning replies travel in one frame, whatever the request's Id.
        {R"([{"StartScanning":{"Id":9}}])", {R"([{"Ok":{"Id":9}},{"ScanningFinished":{"Id":0}}])"}},
        {R"([{"StartScanning":{}},{"Ping":{"Id":5}}])",
         {R"([{"Ok":{"Id":0}},{"ScanningFinished":{"Id":0}}])", R"([{"Ok":{"Id":5}}])"}},
        {"[]", {}},
    };
    for (const auto& row : rows) expect_replies(*client, row.frame, row.replies);
}

TEST_F(ButtplugServerTest, MalformedElementsAreLoggedAndSkipped) {
    auto client = connect_game(0);
    struct Row {
        std::string frame;
        std::vector<std::string> logged;  // malformed lines, in order
        std::vector<std::string> replies;
    };
    // An element must be an object with exactly one member; anything else, a nested array or a
    // two-member object included, is logged with its compact text and skipped.
    const std::vector<Row> rows = {
        {"[{}]", {"{}"}, {}},
        {R"([{"Ping":{"Id":1},"Pong":{}}])", {R"({"Ping":{"Id":1},"Pong":{}})"}, {}},
        {"[5]", {"5"}, {}},
        {R"(["Ping"])", {R"("Ping")"}, {}},
        {"[null,true]", {"null", "true"}, {}},
        {R"([[{"Ping":{"Id":1}}]])", {R"([{"Ping":{"Id":1}}])"}, {}},
        // A bad element does not spoil the rest of its frame.
        {R"([{},{"Ping":{"Id":3}},7])", {"{}", "7"}, {R"([{"Ok":{"Id":3}}])"}},
    };
    for (const auto& row : rows) {
        LogCapture capture;
        expect_replies(*client, row.frame, row.replies);
        std::vector<std::string> malformed;
        for (const auto& line : capture.lines()) {
            auto at = line.find("[buttplug] malformed message: ");
            // 30 is the length of "[buttplug] malformed message: ", so what remains is the
            // element's text.
            if (at != std::string::npos) malformed.push_back(line.substr(at + 30));
        }
        EXPECT_EQ(malformed, row.logged) << row.frame;
    }
}

TEST_F(ButtplugServerTest, FramesWithoutAnArrayOrWithoutJsonChangeNothing) {
    auto client = connect_game(0);
    // None of these is a JSON array, so each frame gets no reply and no log line; they include
    // 100000-deep nesting and a frame of exactly 1 MiB, two brackets around 2^20 - 2 spaces.
    const std::vector<std::string> frames = {
        R"({"Ping":{"Id":1}})",  // a message without its array
        "not json",
        "[{\"Ping\":{\"Id\":1}}",  // cut short
        "null",
        "\"[]\"",
        "12",
        std::string(100000, '['),
        std::string(100000, '[') + std::string(100000, ']'),
        std::string(50000, '{') + "}",
        "[" + std::string((1 << 20) - 2, ' ') + "]",  // the largest message a client may send
        "\x01\x02\x7f garbage",
    };
    LogCapture capture;
    for (const auto& frame : frames) expect_replies(*client, frame, {});
    EXPECT_EQ(capture.count("[buttplug] malformed"), 0u);
    EXPECT_EQ(capture.count("disconnected"), 0u);
    EXPECT_EQ(capture.count("failed"), 0u);
}

TEST_F(ButtplugServerTest, UnsupportedAndRawMessagesGetErrors) {
    auto client = connect_game(0);
    LogCapture capture;
    // The names are exact: a lower-case ping is not a Ping.
    for (int round = 0; round < 2; ++round) {
        // Names are matched exactly, so a lower-case ping is unsupported; it is logged on both
        // rounds, but its first use only once.
        EXPECT_EQ(ask(*client, R"([{"ping":{"Id":2}}])"),
                  R"([{"Error":{"ErrorCode":1,"ErrorMessage":"Message type ping not supported by Quorvalink","Id":2}}])");
    }
    EXPECT_EQ(ask(*client, R"([{"SensorReadCmd":{"Id":6,"DeviceIndex":0}}])"),
              R"([{"Error":{"ErrorCode":1,"ErrorMessage":"Message type SensorReadCmd not supported by Quorvalink","Id":6}}])");
    EXPECT_EQ(count_exact(capture, "[buttplug] unsupported message: ping"), 2u);
    EXPECT_EQ(count_exact(capture, "[buttplug] unsupported message: SensorReadCmd"), 1u);
    EXPECT_EQ(count_exact(capture, "[buttplug] game 0 first ping"), 1u);

    LogCapture raw;
    // Raw commands get their own error text and no unsupported line.
    for (const char* name : {"RawReadCmd", "RawWriteCmd", "RawSubscribeCmd", "RawUnsubscribeCmd"}) {
        EXPECT_EQ(ask(*client, std::string(R"([{")") + name + R"(":{"Id":3,"DeviceIndex":0,"Data":[1]}}])"),
                  R"([{"Error":{"ErrorCode":1,"ErrorMessage":"Raw GATT passthrough is not supported by Quorvalink.","Id":3}}])")
            << name;
    }
    EXPECT_EQ(raw.count("[buttplug] unsupported"), 0u);
    // None of these errors reaches the web app.
    EXPECT_EQ(link_->read(200ms), std::nullopt);  // nothing of it reaches the web app
}

// A client's text reaches the log bounded and on one line, however much of it is sent.
TEST_F(ButtplugServerTest, ClientTextInLogLinesIsBoundedAndStartsNoLine) {
    auto client = connect_game(0);
    const std::string huge(1'000'000, 'x');
    // Client text beyond 4096 bytes is cut there and followed by a marker and its full byte count,
    // here 1000000.
    const std::string shown = std::string(4096, 'x') + "\xE2\x80\xA6 (1000000 bytes)";
    struct Row {
        std::string frame;
        std::vector<std::string> messages;  // each logged exactly once
    };
    // Line breaks in a client name or a message name are written as \r and \n, so client text
    // cannot start a forged log line. The malformed row's element is 6 + 1000000 + 8 = 1000014
    // bytes, and its first 4096 are {"x":" and 4090 x.
    const std::vector<Row> rows = {
        {R"([{"RequestServerInfo":{"Id":1,"ClientName":")" + huge + R"(","MessageVersion":3}}])",
         {"[buttplug] handshake with " + shown + " (msgver requested: 3)"}},
        {R"([{"RequestServerInfo":{"Id":1,"ClientName":"Game\r\n[00:00:00.000U] [pair] forged","MessageVersion":3}}])",
         {"[buttplug] handshake with Game\\r\\n[00:00:00.000U] [pair] forged (msgver requested: 3)"}},
        {R"([{")" + huge + R"(":{"Id":2}}])",
         {"[buttplug] game 0 first " + shown, "[buttplug] unsupported message: " + shown}},
        {R"([{"Bad\nName":{"Id":2}}])",
         {"[buttplug] game 0 first Bad\\nName", "[buttplug] unsupported message: Bad\\nName"}},
        {R"([{"x":")" + huge + R"(","y":1}])",
         {R"([buttplug] malformed message: {"x":")" + std::string(4090, 'x') + "\xE2\x80\xA6 (1000014 bytes)"}},
    };
    for (const auto& row : rows) {
        LogCapture capture;
        ASSERT_TRUE(client->send_text(row.frame));
        ASSERT_TRUE(client->send_text(R"([{"Ping":{"Id":424242}}])"));
        std::optional<std::string> reply;
        // A ServerInfo or Error reply may come before the barrier's Ok, so up to three frames are
        // read.
        for (int i = 0; i < 3 && reply != R"([{"Ok":{"Id":424242}}])"; ++i) reply = client->read();
        ASSERT_EQ(reply, R"([{"Ok":{"Id":424242}}])") << row.messages.front().substr(0, 60);
        for (const auto& message : row.messages) {
            EXPECT_EQ(count_exact(capture, message), 1u) << message.substr(0, 60);
        }
        for (const auto& line : capture.lines()) {
            // No line holds a line break, and each stays under the 4096-byte cut plus 100 bytes of
            // prefix and suffix.
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line.substr(0, 60);
            EXPECT_LT(line.size(), 4096u + 100u) << line.substr(0, 60);
        }
    }
}

// --- connections ---

TEST_F(ButtplugServerTest, FirstUseIsLoggedOncePerClient) {
    LogCapture capture;
    auto first = connect_game(0);
    ask(*first, R"([{"Ping":{"Id":1}},{"Ping":{"Id":2}}])");
    // Reads the second Ok of the two-Ping frame, which ask left unread.
    first->read();
    ask(*first, R"([{"RequestDeviceList":{"Id":3}}])");
    ask(*first, R"([{"Ping":{"Id":4}}])");
    auto second = connect_game(1);
    ask(*second, R"([{"Ping":{"Id":1}}])");
    // First use is recorded per client and per name: client 0's second Ping is not logged, client
    // 1's first is.
    EXPECT_EQ(count_exact(capture, "[buttplug] game 0 first Ping"), 1u);
    EXPECT_EQ(count_exact(capture, "[buttplug] game 0 first RequestDeviceList"), 1u);
    EXPECT_EQ(count_exact(capture, "[buttplug] game 1 first Ping"), 1u);
}

TEST_F(ButtplugServerTest, ClientIdsCountOnAcrossRestartsAndTheLastOneOutStopsTheDevices) {
    LogCapture capture;
    // Any path upgrades; this client still gets id 0.
    auto first = connect_game(0, "/any/path?x=1");  // the path is not examined
    auto second = connect_game(1);
    EXPECT_TRUE(capture.wait_for("[buttplug] game client connecting from 127.0.0.1:"));
    // One connecting line for each upgraded client.
    EXPECT_EQ(capture.count("[buttplug] game client connecting from 127.0.0.1:"), 2u);

    // The first to leave tells the web app nothing.
    first->close();
    EXPECT_TRUE(capture.wait_for("[buttplug] game client 0 disconnected"));
    // No stop-all reaches the web app while a client remains.
    EXPECT_EQ(link_->read(300ms), std::nullopt);
    with_game_link([](GameLinkState& state) {
        EXPECT_FALSE(state.game_clients.contains(0));
        EXPECT_TRUE(state.game_clients.contains(1));
    });

    // The last one out stops every device.
    second->close();
    // The last client's end sends exactly one stop-all to the web app.
    EXPECT_EQ(link_->read(), kStopAll);
    EXPECT_TRUE(capture.wait_for("[buttplug] game client 1 disconnected"));

    // Ids are never reused, not even after a restart of the server.
    sync_link();
    // sync_link disabled and re-enabled the server, yet the next client gets id 2.
    auto third = connect_game(2);
    EXPECT_EQ(ask(*third, R"([{"Ping":{"Id":1}}])"), R"([{"Ok":{"Id":1}}])");
    third.reset();  // dropped without a close message: the same end
    EXPECT_TRUE(capture.wait_for("[buttplug] game client 2 disconnected"));
    EXPECT_EQ(link_->read(), kStopAll);
}

TEST_F(ButtplugServerTest, PlainHttpIsRefusedAndUsesNoId) {
    LogCapture capture;
    // A plain GET without upgrade headers is refused.
    test::HttpReply reply = test::http_request(port_, "GET", "/");
    EXPECT_NE(reply.status, 101);
    EXPECT_TRUE(capture.wait_for("[buttplug] ws upgrade failed: "));
    // The refused request took no id, so the next client still gets 0.
    EXPECT_EQ(next_client_id(), 0u);

    auto client = connect_game(0);
    client->close();
    EXPECT_TRUE(capture.wait_for("[buttplug] game client 0 disconnected"));
    EXPECT_EQ(capture.count("[buttplug] game client 1"), 0u);
}

TEST_F(ButtplugServerTest, ASilentConnectionHoldsUpNobody) {
    // A client that connects and never sends its handshake (it would be dropped after 30 s).
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port_);
    // Connected at the TCP level only; the game client after it must still be served.
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto client = connect_game(0);
    EXPECT_EQ(ask(*client, R"([{"Ping":{"Id":1}}])"), R"([{"Ok":{"Id":1}}])");
    ::close(silent);
}

TEST_F(ButtplugServerTest, ADepartedClientLeavesNoFirstUseRecords) {
    LogCapture capture;
    auto leaving = connect_game(0);
    auto staying = connect_game(1);
    // Four distinct names used by client 0, one of them unsupported.
    for (const char* name : {"Ping", "RequestDeviceList", "StopScanning", "NoSuchMessage"}) {
        ask(*leaving, std::string(R"([{")") + name + R"(":{"Id":1}}])");
    }
    ask(*staying, R"([{"Ping":{"Id":1}}])");
    // seen_messages_for_tests counts the names recorded for a client: the four above.
    EXPECT_EQ(seen_messages_for_tests(0), 4u);

    leaving->close();
    EXPECT_TRUE(capture.wait_for("[buttplug] game client 0 disconnected"));
    // A departed client's records are removed, the other's stay.
    EXPECT_EQ(seen_messages_for_tests(0), 0u);
    EXPECT_EQ(seen_messages_for_tests(1), 1u);
    // The client still there keeps its records: its first use is not logged again.
    ask(*staying, R"([{"Ping":{"Id":2}}])");
    EXPECT_EQ(count_exact(capture, "[buttplug] game 1 first Ping"), 1u);
}

TEST_F(ButtplugServerTest, HandshakeRepliesNameTheHelperNotTheLibrary) {
    struct Row {
        const char* name;
        std::uint16_t port;
        std::string target;
    };
    // The /game-link row last: it replaces the fixture's link.
    const std::vector<Row> rows = {{"buttplug server", port_, "/"},
                                   {"bridge root", port(), "/?token=" + token_},
                                   {"bridge /game-link", port(), link_target()}};
    // The last row opens a new /game-link link, which takes over from the fixture's, so it must
    // come last.
    for (const auto& row : rows) {
        test::RawWsClient client;
        ASSERT_EQ(client.connect(row.port, row.target), 101) << row.name;
        // The appended \r\n lets the last header match the "\r\nserver: ...\r\n" pattern;
        // lowercasing makes field names match in any case.
        std::string head = client.reply_head() + "\r\n";
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(head.find("beast"), std::string::npos) << row.name << ":\n" << client.reply_head();
        EXPECT_NE(head.find("\r\nserver: quorvalink-helper\r\n"), std::string::npos)
            << row.name << ":\n" << client.reply_head();
        // find equal to rfind means the Server field appears only once.
        EXPECT_EQ(head.find("server:"), head.rfind("server:")) << row.name << ": one Server field";
    }
}

// --- limits on what a client sends and on what it leaves unread ---

// A Ping with Id 1 padded with spaces to `size` bytes.
std::string padded_ping(std::size_t size) {
    // The bare Ping is 19 bytes; spaces after "[" pad it to size, so size must be at least 19.
    std::string text = R"([{"Ping":{"Id":1}}])";
    text.insert(1, size - text.size(), ' ');
    return text;
}

struct MessageSizeCase {
    const char* name;
    std::vector<std::size_t> frames;  // sizes of the frames of one text message
    bool too_big;
};

void PrintTo(const MessageSizeCase& row, std::ostream* out) { *out << row.name; }

class ButtplugMessageSizeTest : public ButtplugFixture<::testing::TestWithParam<MessageSizeCase>> {};

TEST_P(ButtplugMessageSizeTest, MessagesOverOneMebibyteCloseTheConnectionWith1009) {
    const auto& row = GetParam();
    auto client = connect_game(0);
    LogCapture capture;
    // One text message whose length is the sum of the row's frame sizes.
    const std::string message = padded_ping(std::accumulate(row.frames.begin(), row.frames.end(), std::size_t{0}));
    std::size_t at = 0;
    for (std::size_t i = 0; i < row.frames.size(); ++i) {
        // The first frame is text and the rest are continuations; only the last frame sets the
        // final flag.
        const bool sent = client->send_frame(i == 0 ? test::RawWsClient::kText : test::RawWsClient::kContinuation,
                                             std::string_view(message).substr(at, row.frames[i]),
                                             i + 1 == row.frames.size());
        EXPECT_TRUE(sent || row.too_big) << "frame " << i;  // the server may be gone before the rest
        at += row.frames[i];
    }
    // At the bound the message is handled normally and the client stays registered.
    if (!row.too_big) {
        EXPECT_EQ(client->read(), R"([{"Ok":{"Id":1}}])");
        EXPECT_TRUE(registered(0));
        return;
    }
    // Over the bound there is no reply, and the server closes with code 1009.
    EXPECT_EQ(client->read(), std::nullopt);
    EXPECT_EQ(client->close_code(), std::optional<std::uint16_t>(1009));
    // Once the client drops, its id leaves game_clients.
    client->drop();
    EXPECT_TRUE(capture.wait_for("[buttplug] game client 0 disconnected"));
    EXPECT_FALSE(registered(0));

    // The server goes on: the next client gets id 1 and is answered.
    auto next = connect_game(1);
    EXPECT_EQ(ask(*next, R"([{"Ping":{"Id":2}}])"), R"([{"Ok":{"Id":2}}])");
}

constexpr std::size_t kMiB = 1 << 20;

// 1 MiB exactly passes, whole or in fragments; one byte more closes, and so do fragments that pass
// kMiB after the third frame, before the message ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, ButtplugMessageSizeTest,
    ::testing::Values(MessageSizeCase{"one_mebibyte", {kMiB}, false},
                      MessageSizeCase{"one_mebibyte_in_fragments", {kMiB / 2, kMiB / 4, kMiB / 4}, false},
                      MessageSizeCase{"one_byte_more", {kMiB + 1}, true},
                      MessageSizeCase{"four_mebibytes", {4 * kMiB}, true},
                      // An unfinished message is bounded too: the third fragment goes over.
                      MessageSizeCase{"fragments_adding_up", {kMiB / 2, kMiB / 2, 1, 100}, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct StalledReaderCase {
    const char* name;
    PeerLimits limits;
    std::string reason;
};

void PrintTo(const StalledReaderCase& row, std::ostream* out) { *out << row.name; }

class ButtplugStalledReaderTest : public ButtplugFixture<::testing::TestWithParam<StalledReaderCase>> {};

TEST_P(ButtplugStalledReaderTest, AClientThatNeverReadsIsDisconnectedAndTheNextIsServed) {
    const auto& row = GetParam();
    test::ScopedPeerLimits limits(row.limits);
    test::RawWsClient stalled;
    // A 4096-byte receive buffer keeps the kernel from absorbing the replies, so the server's
    // queue grows.
    stalled.set_receive_buffer(4096);
    ASSERT_EQ(stalled.connect(port_, "/"), 101);
    ASSERT_TRUE(eventually([] { return registered(0); }));

    LogCapture capture;
    // The reason text differs per row: the queue bound or the write timeout.
    const std::string line = "[buttplug] game client 0 is not reading (" + row.reason + "), disconnecting";
    // The client sends Pings; the web app announces toys with 200 KB names, each announcement a
    // message to the client. 50 of them are more than the socket buffers hold and more than the
    // queue may, in few writes.
    Json toy = parsed(kToy);
    // A display name of 200 KiB makes each announcement large; 50 rounds are about 10 MiB.
    toy["DeviceDisplayName"] = std::string(200 * 1024, 'd');
    for (int round = 0; round < 50 && !capture.contains(line); ++round) {
        send_link(R"({"type":"toy-added","backend_key":"big)" + std::to_string(round) + R"(","descriptor":)" +
                  json::compact(toy) + "}");
        // A failed send means the server has closed the connection, so sending stops.
        if (!stalled.send_text(R"([{"Ping":{"Id":)" + std::to_string(round) + "}}]")) break;
    }
    EXPECT_TRUE(capture.wait_for(line));
    EXPECT_TRUE(capture.wait_for("[buttplug] game client 0 disconnected"));
    EXPECT_FALSE(registered(0));  // its queue went with it
    // The stalled client was the only one, so its removal sends the stop-all.
    EXPECT_EQ(link_->read(), kStopAll);  // the usual steps of the last client out

    // The next client is served (announcements still on their way may come first).
    auto next = connect_game(1);
    ASSERT_TRUE(next->send_text(R"([{"Ping":{"Id":7}}])"));
    std::optional<std::string> reply = next->read();
    // Up to 50 DeviceAdded announcements, queued before the Ping, may arrive before its Ok.
    for (int skipped = 0; reply && reply->starts_with(R"([{"DeviceAdded")") && skipped < 50; ++skipped) {
        reply = next->read();
    }
    EXPECT_EQ(reply, R"([{"Ok":{"Id":7}}])");
}

// A write timeout that cannot fire during a test.
constexpr auto kNever = std::chrono::hours(1);

// One row trips only the 1 MiB queue bound; the other has no queue bound and trips only the 300 ms
// no-progress timer.
INSTANTIATE_TEST_SUITE_P(
    Cases, ButtplugStalledReaderTest,
    ::testing::Values(StalledReaderCase{"queue_over_its_bound", PeerLimits{kMiB, kNever}, "over 1 MiB queued"},
                      StalledReaderCase{"write_without_progress",
                                        PeerLimits{std::numeric_limits<std::size_t>::max(), 300ms},
                                        "no write progress for 300 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that reads keeps its queue however much it is sent: the bound is on what waits.
TEST_F(ButtplugServerTest, AClientThatReadsIsNeverLimited) {
    // A 64 KiB bound; a client that reads what it is sent never reaches it.
    test::ScopedPeerLimits limits(PeerLimits{64 * 1024, kNever});
    auto client = connect_game(0);
    LogCapture capture;
    std::string frame = "[";
    // 1000 Pings in one frame; the trailing comma is turned into the closing bracket.
    for (int i = 0; i < 1000; ++i) frame += R"({"Ping":{"Id":)" + std::to_string(i) + "}},";
    frame.back() = ']';
    for (int round = 0; round < 20; ++round) {  // about 20 times the bound in replies
        ASSERT_TRUE(client->send_text(frame));
        for (int i = 0; i < 1000; ++i) {
            // Each Ping's Ok arrives as its own frame, in order.
            ASSERT_EQ(client->read(), R"([{"Ok":{"Id":)" + std::to_string(i) + "}}]") << round;
        }
    }
    // No disconnect was triggered, and the client is still registered.
    EXPECT_EQ(capture.count("is not reading"), 0u);
    EXPECT_TRUE(registered(0));
}

}  // namespace
}  // namespace qv
