// The Quest bridge against a fixture headset: a TCP listener on loopback that the sessions reach
// through the port seam, and a hand-written WebSocket client standing in for the web app, so the
// test sees every frame (close frames included) and can send binary, ping and close frames.

#include "lovense/quest_bridge.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "http/router.hpp"
#include "lovense/active_ws.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_peer_limits.hpp"
#include "support/test_server.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- plain sockets with time limits ----

class Fd {
public:
    // Starts empty; valid() is false until a descriptor of zero or more is adopted.
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // Declaring the move members leaves Fd move-only, so exactly one owner closes each descriptor;
    // the source is left at -1 and its destructor does nothing.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // The descriptor already held is closed before the other's is taken, so assigning over a
        // live Fd never leaks it.
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Safe to call repeatedly: after the first close the stored -1 makes later calls no-ops.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Port and address are put in network byte order; INADDR_LOOPBACK keeps every socket in these
// tests on 127.0.0.1.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Port 0 lets the kernel pick a free port, read back later with port_of. On a failed bind or
// listen the empty Fd is returned and the half-made socket is closed by the local's destructor, so
// callers only need valid().
Fd listen_on_loopback() {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    if (::listen(fd.get(), 16) != 0) return {};
    return fd;
}

// getsockname reports the port the kernel assigned when binding to port 0; the return value is not
// checked, so a bad descriptor yields whatever the zeroed address holds, port 0.
std::uint16_t port_of(const Fd& fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    // The port is read while the listener is open, then the listener closes on return, leaving a
    // port that was free a moment ago and now refuses connections.
    Fd fd = listen_on_loopback();
    return port_of(fd);
}

// The time left is clamped at zero, so a past deadline polls once without waiting instead of
// passing a negative timeout, which poll would treat as wait forever. A peer's end of stream also
// makes the socket readable, letting recv report it.
bool readable_within(int fd, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(std::max<long>(0, left.count()))) > 0;
}

// Waits for a pending connection first so accept cannot block past the timeout; an empty Fd means
// no connection came in time.
Fd accept_within(const Fd& listener, std::chrono::milliseconds timeout = test::kDue) {
    if (!readable_within(listener.get(), Clock::now() + timeout)) return {};
    return Fd(::accept(listener.get(), nullptr, nullptr));
}

enum class ReadEnd { ok, eof, timeout };

// Every recv shares one deadline for the whole read, not one per chunk. Both a clean end (recv
// returns 0) and an error such as a reset count as eof, which keeps them apart from a timeout.
ReadEnd read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
        if (!readable_within(fd, deadline)) return ReadEnd::timeout;
        // recv may return fewer bytes than asked; the loop keeps reading into the rest of the
        // buffer.
        ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n <= 0) return ReadEnd::eof;
        got += static_cast<std::size_t>(n);
    }
    return ReadEnd::ok;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a peer that has gone fail with an error rather than raise
        // SIGPIPE and kill the test process; partial sends are finished by the loop.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// True when the peer ends the stream (or resets it) within the time, with no data before.
bool sees_end_of_stream(const Fd& fd, std::chrono::milliseconds timeout = test::kDue) {
    // A byte arriving yields ok and a quiet stream yields timeout, so only eof gives true.
    char byte;
    return read_exact(fd.get(), &byte, 1, Clock::now() + timeout) == ReadEnd::eof;
}

// ---- headset frames ----

std::string header_of(std::uint32_t length) {
    // Four bytes, least significant first: a length of 300 (0x012C) becomes 2C 01 00 00.
    std::string header(4, '\0');
    for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return header;
}

std::string frame_of(std::string_view payload) {
    return header_of(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// The next frame the headset receives, or nothing when none arrives whole in time.
std::optional<std::string> read_frame(const Fd& headset, std::chrono::milliseconds timeout = test::kDue) {
    // Header and payload share one deadline, so a frame trickling in over the limit counts as not
    // arriving.
    const auto deadline = Clock::now() + timeout;
    std::string header(4, '\0');
    if (read_exact(headset.get(), header.data(), 4, deadline) != ReadEnd::ok) return std::nullopt;
    std::uint32_t length = 0;
    // Reassembles the little-endian length that header_of writes; each byte goes through unsigned
    // char so bytes of 0x80 and above are not sign-extended.
    for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
    std::string payload(length, '\0');
    if (read_exact(headset.get(), payload.data(), length, deadline) != ReadEnd::ok) return std::nullopt;
    return payload;
}

// ---- the web app's end: a minimal WebSocket client ----

enum Opcode : int { kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Opcode holds only the low four bits of the first header byte; the FIN and reserved bits are
// dropped.
struct WsFrame {
    int opcode = 0;
    std::string payload;
};

class WebApp {
public:
    // Opens the handshake on `target`; true on 101. A small `receive_buffer` plays a web app
    // that stops reading.
    bool connect(std::uint16_t port, const std::string& target, int receive_buffer = 0) {
        // The receive buffer is set before connect so the smaller size is in force from the
        // handshake on.
        fd_ = Fd(::socket(AF_INET, SOCK_STREAM, 0));
        if (receive_buffer > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address = loopback(port);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!write_all(fd_.get(), request)) return false;
        std::string reply;
        const auto deadline = Clock::now() + test::kDue;
        // Reads one byte at a time so nothing past the blank line ending the headers is consumed;
        // a frame the server sends right after the 101 stays in the socket for next_frame.
        while (reply.find("\r\n\r\n") == std::string::npos) {
            char byte;
            if (read_exact(fd_.get(), &byte, 1, deadline) != ReadEnd::ok) return false;
            reply += byte;
        }
        // Only the status line is checked; the accept key in the reply is not verified.
        return reply.rfind("HTTP/1.1 101", 0) == 0;
    }

    bool send(int opcode, std::string_view payload) {
        std::string wire;
        // 0x80 sets FIN, so each message goes out as a single unfragmented frame.
        wire += static_cast<char>(0x80 | opcode);
        if (payload.size() < 126) {
            // Client frames must be masked, hence the 0x80 mask bit beside the length; lengths up
            // to 125 fit in these seven bits.
            wire += static_cast<char>(0x80 | payload.size());
        } else {
            // Longer payloads take the 16-bit form: 300 bytes gives FE 01 2C. No 64-bit form is
            // written.
            wire += static_cast<char>(0x80 | 126);
            wire += static_cast<char>(payload.size() >> 8);
            wire += static_cast<char>(payload.size() & 0xFF);
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        wire.append(mask, 4);
        // Each payload byte is XORed with the mask byte at its position modulo four; the server
        // undoes this with the same key.
        for (std::size_t i = 0; i < payload.size(); ++i) wire += static_cast<char>(payload[i] ^ mask[i % 4]);
        return write_all(fd_.get(), wire);
    }

    // The next frame from the server, or how the stream ended.
    std::variant<WsFrame, ReadEnd> next_frame(std::chrono::milliseconds timeout = test::kDue) {
        // Server frames carry no mask, so after the length only the payload is read; one deadline
        // covers the whole frame.
        const auto deadline = Clock::now() + timeout;
        char head[2];
        if (ReadEnd end = read_exact(fd_.get(), head, 2, deadline); end != ReadEnd::ok) return end;
        std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
        // Length 126 means a 2-byte and 127 an 8-byte length follows, both big-endian, decoded by
        // the shift loop below.
        std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extra != 0) {
            char bytes[8];
            if (ReadEnd end = read_exact(fd_.get(), bytes, extra, deadline); end != ReadEnd::ok) return end;
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
        }
        WsFrame frame{static_cast<unsigned char>(head[0]) & 0x0F, std::string(length, '\0')};
        // A stream ending mid-frame returns the ReadEnd, not a partial frame.
        if (ReadEnd end = read_exact(fd_.get(), frame.payload.data(), length, deadline); end != ReadEnd::ok) return end;
        return frame;
    }

    // The next data or close frame; pongs are skipped.
    std::variant<WsFrame, ReadEnd> next(std::chrono::milliseconds timeout = test::kDue) {
        // Each pong is skipped, and every read gets a fresh timeout, so a stream of pongs can
        // extend the wait.
        for (;;) {
            auto frame = next_frame(timeout);
            auto* data = std::get_if<WsFrame>(&frame);
            if (!data || data->opcode != kPong) return frame;
        }
    }

    std::optional<std::string> next_text(std::chrono::milliseconds timeout = test::kDue) {
        auto frame = next(timeout);
        auto* data = std::get_if<WsFrame>(&frame);
        // A close, binary frame, end of stream or timeout all yield nullopt, which the comparisons
        // in the tests report as a mismatch.
        if (!data || data->opcode != kText) return std::nullopt;
        return data->payload;
    }

    // True when the next frame is a close frame.
    bool receives_close(std::chrono::milliseconds timeout = test::kDue) {
        auto frame = next(timeout);
        auto* data = std::get_if<WsFrame>(&frame);
        // A timeout or any other frame gives false.
        return data && data->opcode == kClose;
    }

    // True when the server ends the connection without a close frame.
    bool dropped_without_close(std::chrono::milliseconds timeout = test::kDue) {
        auto frame = next(timeout);
        auto* end = std::get_if<ReadEnd>(&frame);
        // A timeout gives false, so a server that holds the socket open does not pass.
        return end && *end == ReadEnd::eof;
    }

    // Answers a close frame from the server and lets the connection go, as a browser does.
    void answer_close() {
        // The payload is the big-endian status 1000, normal closure.
        send(kClose, "\x03\xE8");
        drop();
    }

    void drop() { fd_.reset(); }

private:
    Fd fd_;
};

using test::eventually;

// A route that hands the socket to the Quest bridge with the raw "ip" value as its target.
http::Service quest_route() {
    http::Router router;
    router.get("/quest", http::sync_service([](http::Request& request) -> http::Response {
        // A request that is not a valid upgrade gets the rejection response and never reaches the
        // bridge.
        if (auto refusal = http::websocket_handshake_rejection(request)) return std::move(*refusal);
        std::optional<std::string> target;
        auto query = request.query();
        // Only a query starting with "ip=" gives a target, taken raw with no decoding; any other
        // query or none leaves the target empty, which the bridge must handle itself.
        if (query && query->substr(0, 3) == "ip=") target = std::string(query->substr(3));
        // The target is captured by value, so the callback keeps its own copy after the request is
        // gone.
        return http::accept_websocket(
            [target](http::WebSocket socket) { handle_quest_socket(std::move(socket), target); });
    }));
    return std::move(router).into_service();
}

// Log lines the tests count and wait for to learn when the bridge has registered a session or
// cleared it.
constexpr std::string_view kRegistered = "[ws] session registered as ACTIVE_WS, Lovense commands will be forwarded live";
constexpr std::string_view kSessionClosed = "[ws] WS session closed, ACTIVE_WS cleared";

class QuestBridgeTest : public ::testing::Test {
protected:
    struct Session {
        WebApp web_app;
        Fd headset;
    };

    // The headset listener takes a fresh port each test and the bridge is pointed at it, so
    // sessions dial this fixture instead of a real headset.
    void SetUp() override {
        reset_active_ws_for_tests();
        headset_listener_ = listen_on_loopback();
        ASSERT_TRUE(headset_listener_.valid());
        set_quest_port_for_tests(port_of(headset_listener_));
    }

    // Puts back the bridge's port choice and empties the active slot so no session leaks into the
    // next test.
    void TearDown() override {
        set_quest_port_for_tests(std::nullopt);
        reset_active_ws_for_tests();
    }

    // A web app socket joined to a fixture headset connection, registered for levels.
    Session open_session() {
        // The count is taken before connecting so a second session waits for its own registration
        // line, not one already logged by an earlier session.
        const std::size_t registered = capture_.count(kRegistered);
        Session session;
        // EXPECT rather than ASSERT, since ASSERT macros only work in functions returning void.
        EXPECT_TRUE(session.web_app.connect(server_.port(), "/quest?ip=127.0.0.1"));
        session.headset = accept_within(headset_listener_);
        EXPECT_TRUE(session.headset.valid());
        EXPECT_TRUE(eventually([&] { return capture_.count(kRegistered) > registered; }));
        return session;
    }

    // Members are destroyed in reverse order, so the server goes first while the capture is still
    // collecting its log lines.
    LogCapture capture_;
    Fd headset_listener_;
    test::TestServer server_{quest_route()};
};

TEST_F(QuestBridgeTest, WebAppMessagesBecomeLengthPrefixedFrames) {
    Session s = open_session();
    // Six bytes: the accented letter takes two, which is where the 06 length in the expected
    // stream comes from.
    const std::string bytes = "h\xC3\xA9llo";
    ASSERT_TRUE(s.web_app.send(kText, bytes));
    ASSERT_TRUE(s.web_app.send(kBinary, bytes));
    ASSERT_TRUE(s.web_app.send(kPing, "not for the headset"));
    ASSERT_TRUE(s.web_app.send(kText, ""));
    ASSERT_TRUE(s.web_app.send(kBinary, std::string(300, '\x01')));

    // The headset sees exactly these bytes: text and binary alike, no trace of the ping.
    const std::string expected = std::string("\x06\x00\x00\x00", 4) + bytes + std::string("\x06\x00\x00\x00", 4) +
                                 bytes + std::string(4, '\0') + std::string("\x2C\x01\x00\x00", 4) +
                                 std::string(300, '\x01');
    // One read over the whole expected length, so a stray extra frame (say, the ping's payload)
    // would shift the bytes and fail the comparison.
    std::string received(expected.size(), '\0');
    ASSERT_EQ(read_exact(s.headset.get(), received.data(), received.size(), Clock::now() + test::kDue), ReadEnd::ok);
    EXPECT_EQ(received, expected);
}

TEST_F(QuestBridgeTest, HeadsetFramesBecomeTextMessages) {
    Session s = open_session();
    // A frame of exactly the maximum length must still pass; one byte more ends the session, as
    // the parameterised test checks.
    const std::string largest(QUEST_MAX_FRAME_LEN, 'q');
    ASSERT_TRUE(write_all(s.headset.get(), frame_of("hello") + frame_of("a\xFF" "b\xE2\x82") + frame_of(largest) +
                                               frame_of("after")));

    EXPECT_EQ(s.web_app.next_text(), "hello");
    // The lone 0xFF and the cut-off two-byte sequence at the end each become one U+FFFD.
    EXPECT_EQ(s.web_app.next_text(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");  // invalid UTF-8 replaced
    EXPECT_EQ(s.web_app.next_text(), largest);
    EXPECT_EQ(s.web_app.next_text(), "after");
}

TEST(QuestFrameText, ReplacesEachMaximalInvalidSubpart) {
    struct Row {
        std::string payload;
        std::string text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // Rows pair raw payloads with expected text; an embedded NUL is valid UTF-8 and must survive,
    // which is why the last row uses the length-aware string constructor.
    const std::vector<Row> rows = {
        {"plain", "plain"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},               // a whole euro sign
        {"\xE2\x82", fffd},                             // cut sequence: one replacement
        {"\xC0\xAF", fffd + fffd},                      // overlong: each byte
        {"\xED\xA0\x80", fffd + fffd + fffd},           // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // The raw payload is printed on failure to show which row failed.
    for (const auto& row : rows) EXPECT_EQ(quest_frame_text(row.payload), row.text) << row.payload;
}

// Whatever ends the headset's direction, the web app gets the frames before it and then a close
// frame; levels stop going to this session at once.
struct HeadsetEnd {
    // Also becomes the generated test's name through the name generator below.
    const char* name;
    std::string bytes;       // sent after one good frame
    bool close_stream;       // the headset then ends its side
};

// Reuses the fixture's headset listener and session setup, run once per HeadsetEnd value.
class QuestBridgeHeadsetEndTest : public QuestBridgeTest, public ::testing::WithParamInterface<HeadsetEnd> {};

TEST_P(QuestBridgeHeadsetEndTest, ClosesTheWebAppSocketAfterTheLastWholeFrame) {
    Session s = open_session();
    ASSERT_TRUE(write_all(s.headset.get(), frame_of("before") + GetParam().bytes));
    // SHUT_WR sends end of stream but keeps the reading side open, so the test can still see the
    // bridge end its own direction afterwards.
    if (GetParam().close_stream) ::shutdown(s.headset.get(), SHUT_WR);

    EXPECT_EQ(s.web_app.next_text(), "before");
    EXPECT_TRUE(s.web_app.receives_close()) << "nothing else may come before the close frame";
    // Checked right after the close frame arrives, so the slot must be given up no later than the
    // close is sent.
    EXPECT_FALSE(offer_to_active_ws("{\"level\":1}")) << "a session that cannot deliver must not take levels";

    s.web_app.answer_close();
    // Only after the web app answers the close does the bridge end the headset stream and log the
    // session closed.
    EXPECT_TRUE(sees_end_of_stream(s.headset)) << "the web app's close ends the other direction";
    EXPECT_TRUE(capture_.wait_for(kSessionClosed));
}

// Zero length and over-limit headers end the session even with bytes after them; the cut-off cases
// send part of a frame or header and then end the stream.
INSTANTIATE_TEST_SUITE_P(
    Ends, QuestBridgeHeadsetEndTest,
    ::testing::Values(HeadsetEnd{"EndOfStream", "", true},
                      HeadsetEnd{"LengthZero", header_of(0) + "xyz", false},
                      HeadsetEnd{"LengthOverLimit", header_of(QUEST_MAX_FRAME_LEN + 1) + "xyz", false},
                      HeadsetEnd{"CutOffFrame", header_of(10) + "12345", true},
                      HeadsetEnd{"CutOffHeader", "\x05", true}),
    [](const ::testing::TestParamInfo<HeadsetEnd>& info) { return std::string(info.param.name); });

// Close status 1000 follows the last text frame on the same connection.
TEST_F(QuestBridgeTest, WebAppCloseSendsEndOfStreamAndStopsTakingLevels) {
    Session s = open_session();
    ASSERT_TRUE(s.web_app.send(kText, "last"));
    ASSERT_TRUE(s.web_app.send(kClose, "\x03\xE8"));

    // The bridge answers with its own close frame before the headset side is settled.
    EXPECT_TRUE(s.web_app.receives_close());
    s.web_app.drop();
    // The text sent before the close still reaches the headset, and only then does its stream end.
    EXPECT_EQ(read_frame(s.headset), "last");
    EXPECT_TRUE(sees_end_of_stream(s.headset));
    EXPECT_FALSE(offer_to_active_ws("{\"level\":2}"));
    // The bridge keeps the session open until the headset lets go, as the next step shows.
    EXPECT_FALSE(capture_.contains(kSessionClosed)) << "the session waits for the headset's side";

    // Closing the headset's end is what lets the session finish and clear the slot.
    s.headset.reset();
    EXPECT_TRUE(capture_.wait_for(kSessionClosed));
}

// Same ending as a close frame, but caused only by the web app's socket going away.
TEST_F(QuestBridgeTest, WebAppThatVanishesStopsTakingLevels) {
    Session s = open_session();
    s.web_app.drop();  // no close frame, just gone
    EXPECT_TRUE(sees_end_of_stream(s.headset));
    EXPECT_FALSE(offer_to_active_ws("{\"level\":3}"));
    s.headset.reset();
    EXPECT_TRUE(capture_.wait_for(kSessionClosed));
}

TEST_F(QuestBridgeTest, LevelsAndFramesShareTheSocketWholeAndInOrder) {
    Session s = open_session();
    constexpr int kFrames = 40;
    constexpr int kLevels = 200;
    // The headset writes about 800 KB in a second thread so its writes can block on a full socket
    // while the main thread offers levels and then reads.
    std::thread headset([&] {
        for (int i = 0; i < kFrames; ++i) {
            write_all(s.headset.get(), frame_of("frame " + std::to_string(i) + " " + std::string(20000, 'f')));
        }
    });
    int accepted = 0;
    for (int i = 0; i < kLevels; ++i) accepted += offer_to_active_ws("level " + std::to_string(i)) ? 1 : 0;
    // Every offer must be taken while the session is alive; none may be refused as busy.
    EXPECT_EQ(accepted, kLevels);

    int next_frame = 0, next_level = 0;
    // Frames and levels may interleave in any way, but each kind must arrive whole and in its own
    // order.
    while (next_frame < kFrames || next_level < kLevels) {
        std::optional<std::string> text = s.web_app.next_text();
        if (!text) {
            ADD_FAILURE() << "missing after frames " << next_frame << ", levels " << next_level;
            break;
        }
        if (text->rfind("level ", 0) == 0) {
            EXPECT_EQ(*text, "level " + std::to_string(next_level++));
        } else {
            EXPECT_EQ(*text, "frame " + std::to_string(next_frame++) + " " + std::string(20000, 'f'));
        }
    }
    // Joined only after reading, since the headset thread's writes may wait on the web app
    // draining the socket.
    headset.join();
}

TEST_F(QuestBridgeTest, NewestSessionGetsTheLevelsAndKeepsThemWhenAnOlderOneEnds) {
    Session first = open_session();
    Session second = open_session();

    // The second registration replaced the first, so levels go to the newer session.
    ASSERT_TRUE(offer_to_active_ws("to second"));
    EXPECT_EQ(second.web_app.next_text(), "to second");

    // The older session still bridges frames.
    ASSERT_TRUE(write_all(first.headset.get(), frame_of("still here")));
    EXPECT_EQ(first.web_app.next_text(), "still here");

    // It ends; the newer one's registration survives.
    first.headset.reset();
    EXPECT_TRUE(first.web_app.receives_close());
    first.web_app.answer_close();
    EXPECT_TRUE(capture_.wait_for(kSessionClosed));
    ASSERT_TRUE(offer_to_active_ws("still to second"));
    EXPECT_EQ(second.web_app.next_text(), "still to second");
}

TEST_F(QuestBridgeTest, WithoutATargetTheSocketIsDroppedAndTheSlotKept) {
    // A foreign sender fills the slot, so the test can see a targetless socket leave it alone.
    OutgoingQueue other = make_outgoing_queue(server_.runtime().executor());
    const std::uint64_t held = register_active_ws(std::make_shared<QueueSender>(std::move(other.sender)));

    WebApp web_app;
    ASSERT_TRUE(web_app.connect(server_.port(), "/quest"));
    // Dropped with no close frame and logged.
    EXPECT_TRUE(web_app.dropped_without_close());
    EXPECT_TRUE(capture_.contains("[ws] WS open without ?ip=, closing"));
    // The short wait shows no headset connection is even tried.
    EXPECT_FALSE(accept_within(headset_listener_, 50ms).valid());
    // The slot is read under its mutex, the same lock the bridge takes to change it.
    std::lock_guard lock(ACTIVE_WS().mutex);
    EXPECT_EQ(ACTIVE_WS().slot.registration, held);
}

TEST_F(QuestBridgeTest, UnreachableHeadsetIsLoggedAndNeverRegistered) {
    // Refuses connections, so the headset dial fails with connection refused, which the logged
    // error text records.
    const std::uint16_t port = closed_port();
    set_quest_port_for_tests(port);
    const std::string address = "127.0.0.1:" + std::to_string(port);

    WebApp web_app;
    ASSERT_TRUE(web_app.connect(server_.port(), "/quest?ip=127.0.0.1"));
    // The web app socket is dropped without a close frame when the headset cannot be reached.
    EXPECT_TRUE(web_app.dropped_without_close());
    EXPECT_TRUE(capture_.contains("[ws] connecting to Quest at " + address));
    EXPECT_TRUE(capture_.contains("[ws] could not reach Quest at " + address + ": Connection refused"));
    EXPECT_FALSE(capture_.contains(kRegistered));
    // With no session registered, a level has nowhere to go.
    EXPECT_FALSE(offer_to_active_ws("{\"level\":4}"));
}

TEST_F(QuestBridgeTest, AWebAppThatNeverReadsIsDisconnectedAndLevelsGoElsewhere) {
    // The queue limit is 1 << 20 bytes, the 1 MiB named in the log line below.
    test::ScopedPeerLimits limits(PeerLimits{1 << 20, std::chrono::hours(1)});
    Session s;
    // A 4096-byte receive buffer makes the web app stop taking data quickly, so the bridge's queue
    // grows instead of draining.
    ASSERT_TRUE(s.web_app.connect(server_.port(), "/quest?ip=127.0.0.1", 4096));
    s.headset = accept_within(headset_listener_);
    ASSERT_TRUE(s.headset.valid());
    ASSERT_TRUE(capture_.wait_for(kRegistered));

    const std::string line = "[ws] Quest session for 127.0.0.1:" + std::to_string(port_of(headset_listener_)) +
                             " is not reading (over 1 MiB queued), disconnecting";
    // Each level is 10010 bytes: nine for the key, 10000 digits and the closing brace.
    const std::string level = "{\"level\":" + std::string(10000, '7') + "}";
    int refused = 0;
    // The loop stops at the first refusal, so refused is at most 1; the check proves the limit is
    // hit within 5000 offers, about 50 MB.
    for (int i = 0; i < 5000 && refused == 0; ++i) refused += offer_to_active_ws(level) ? 0 : 1;
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(capture_.wait_for(line));
    // The usual end of a web app that has gone: the headset's stream ends, and once the headset
    // lets go the slot is cleared.
    EXPECT_TRUE(sees_end_of_stream(s.headset, 10s));
    s.headset.reset();
    EXPECT_TRUE(capture_.wait_for(kSessionClosed));
    // Once the slot is cleared, levels are refused.
    EXPECT_FALSE(offer_to_active_ws("{\"level\":1}"));
}

}  // namespace
}  // namespace qv
