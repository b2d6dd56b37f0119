/*
 * Drives the bridge's /game-link WebSocket endpoint over loopback with raw clients and checks how
 * upgrades are refused or accepted, how a newer link takes over from an older one, and how each
 * link's end is handled. Outgoing messages go through send_to_browser, and the shared
 * GameLinkState is read through with_game_link. The fixture opens links one generation at a time
 * and asserts the numbering on the way. The server's sessions run apart from the test thread, so
 * most checks wait on a captured log line or poll with eventually() instead of expecting a change
 * at the moment of the call.
 */
#include "link/browser_link.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/pipeline.hpp"
#include "bridge/proxy.hpp"
#include "core/config.hpp"
#include "devices/device_messages.hpp"
#include "json/writer.hpp"
#include "link/browser_messages.hpp"
#include "link/game_link_state.hpp"
#include "support/bridge_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/raw_ws_client.hpp"
#include "support/scoped_peer_limits.hpp"
#include "support/test_server.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Logged when an incoming message's type matches no handler, with the type appended; an empty type
// leaves the line ending exactly with this prefix.
constexpr std::string_view kUnknownType = "[buttplug] unknown browser msg type: ";
// Logged only when the current link ends; a replaced link's end logs stale_line instead and leaves
// the state alone.
constexpr std::string_view kDisconnected = "[buttplug] browser /game-link disconnected, shutting server down";

using test::link_generation;
std::string connected_line(std::uint64_t generation) { return test::link_connected_line(generation); }

// Log line for the end of a replaced link, e.g. generation 1 gives "... stale /game-link bridge 1
// closed, newer one still active".
std::string stale_line(std::uint64_t generation) {
    return "[buttplug] stale /game-link bridge " + std::to_string(generation) + " closed, newer one still active";
}

// A tail longer than the text is rejected by the size check before substr, so substr is never
// asked for a negative offset.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

using test::eventually;

// A link counts as registered while GameLinkState holds a browser entry; like every state check
// here, it reads through with_game_link.
bool link_registered() {
    return with_game_link([](GameLinkState& state) { return state.browser.has_value(); });
}

// Keys are given in sorted order, the order json::compact writes them, so probe_text is exactly
// what the link receives.
Json probe(std::string_view tag, int n) { return Json{{"n", n}, {"tag", tag}, {"type", "probe"}}; }

std::string probe_text(std::string_view tag, int n) { return json::compact(probe(tag, n)); }

// Builds a complete upgrade request, so a case can break exactly one part of it: the target, the
// HTTP version or the WebSocket version.
std::string handshake(std::string_view target, std::string_view version = "HTTP/1.1",
                      std::string_view ws_version = "13") {
    return "GET " + std::string(target) + " " + std::string(version) +
           "\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: " + std::string(ws_version) +
           "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// The real bridge; links are opened by generation, which checks their numbering on the way.
template <class Base>
class LinkFixture : public test::BridgeFixture<Base> {
  protected:
    // The expected generation must be one past the current counter, e.g. open_link(3) after two
    // links expects link_generation() to be 2, so each test states the numbering it depends on.
    std::unique_ptr<test::RawWsClient> open_link(std::uint64_t generation) {
        EXPECT_EQ(link_generation() + 1, generation);
        auto link = test::BridgeFixture<Base>::open_link();
        EXPECT_NE(link, nullptr);
        return link;
    }
};

using GameLinkTest = LinkFixture<::testing::Test>;

// --- refused upgrades ---

struct RefusedCase {
    const char* name;
    std::string request;  // "{token}" stands for the pairing token
    // The HTTP status the refusal must carry.
    int status;
    std::string body;
    // The expected Allow header, present only for the refused method.
    std::optional<std::string> allow;
};

class GameLinkRefusedTest : public LinkFixture<::testing::TestWithParam<RefusedCase>> {};

TEST_P(GameLinkRefusedTest, RefusedWithoutASession) {
    const auto& row = GetParam();
    std::string request = row.request;
    // Replaces the first "{token}", 7 characters long, with the fixture's real token; a request
    // without the marker is sent as written, which is how the no-token and wrong-token rows work.
    if (auto at = request.find("{token}"); at != std::string::npos) request.replace(at, 7, token_);

    LogCapture capture;
    test::RawConnection connection(port());
    ASSERT_TRUE(connection.write(request));
    test::HttpReply reply = connection.read_reply();
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    // The 405 row has an empty body, so there is no content type to check.
    if (!row.body.empty()) {
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(reply.header("allow"), row.allow);

    // Gives any late log line time to appear before asserting that none did.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(capture.contains("[game-link]"));
    EXPECT_FALSE(capture.contains("[buttplug]"));
    // A refused request must neither register a link nor use up a generation, so the counter is
    // still 0.
    EXPECT_FALSE(link_registered());
    EXPECT_EQ(link_generation(), 0u);
}

const std::string kGoodTarget = "/game-link?token={token}";

// Each row breaks one part of an otherwise valid request: a missing upgrade (400), WebSocket
// version 8 (400), POST (405 with Allow GET,HEAD and no body), HTTP/1.0 (426), and a missing or
// wrong token (401 with the pairing refusal).
INSTANTIATE_TEST_SUITE_P(
    Cases, GameLinkRefusedTest,
    ::testing::Values(
        RefusedCase{"plain_get", "GET " + kGoodTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
                    "Connection header did not include 'upgrade'", std::nullopt},
        RefusedCase{"websocket_version_8", handshake(kGoodTarget, "HTTP/1.1", "8"), 400,
                    "`Sec-WebSocket-Version` header did not include '13'", std::nullopt},
        RefusedCase{"post", "POST " + kGoodTarget +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Content-Length: 0\r\n\r\n",
                    405, "", std::string("GET,HEAD")},
        RefusedCase{"http_1_0", handshake(kGoodTarget, "HTTP/1.0"), 426,
                    "WebSocket request couldn't be upgraded since no upgrade state was present", std::nullopt},
        RefusedCase{"no_token", handshake("/game-link"), 401, std::string(kPairingRefusal), std::nullopt},
        RefusedCase{"wrong_token", handshake("/game-link?token=0123"), 401, std::string(kPairingRefusal),
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the upgrade ---

struct UpgradeCase {
    const char* name;
    bool token_in_query;
    std::string shown_target;  // as the request log writes it
};

class GameLinkUpgradeTest : public LinkFixture<::testing::TestWithParam<UpgradeCase>> {};

TEST_P(GameLinkUpgradeTest, SwitchesAndRegistersTheFirstLink) {
    const auto& row = GetParam();
    LogCapture capture;
    test::RawWsClient client;
    // The token travels either in link_target()'s query or as a Bearer authorization header on the
    // bare path; both must upgrade.
    const int status = row.token_in_query
                           ? client.connect(port(), link_target())
                           : client.connect(port(), "/game-link", {{"authorization", "Bearer " + token_}});
    ASSERT_EQ(status, 101);
    // The first link opened in a test gets generation 1.
    ASSERT_TRUE(capture.wait_for(connected_line(1)));

    const auto lines = capture.lines();
    // Captures the peer's address and port so the request line below can be matched to this same
    // connection.
    const std::regex upgrade_line(R"(.*\[game-link\] browser ws upgrade from (127\.0\.0\.1:[0-9]+)$)");
    std::vector<std::size_t> upgrades;
    std::string peer;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        if (std::regex_match(lines[i], match, upgrade_line)) {
            upgrades.push_back(i);
            peer = match[1];
        }
        // Whichever way the token came, no log line may contain it.
        EXPECT_EQ(lines[i].find(token_), std::string::npos) << "token in the log: " << lines[i];
    }
    // Exactly one upgrade line, and it is the only [game-link] line.
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(capture.count("[game-link]"), 1u);

    // Index of the first line containing needle, or -1 when none does.
    auto index_of = [&](const std::string& needle) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
        }
        return -1L;
    };
    // The request is logged before the upgrade line, and the 101 answer and the connected line
    // after it; shown_target is the redacted query or the bare path.
    const long request_line = index_of("[req] GET " + row.shown_target + " from " + peer);
    const long answered_line = index_of("[req] GET " + row.shown_target + " -> 101");
    const long connected = index_of(connected_line(1));
    EXPECT_GE(request_line, 0);
    EXPECT_LT(request_line, static_cast<long>(upgrades[0]));
    EXPECT_GT(answered_line, static_cast<long>(upgrades[0]));
    EXPECT_GT(connected, static_cast<long>(upgrades[0]));
    // The connected line is the only [buttplug] line of the upgrade.
    EXPECT_EQ(capture.count("[buttplug]"), 1u);

    // The new link is the current one and gets what is sent.
    ASSERT_TRUE(eventually(link_registered));
    EXPECT_EQ(link_generation(), 1u);
    send_to_browser(tcode_axis_cmd("L0", 33.33f, std::nullopt));
    // 33.33f is widened to double before writing, hence 33.33000183105469; a missing duration is
    // written as null.
    EXPECT_EQ(client.read(), R"({"axis":"L0","dur_ms":null,"pos_pct":33.33000183105469,"type":"tcode-cmd"})");
}

INSTANTIATE_TEST_SUITE_P(Cases, GameLinkUpgradeTest,
                         ::testing::Values(UpgradeCase{"token_in_query", true, "/game-link?token=REDACTED"},
                                           UpgradeCase{"token_in_header", false, "/game-link"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- takeover and the ends of the links ---

TEST_F(GameLinkTest, NewerLinkTakesOverAndOnlyTheCurrentLinksEndClearsTheState) {
    // Generation 1; it receives while it is the only link.
    auto older = open_link(1);
    send_to_browser(probe("older", 0));
    ASSERT_EQ(older->read(), probe_text("older", 0));

    // Generation 2 takes over: from here on only this link receives.
    auto newer = open_link(2);
    for (int n = 0; n < 5; ++n) send_to_browser(probe("newer", n));
    for (int n = 0; n < 5; ++n) ASSERT_EQ(newer->read(), probe_text("newer", n));

    // The replaced link stays open: what it sends is still dispatched, but it receives nothing.
    LogCapture dispatched;
    // Inbound traffic from the replaced link is still dispatched, which the unknown-type line
    // proves.
    ASSERT_TRUE(older->send_text(R"({"type":"from-older-link"})"));
    EXPECT_TRUE(dispatched.wait_for(std::string(kUnknownType) + "from-older-link"));
    EXPECT_EQ(older->read(300ms), std::nullopt);
    EXPECT_FALSE(older->peer_closed());

    // Planted device 7 and counter 8 must survive the older link's end and be cleared by the newer
    // link's end.
    with_game_link([](GameLinkState& state) {
        state.devices.emplace(7, DeviceEntry{"lush-1", Json{{"DeviceIndex", 7}}});
        state.next_device_index = 8;
    });

    // The older link's end only logs.
    LogCapture stale;
    // Ending the replaced link logs only stale_line; browser, generation 2 and the planted device
    // all stay.
    older->drop();
    ASSERT_TRUE(stale.wait_for(stale_line(1)));
    // Time for a disconnect line that must not appear.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stale.contains(kDisconnected));
    with_game_link([](GameLinkState& state) {
        EXPECT_TRUE(state.browser.has_value());
        EXPECT_EQ(state.bridge_generation, 2u);
        EXPECT_EQ(state.devices.count(7), 1u);
        EXPECT_EQ(state.next_device_index, 8u);
    });
    // The current link still receives after the older one's end.
    send_to_browser(probe("newer", 5));
    ASSERT_EQ(newer->read(), probe_text("newer", 5));

    // The current link's end forgets the link and the web app's devices.
    LogCapture ended;
    newer->close();
    ASSERT_TRUE(ended.wait_for(kDisconnected));
    // The state is cleared after the log line, so it is polled: no browser, no devices, and the
    // device counter back at 0.
    EXPECT_TRUE(eventually([] {
        return with_game_link([](GameLinkState& state) {
            return !state.browser && state.devices.empty() && state.next_device_index == 0;
        });
    }));
    // The generation counter survives the link's end, so the next link is generation 3.
    EXPECT_EQ(link_generation(), 2u);
    EXPECT_EQ(ended.count("[buttplug] stale"), 0u);

    // Nothing is kept for a later link: it gets only what is sent after it registered.
    send_to_browser(probe("nobody", 0));
    auto later = open_link(3);
    send_to_browser(probe("later", 0));
    EXPECT_EQ(later->read(), probe_text("later", 0));
}

TEST_F(GameLinkTest, ReplacedLinkStillGetsWhatWasQueuedBeforeTheTakeover) {
    // Far more than the socket buffers hold while nobody reads, so most of it is still queued
    // when the newer link takes over.
    constexpr int kQueued = 2000;
    const std::string pad(16 * 1024, 'x');
    // Above the bound of a link that does not read: this one does, only later.
    test::ScopedPeerLimits limits(PeerLimits{64 << 20, std::chrono::hours(1)});
    // The raised bound of 64 MiB keeps this link, unread for now, from being cut off as a
    // non-reader.
    auto older = open_link(1);
    for (int n = 0; n < kQueued; ++n) send_to_browser(Json{{"n", n}, {"pad", pad}, {"type", "bulk"}});

    auto newer = open_link(2);
    send_to_browser(probe("newer", 0));
    ASSERT_EQ(newer->read(), probe_text("newer", 0));

    // Every message queued before the takeover still reaches the older link, in order.
    for (int n = 0; n < kQueued; ++n) {
        auto text = older->read();
        ASSERT_TRUE(text.has_value()) << "lost from " << n;
        ASSERT_EQ(*text, json::compact(Json{{"n", n}, {"pad", pad}, {"type", "bulk"}}));
    }
    // The replaced link's writer has ended, but its socket stays open.
    EXPECT_EQ(older->read(300ms), std::nullopt);
    // The replaced link is not closed, and the newer link got only its own probe.
    EXPECT_FALSE(older->peer_closed());
    EXPECT_EQ(newer->read(300ms), std::nullopt);
}

// --- frames that carry no message ---

TEST_F(GameLinkTest, UnreadableFramesAreSkippedAndTheSessionGoesOn) {
    LogCapture capture;
    auto link = open_link(1);
    // 10000 nested arrays, which the reader does not pass on: only the array and after-junk
    // produce unknown-type lines below.
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    ASSERT_TRUE(link->send_text("{not json"));
    ASSERT_TRUE(link->send_text(R"({"type":"trailing"} x)"));
    ASSERT_TRUE(link->send_text(deep));
    // Binary frames are not dispatched, even when they hold valid JSON.
    ASSERT_TRUE(link->send_binary(R"({"type":"in-binary"})"));
    ASSERT_TRUE(link->send_binary(std::string(70000, '\0')));
    // Valid JSON of any kind reaches the dispatcher; an array has the empty type.
    ASSERT_TRUE(link->send_text("[1,2]"));
    ASSERT_TRUE(link->send_text(R"({"type":"after-junk"})"));
    ASSERT_TRUE(capture.wait_for(std::string(kUnknownType) + "after-junk"));

    std::vector<std::string> unknown;
    for (const auto& line : capture.lines()) {
        if (line.find(kUnknownType) != std::string::npos) unknown.push_back(line);
    }
    // Only "[1,2]" and after-junk reach the dispatcher, and the array's line ends with the empty
    // type.
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_TRUE(ends_with(unknown[0], kUnknownType)) << unknown[0];
    EXPECT_TRUE(ends_with(unknown[1], std::string(kUnknownType) + "after-junk")) << unknown[1];
    // Skipped frames neither end the session nor unregister the link.
    EXPECT_FALSE(capture.contains(kDisconnected));
    EXPECT_TRUE(link_registered());

    // And the link still carries messages out.
    send_to_browser(probe("after-junk", 0));
    EXPECT_EQ(link->read(), probe_text("after-junk", 0));
}

// --- send_to_browser ---

TEST_F(GameLinkTest, SendingWithoutALinkDropsSilently) {
    LogCapture capture;
    send_to_browser(probe("nobody", 0));
    send_to_browser(tcode_stop_cmd());
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(link_registered());
}

TEST_F(GameLinkTest, ManyProducerThreadsKeepTheirOrderOnTheLink) {
    // 8 producers of 400 messages each, 3200 in all.
    constexpr int kProducers = 8;
    constexpr int kEach = 400;
    auto link = open_link(1);
    std::vector<std::jthread> producers;  // joined even when an assertion returns early
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p] {
            for (int n = 0; n < kEach; ++n) send_to_browser(Json{{"n", n}, {"p", p}, {"type", "seq"}});
        });
    }

    // Next expected n for each producer; operator[] starts each at 0. Only each producer's own
    // order is checked, interleaving between producers is free.
    std::map<int, int> next;
    for (int i = 0; i < kProducers * kEach; ++i) {
        auto text = link->read();
        ASSERT_TRUE(text.has_value()) << "after " << i << " messages";
        const Json message = Json::parse(*text);
        const int p = message.at("p").get<int>();
        const int n = message.at("n").get<int>();
        // The exact text proves the message came through whole, not just its fields.
        ASSERT_EQ(*text, json::compact(Json{{"n", n}, {"p", p}, {"type", "seq"}}));
        ASSERT_EQ(n, next[p]) << "producer " << p << " out of order";
        next[p] = n + 1;
    }
    for (auto& t : producers) t.join();
    // Nothing beyond the 3200 messages arrives.
    EXPECT_EQ(link->read(200ms), std::nullopt);
}

TEST_F(GameLinkTest, ALinkThatNeverReadsIsDisconnectedThroughItsUsualSteps) {
    // A queue bound of 1 MiB and a write timeout far beyond the test's length, so only the bound
    // can trip.
    test::ScopedPeerLimits limits(PeerLimits{1 << 20, std::chrono::hours(1)});
    // Taken before connecting: the link about to open gets the next generation.
    const std::uint64_t generation = link_generation() + 1;
    LogCapture capture;
    test::RawWsClient link;
    // A 4096-byte receive buffer keeps the kernel from absorbing much, so the server's own queue
    // fills.
    link.set_receive_buffer(4096);
    ASSERT_EQ(link.connect(port(), link_target()), 101);
    ASSERT_TRUE(capture.wait_for(connected_line(generation)));

    const std::string line = "[buttplug] browser /game-link (bridge " + std::to_string(generation) +
                             ") is not reading (over 1 MiB queued), disconnecting";
    Json message = probe("padded", 0);
    message["pad"] = std::string(10000, 'p');
    // Each message carries about 10 KB of pad; sending stops as soon as the bound is reported,
    // after at most 5000 sends.
    for (int i = 0; i < 5000 && !capture.contains(line); ++i) send_to_browser(message);
    EXPECT_TRUE(capture.wait_for(line));
    // The non-reader ends through the same steps as a closed current link: the disconnect line,
    // then the link unregistered.
    EXPECT_TRUE(capture.wait_for(kDisconnected));
    EXPECT_TRUE(eventually([] { return !link_registered(); }));
}

}  // namespace
}  // namespace qv
