/*
 * Exercises the bridge and emulator HTTP pipelines end to end, along with the pairing_guard,
 * request_log and private_network_header layers on their own around a recording handler. Each test
 * starts real loopback servers through TestServer. It sends requests with http_request, or with
 * raw_upload when the body must be streamed or cut short, and then checks statuses, CORS headers,
 * handler calls and the log lines gathered by LogCapture. PairedConfig must load the known token
 * before any service is built, and Listeners gets this from its member order. Most cases are table
 * rows fed to parameterized suites, each row named after its case.
 */
#include "bridge/pipeline.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/proxy.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "http/cors.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace qv {
namespace {

using test::HeaderList;
using test::HttpReply;
using test::http_request;
using test::TestServer;

// Sixty-four characters; the guard table's TokenPrefixOnly row drops the last one and
// changed_token alters it.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kBearer = "Bearer " + kToken;
// Both listeners are expected to send exactly one vary header with this value, for preflights and
// ordinary replies alike.
const std::string kVary(http::kCorsVary);
const std::string kPna = "access-control-allow-private-network";
// Body of the emulator fallback's 404 for any request no route matched.
const std::string kFallbackText = "not handled by Quorvalink Helper Lovense emulator";
// Body of the 413 reply; the 400 for a cut-short body shares the text before the colon.
const std::string kTooLargeText = "Failed to buffer the request body: length limit exceeded";
// 4 MiB is 4,194,304 bytes: a body of exactly this size is accepted and one byte more is refused
// with 413.
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

// Index of the first message that starts with prefix, or -1.
int find_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    // A linear scan that returns the first match, so the order checks compare where each kind of
    // line first appears.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with(prefix)) return static_cast<int>(i);
    }
    return -1;
}

// A configuration with a known token, loaded from a temporary folder.
class PairedConfig {
public:
    // Resetting first keeps a token loaded by an earlier test from leaking in; debug_log_until 0
    // starts with detailed body logging off.
    PairedConfig() {
        reset_config_for_tests();
        test::write_file(dir_.path() / "helper-config.json",
                         R"({"token":")" + kToken + R"(","lan_mode":false,"debug_log_until":0})");
        load_config(dir_.path());
    }
    // Resetting again on destruction means a test that builds services without PairedConfig starts
    // with no token loaded.
    ~PairedConfig() { reset_config_for_tests(); }

private:
    // Members are initialized before the constructor body runs, so the folder already exists when
    // the file is written into it.
    test::TempDir dir_{"qv-pipeline"};
};

// A handler that records what reached it.
struct Recorder {
    // The handler runs on the server's thread while the test reads these, hence atomics; tests
    // compare calls with 0 to prove a layer stopped the request.
    std::atomic<int> calls{0};
    std::atomic<std::size_t> body_size{0};
    std::string last_body;  // read only after the reply arrived
    std::string last_target;
    std::optional<std::string> last_authorization;

    // The lambda captures this, so the Recorder must outlive any server serving this service; the
    // fixtures declare the Recorder before the server for that reason.
    http::Service service(int status = 200) {
        return http::sync_service([this, status](http::Request& request) {
            last_body = request.body;
            last_target = request.target;
            auto auth = request.headers.get("authorization");
            // Copies the header value, so it can be read after the request is gone; nullopt
            // records that no authorization header arrived.
            last_authorization = auth ? std::optional<std::string>(std::string(*auth)) : std::nullopt;
            body_size = request.body.size();
            ++calls;
            return http::text_response(status, "recorded");
        });
    }
};

// ---- raw uploads ------------------------------------------------------------------------------
// The server may stop reading a body it will refuse, so the body is written from a second thread
// while this one reads the reply; MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE.

struct RawOutcome {
    // Stays 0 when the socket could not connect or no HTTP/1.1 status line came back, so any
    // expected status then fails.
    int status = 0;
    std::string body;
    bool closed = false;  // the server ended the connection after the reply
};

// Connects to loopback, starts a writer thread that sends head and body, and reads on this thread
// until the server closes or the deadline passes. It then parses the first status line and the
// bytes after the first blank line. With half_close_after_send, the write side is shut after the
// last byte so the server sees end of input.
RawOutcome raw_upload(std::uint16_t port, const std::string& head, const std::string& body,
                      bool half_close_after_send = false) {
    RawOutcome outcome;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return outcome;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return outcome;
    }
    // The writer captures bytes by reference; the join below runs before this function returns, so
    // the string outlives the thread.
    const std::string bytes = head + body;
    std::thread writer([fd, &bytes, half_close_after_send] {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            // A reset or the shutdown below makes send fail, which ends the loop instead of
            // retrying.
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        // Sending fewer bytes than content-length and then half-closing gives the server an early
        // end of the body, as in the 10-of-100 test.
        if (half_close_after_send) ::shutdown(fd, SHUT_WR);
    });

    std::string received;
    // One deadline covers the whole read, so a server that keeps the connection open costs at most
    // kDueLargeTransfer.
    const auto deadline = std::chrono::steady_clock::now() + test::kDueLargeTransfer;
    char chunk[65536];
    for (;;) {
        // The time left is recomputed on each pass, so each poll waits only for what remains of
        // the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or error ends the read with closed left false; only the server ending the
        // connection sets it.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // recv returns 0 on an orderly close and a negative value on a reset; both count as the
        // server closing.
        if (n <= 0) {
            outcome.closed = true;
            break;
        }
        received.append(chunk, static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);  // unblocks the writer if the server stopped reading
    // Joining before close keeps the descriptor number from being reused while the writer might
    // still call send on it.
    writer.join();
    ::close(fd);

    std::smatch m;
    // Only a status line at the very start of the received bytes counts, so the status of the
    // first response is taken.
    if (std::regex_search(received, m, std::regex(R"(^HTTP/1\.1 (\d{3}))"))) outcome.status = std::stoi(m[1]);
    auto end_of_head = received.find("\r\n\r\n");
    // The body is taken as is, with no chunk decoding and no content-length cut, so it equals the
    // reply text only when the server sent it plainly.
    if (end_of_head != std::string::npos) outcome.body = received.substr(end_of_head + 4);
    return outcome;
}

// extra must end with its own CRLF; the final CRLF closes the header block. post_head("/upload",
// 100) gives "POST /upload HTTP/1.1", then the host header, then "content-length: 100", then an
// empty line.
std::string post_head(const std::string& target, std::size_t length, const std::string& extra = {}) {
    return "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: " + std::to_string(length) +
           "\r\n" + extra + "\r\n";
}

// Encodes the body in 64 KiB chunks with lowercase hex sizes. A body of 4,194,305 bytes becomes 64
// chunks headed "10000" and one chunk headed "1".
std::string chunked(const std::string& body) {
    std::string out;
    constexpr std::size_t kChunk = 65536;
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
        std::size_t n = std::min(kChunk, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(body, at, n);
        out += "\r\n";
    }
    // The zero-size chunk followed by an empty trailer ends the chunked message.
    return out + "0\r\n\r\n";
}

// ---- layers and CORS --------------------------------------------------------------------------

enum class Listener { bridge, emulator };

// Both pipelines served for one test, with a known token configured.
struct Listeners {
    // Declared first so the token is loaded before the services are built; destruction runs in
    // reverse, so both servers stop before the configuration is reset.
    PairedConfig config;
    TestServer bridge{build_bridge_service()};
    TestServer emulator{build_emulator_service()};

    // Lets table rows name a listener instead of a port.
    std::uint16_t port(Listener which) const {
        return which == Listener::bridge ? bridge.port() : emulator.port();
    }
};

// name becomes the gtest parameter name, so it must be letters, digits or underscores only.
struct PreflightRow {
    const char* name;
    Listener listener;
    std::string path;
    std::optional<std::string> origin;
    std::optional<std::string> allow_origin;  // expected; nullopt = header absent
};

// Each row gets fresh listeners and a fresh configuration from the fixture.
class CorsPreflightTest : public ::testing::TestWithParam<PreflightRow> {
protected:
    Listeners servers_;
};

// Each preflight must get a 200 with an empty body even on /healthz, which has no OPTIONS route,
// and on an unlisted path carrying a wrong token. That shows the CORS layer answers before the
// guard, router or fallback can act.
TEST_P(CorsPreflightTest, CorsLayerAnswersEveryOptionsRequestItself) {
    const auto& row = GetParam();
    HeaderList headers{{"access-control-request-method", "POST"},
                       {"access-control-request-headers", "authorization,content-type"}};
    // Rows without an origin omit the header altogether rather than sending an empty one.
    if (row.origin) headers.emplace_back("origin", *row.origin);
    // Created before the request so every line logged while it is served is captured.
    LogCapture capture;

    HttpReply reply = http_request(servers_.port(row.listener), "OPTIONS", row.path, headers);

    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    // An allowed origin is echoed back exactly; a refused or missing one yields no allow-origin
    // header at all.
    EXPECT_EQ(reply.headers_named("access-control-allow-origin"),
              row.allow_origin ? std::vector<std::string>{*row.allow_origin} : std::vector<std::string>{});
    EXPECT_EQ(reply.headers_named("access-control-allow-methods"), std::vector<std::string>{"GET,POST,OPTIONS"});
    EXPECT_EQ(reply.headers_named("vary"), std::vector<std::string>{kVary});
    EXPECT_TRUE(reply.headers_named("access-control-allow-credentials").empty());
    EXPECT_TRUE(reply.headers_named("access-control-expose-headers").empty());
    // The two listeners differ: the bridge lists the requested headers, a 600-second max-age and
    // the private-network grant, while the emulator sends a wildcard and neither of the other two.
    if (row.listener == Listener::bridge) {
        EXPECT_EQ(reply.headers_named("access-control-allow-headers"),
                  std::vector<std::string>{"authorization,content-type"});
        EXPECT_EQ(reply.headers_named("access-control-max-age"), std::vector<std::string>{"600"});
        EXPECT_EQ(reply.headers_named(kPna), std::vector<std::string>{"true"});
    } else {
        EXPECT_EQ(reply.headers_named("access-control-allow-headers"), std::vector<std::string>{"*"});
        EXPECT_TRUE(reply.headers_named("access-control-max-age").empty());
        EXPECT_TRUE(reply.headers_named(kPna).empty());
    }
    // Neither the request log, the guard, a route nor the emulator's fallback saw it.
    const auto lines = messages(capture);
    // Zero request-log lines shows that the request log sits inside the CORS layer.
    EXPECT_EQ(count_starting(lines, "[req]"), 0u);
    EXPECT_EQ(count_starting(lines, "[lovense]"), 0u);
}

// The bridge echoes only the origins listed as allowed in these rows and refuses a neighbouring
// port or a trailing non-ASCII byte. The emulator answers every origin, or none, with a wildcard.
INSTANTIATE_TEST_SUITE_P(
    Table, CorsPreflightTest,
    ::testing::Values(
        PreflightRow{"BridgeAllowedOrigin", Listener::bridge, "/lan-mode", "http://localhost:5173",
                     "http://localhost:5173"},
        PreflightRow{"BridgeWebAppOrigin", Listener::bridge, "/debug-logging", std::string(WEB_APP_ORIGIN),
                     std::string(WEB_APP_ORIGIN)},
        PreflightRow{"BridgeRefusedOrigin", Listener::bridge, "/lan-mode", "http://localhost:5174", std::nullopt},
        PreflightRow{"BridgeNonAsciiOrigin", Listener::bridge, "/lan-mode", "http://localhost:5173\x80",
                     std::nullopt},
        PreflightRow{"BridgeWithoutOrigin", Listener::bridge, "/log", std::nullopt, std::nullopt},
        PreflightRow{"BridgeRouteWithoutOptions", Listener::bridge, "/healthz", "http://127.0.0.1:4173",
                     "http://127.0.0.1:4173"},
        PreflightRow{"BridgeUnlistedPath", Listener::bridge, "/nowhere?token=wrong", "capacitor://localhost",
                     "capacitor://localhost"},
        PreflightRow{"EmulatorCommand", Listener::emulator, "/command", std::nullopt, "*"},
        PreflightRow{"EmulatorRootWithOrigin", Listener::emulator, "/", "https://game.example", "*"},
        PreflightRow{"EmulatorUnlistedPath", Listener::emulator, "/nowhere", std::nullopt, "*"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StatusRow {
    const char* name;
    Listener listener;
    std::string method;
    std::string target;
    bool with_token;
    int status;
    std::string body;
    std::optional<std::string> allow;  // expected "allow" header of a 405
};

// Each row pairs a listener, method, target and token presence with the status, body and allow
// header expected.
class LayerOrderTest : public ::testing::TestWithParam<StatusRow> {
protected:
    Listeners servers_;
};

// The rows tell which layer answered: the guard's 401 with the refusal text, the router's 405 with
// an allow header, the router's 404 with an empty body, or the emulator fallback's 404 with its
// text.
TEST_P(LayerOrderTest, GuardRouterAndFallbackDecideInThisOrder) {
    const auto& row = GetParam();
    HeaderList headers;
    if (row.with_token) headers.emplace_back("authorization", kBearer);

    // No origin is sent, so on the bridge no allow-origin header is expected, while the emulator
    // still sends its wildcard.
    HttpReply reply = http_request(servers_.port(row.listener), row.method, row.target, headers);

    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    if (!row.body.empty()) {
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
    if (row.allow) {
        EXPECT_EQ(reply.header("allow"), row.allow);
    }
    // vary is expected even without an Origin header, on every status including 401 and 405.
    EXPECT_EQ(reply.headers_named("vary"), std::vector<std::string>{kVary});
    if (row.listener == Listener::bridge) {
        EXPECT_EQ(reply.headers_named(kPna), std::vector<std::string>{"true"});
        EXPECT_TRUE(reply.headers_named("access-control-allow-origin").empty());  // no Origin sent
    } else {
        EXPECT_TRUE(reply.headers_named(kPna).empty());
        EXPECT_EQ(reply.headers_named("access-control-allow-origin"), std::vector<std::string>{"*"});
    }
}

// The guard's refusal body, expected wherever the guard answers.
const std::string kRefusal(kPairingRefusal);

// An unlisted path without a token gets 401 and with one gets 404, so the guard runs before the
// router. /healthz and /pair give 405 without a token, so those exempt paths reach the router.
// Emulator paths are case-sensitive: /vibrate misses the route and reaches the fallback, and
// /lan-mode shows the emulator has no guard.
INSTANTIATE_TEST_SUITE_P(
    Table, LayerOrderTest,
    ::testing::Values(
        StatusRow{"UnlistedWithoutToken", Listener::bridge, "GET", "/nowhere", false, 401, kRefusal, std::nullopt},
        StatusRow{"UnlistedWithToken", Listener::bridge, "GET", "/nowhere", true, 404, "", std::nullopt},
        StatusRow{"LanModeGetWithToken", Listener::bridge, "GET", "/lan-mode", true, 405, "", "POST,OPTIONS"},
        StatusRow{"LanModeGetWithoutToken", Listener::bridge, "GET", "/lan-mode", false, 401, kRefusal, std::nullopt},
        StatusRow{"HealthzPostWithoutToken", Listener::bridge, "POST", "/healthz", false, 405, "", "GET,HEAD"},
        StatusRow{"HealthzPostWithToken", Listener::bridge, "POST", "/healthz", true, 405, "", "GET,HEAD"},
        StatusRow{"PairPostWithoutToken", Listener::bridge, "POST", "/pair", false, 405, "", "GET,HEAD"},
        StatusRow{"LogGetWithToken", Listener::bridge, "GET", "/log", true, 405, "", "POST,OPTIONS"},
        // A listed emulator path asked with another method is the router's 405, not the fallback.
        StatusRow{"EmulatorPostVibrate", Listener::emulator, "POST", "/Vibrate", false, 405, "", "GET,HEAD"},
        StatusRow{"EmulatorPutCommand", Listener::emulator, "PUT", "/command", false, 405, "", "POST,OPTIONS"},
        StatusRow{"EmulatorLowerCasePath", Listener::emulator, "GET", "/vibrate?v=3", false, 404, kFallbackText, std::nullopt},
        StatusRow{"EmulatorHasNoGuard", Listener::emulator, "GET", "/lan-mode", false, 404, kFallbackText, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// /healthz is exempt from the guard, so the bridge answers 200 without a token, while the emulator
// has no such route and falls back to 404. Either way only the CORS header is under test. Matching
// is exact: a trailing slash, an upper-case scheme or the literal "null" is refused.
TEST(CorsOriginTest, BridgeRepeatsOnlyAllowedOriginsEmulatorAlwaysStar) {
    Listeners servers;
    struct Row {
        Listener listener;
        std::optional<std::string> origin;
        std::optional<std::string> expected;
    };
    const std::vector<Row> rows{
        {Listener::bridge, "http://localhost:5173", "http://localhost:5173"},
        {Listener::bridge, std::string(WEB_APP_ORIGIN), std::string(WEB_APP_ORIGIN)},
        {Listener::bridge, "http://localhost:5173/", std::nullopt},
        {Listener::bridge, "HTTP://localhost:5173", std::nullopt},
        {Listener::bridge, "null", std::nullopt},
        {Listener::bridge, std::nullopt, std::nullopt},
        {Listener::emulator, "https://game.example", "*"},
        {Listener::emulator, std::nullopt, "*"},
    };
    for (const auto& row : rows) {
        HeaderList headers;
        if (row.origin) headers.emplace_back("origin", *row.origin);
        HttpReply reply = http_request(servers.port(row.listener), "GET", "/healthz", headers);
        // Names the origin in a failure message, since every row runs inside one test.
        SCOPED_TRACE(row.origin.value_or("<no origin>"));
        EXPECT_EQ(reply.status, row.listener == Listener::bridge ? 200 : 404);
        EXPECT_EQ(reply.headers_named("access-control-allow-origin"),
                  row.expected ? std::vector<std::string>{*row.expected} : std::vector<std::string>{});
        EXPECT_EQ(reply.headers_named("vary"), std::vector<std::string>{kVary});
    }
}

// The inner handler sets two conflicting values, one under a different letter case, and the layer
// must leave a single "true".
TEST(PrivateNetworkHeaderTest, ReplacesAnyValueTheResponseAlreadyHad) {
    http::Service inner = http::sync_service([](http::Request&) {
        http::Response response = http::text_response(200, "x");
        response.headers.add(kPna, "false");
        response.headers.add("Access-Control-Allow-Private-Network", "maybe");
        return response;
    });
    // wrap puts the private_network_header layer around the inner service, so the layer runs after
    // the handler has built its response.
    TestServer server(http::wrap(std::move(inner), private_network_header));

    HttpReply reply = http_request(server.port(), "GET", "/");

    EXPECT_EQ(reply.headers_named(kPna), std::vector<std::string>{"true"});
}

// Each unmatched emulator request logs one line with its method and full raw target, query
// included, and its body quoted with newlines escaped. Bodies over 256 bytes are cut to 256 and
// followed by a marker and the count of dropped bytes: 300 - 256 = 44 gives "[+44B]".
TEST(EmulatorFallbackTest, LogsMethodRawTargetAndShortBodyPreview) {
    Listeners servers;
    struct Row {
        std::string method;
        std::string target;
        std::string body;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"POST", "/Unknown?v=10&token=t", "ab", R"([lovense] UNMATCHED POST /Unknown?v=10&token=t body="ab")"},
        {"GET", "/nothing", "", "[lovense] UNMATCHED GET /nothing body="},
        {"PUT", "/x", "a\nb", R"([lovense] UNMATCHED PUT /x body="a\nb")"},
        {"POST", "/long", std::string(300, 'z'),
         "[lovense] UNMATCHED POST /long body=\"" + std::string(256, 'z') + "\xE2\x80\xA6[+44B]\""},
    };
    for (const auto& row : rows) {
        // A new capture per row keeps the count of one line per request from adding up across
        // rows.
        LogCapture capture;
        // No headers are sent; the emulator needs no token.
        HttpReply reply = http_request(servers.emulator.port(), row.method, row.target, {}, row.body);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, kFallbackText);
        const auto lines = messages(capture);
        EXPECT_EQ(count_starting(lines, "[lovense]"), 1u) << row.target;
        EXPECT_NE(std::find(lines.begin(), lines.end(), row.expected), lines.end()) << row.expected;
    }
}

// ---- pairing guard ----------------------------------------------------------------------------

struct GuardRow {
    const char* name;
    std::string target;
    HeaderList headers;
    int status;  // 200 from /localip when the guard passes, 401 when it refuses
};

class PairingGuardTest : public ::testing::TestWithParam<GuardRow> {
protected:
    Listeners servers_;
};

// /localip is guarded and answers 200 once the guard lets a request through, so its status shows
// the guard's decision alone.
TEST_P(PairingGuardTest, DecidesFromHeaderOrQuery) {
    const auto& row = GetParam();
    HttpReply reply = http_request(servers_.bridge.port(), "GET", row.target, row.headers);
    EXPECT_EQ(reply.status, row.status);
    if (row.status == 401) {
        EXPECT_EQ(reply.body, kRefusal);
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    }
}

// Swaps the final 'f' for 'e', so the value keeps its 64-character length and differs in one byte
// only.
std::string changed_token() {
    std::string t = kToken;
    t.back() = 'e';
    return t;
}

// kToken with every character percent-encoded.
std::string encoded_token() {
    std::string out;
    char escape[4];
    for (unsigned char c : kToken) {
        // "%%%02x" writes a percent sign and two lowercase hex digits into the four-byte buffer
        // (three characters and the terminator), so '0' becomes "%30" and the result is 192
        // characters.
        std::snprintf(escape, sizeof escape, "%%%02x", c);
        out += escape;
    }
    return out;
}

// The scheme must be exactly "Bearer", followed by at least one space or tab; trailing whitespace
// is allowed, any other trailing text is not. A passing header or a passing query is enough on its
// own. The query key must be exactly "token", any occurrence may match, and values are
// percent-decoded, with '+' left as is and malformed or truncated escapes failing. The exemption
// covers exactly "/healthz" and "/pair", with a query allowed but no trailing slash or other case.
INSTANTIATE_TEST_SUITE_P(
    Table, PairingGuardTest,
    ::testing::Values(
        GuardRow{"NoToken", "/localip", {}, 401},
        GuardRow{"Bearer", "/localip", {{"authorization", kBearer}}, 200},
        GuardRow{"BearerTwoSpaces", "/localip", {{"authorization", "Bearer  " + kToken}}, 200},
        GuardRow{"BearerWithTrailingText", "/localip", {{"authorization", kBearer + " \t x"}}, 401},
        GuardRow{"BearerTrailingSpaceAndTab", "/localip", {{"authorization", "Bearer \t" + kToken + "\t "}}, 200},
        GuardRow{"LowerCaseBearer", "/localip", {{"authorization", "bearer " + kToken}}, 401},
        GuardRow{"UpperCaseBearer", "/localip", {{"authorization", "BEARER " + kToken}}, 401},
        GuardRow{"BearerWithoutSpace", "/localip", {{"authorization", "Bearer" + kToken}}, 401},
        GuardRow{"OtherScheme", "/localip", {{"authorization", "Basic " + kToken}}, 401},
        GuardRow{"OneCharacterChanged", "/localip", {{"authorization", "Bearer " + changed_token()}}, 401},
        GuardRow{"TokenPrefixOnly", "/localip", {{"authorization", "Bearer " + kToken.substr(0, 63)}}, 401},
        GuardRow{"NonAsciiHeader", "/localip", {{"authorization", kBearer + "\x80"}}, 401},
        GuardRow{"NonAsciiHeaderButQueryToken", "/localip?token=" + kToken, {{"authorization", kBearer + "\x80"}},
                 200},
        GuardRow{"GoodHeaderWrongQuery", "/localip?token=wrong", {{"authorization", kBearer}}, 200},
        GuardRow{"WrongHeaderGoodQuery", "/localip?token=" + kToken, {{"authorization", "Bearer wrong"}}, 200},
        GuardRow{"Query", "/localip?token=" + kToken, {}, 200},
        GuardRow{"QueryAmongOtherParts", "/localip?a&token=" + kToken + "&b", {}, 200},
        GuardRow{"WrongThenRightQueryToken", "/localip?token=wrong&token=" + kToken, {}, 200},
        GuardRow{"CapitalTokenKey", "/localip?Token=" + kToken, {}, 401},
        GuardRow{"SuffixTokenKey", "/localip?mytoken=" + kToken, {}, 401},
        GuardRow{"EncodedKeyDoesNotCount", "/localip?%74oken=" + kToken, {}, 401},
        GuardRow{"PercentEncodedToken", "/localip?token=" + encoded_token(), {}, 200},
        GuardRow{"MalformedEscapeThenValidPart", "/localip?token=%zz&token=" + kToken, {}, 200},
        GuardRow{"TrailingPercent", "/localip?token=" + kToken + "%", {}, 401},
        GuardRow{"TrailingPercentDigit", "/localip?token=" + kToken + "%4", {}, 401},
        GuardRow{"EmptyQueryToken", "/localip?token=", {}, 401},
        GuardRow{"PlusIsNotASpace", "/localip?token=+" + kToken, {}, 401},
        // Exempt paths reach their handlers (/pair then refuses the missing origin itself).
        GuardRow{"HealthzWithQuery", "/healthz?x=1", {}, 200},
        GuardRow{"PairWithQuery", "/pair?x=1", {}, 403},
        GuardRow{"PairWithTrailingSlash", "/pair/", {}, 401},
        GuardRow{"HealthzInOtherCase", "/Healthz", {}, 401},
        GuardRow{"HealthzWithTrailingSlash", "/healthz/", {}, 401}),
    [](const auto& info) { return std::string(info.param.name); });

// No "[browser]" line means the /log handler never ran, while the single "[req] ... -> 401" line
// shows the request log wraps the guard.
TEST(PairingGuardRefusalTest, RefusedRequestNeverReachesTheHandler) {
    Listeners servers;
    LogCapture capture;
    HttpReply reply =
        http_request(servers.bridge.port(), "POST", "/log", {{"authorization", "Bearer wrong"}}, "hello");
    EXPECT_EQ(reply.status, 401);
    const auto lines = messages(capture);
    EXPECT_EQ(count_starting(lines, "[browser]"), 0u);
    // The request log stands outside the guard and shows the refusal.
    EXPECT_EQ(count_starting(lines, "[req] POST /log -> 401"), 1u);
}

// With the configuration reset and none loaded, even empty bearer and query values are refused,
// while /healthz still answers and /pair hands out an empty token value.
TEST(PairingGuardRefusalTest, WithoutLoadedConfigurationEveryGuardedRequestIsRefused) {
    reset_config_for_tests();
    TestServer bridge(build_bridge_service());
    const std::vector<std::pair<std::string, HeaderList>> attempts{
        {"/localip", {{"authorization", "Bearer "}}},
        {"/localip", {{"authorization", "Bearer"}}},
        {"/localip?token=", {}},
        {"/localip?token=&token=", {{"authorization", "Bearer  "}}},
        {"/nowhere", {}},
    };
    for (const auto& [target, headers] : attempts) {
        EXPECT_EQ(http_request(bridge.port(), "GET", target, headers).status, 401) << target;
    }
    EXPECT_EQ(http_request(bridge.port(), "GET", "/healthz").status, 200);
    HttpReply pair = http_request(bridge.port(), "GET", "/pair", {{"origin", "http://localhost:5173"}});
    EXPECT_EQ(pair.status, 200);
    EXPECT_EQ(pair.body, R"({"token":""})");
}

// Tests the guard on its own. OPTIONS passes without a token, which is the first call. A query
// token passes with the target and an unrelated authorization header handed on unchanged. A
// request with neither is refused with 401 without reaching the handler, so calls stays at 2.
TEST(PairingGuardLayerTest, PassesOptionsAndHandsTheRequestOnUnchanged) {
    PairedConfig config;
    Recorder recorder;
    TestServer server(http::wrap(recorder.service(), pairing_guard));

    EXPECT_EQ(http_request(server.port(), "OPTIONS", "/anything").status, 200);
    EXPECT_EQ(recorder.calls, 1);

    EXPECT_EQ(http_request(server.port(), "GET", "/x?a=1&token=" + kToken, {{"authorization", "Basic zz"}}).status,
              200);
    EXPECT_EQ(recorder.calls, 2);
    EXPECT_EQ(recorder.last_target, "/x?a=1&token=" + kToken);
    EXPECT_EQ(recorder.last_authorization, "Basic zz");

    EXPECT_EQ(http_request(server.port(), "GET", "/x").status, 401);
    EXPECT_EQ(recorder.calls, 2);
}

// ---- request log ------------------------------------------------------------------------------

const std::regex kPeer(R"(127\.0\.0\.1:\d+)");

// The arrival line with the peer address written as PEER.
std::string with_peer_masked(const std::string& line) { return std::regex_replace(line, kPeer, "PEER"); }

// In both the arrival and the completion line, every query value whose key is exactly "token" is
// replaced, even when it is empty or wrong. "Token=" and a bare "?" are left as sent. The refused
// wrong-token row is still logged, with its value masked.
TEST(RequestLogTest, MasksEveryTokenPartInBothLinesAndNeverLogsTheToken) {
    Listeners servers;
    struct Row {
        std::string target;
        HeaderList headers;
        std::string shown;
        int status;
    };
    const std::vector<Row> rows{
        {"/nowhere?token=" + kToken + "&b=2", {}, "/nowhere?token=REDACTED&b=2", 404},
        {"/nowhere?a=1&token=", {{"authorization", kBearer}}, "/nowhere?a=1&token=REDACTED", 404},
        {"/nowhere?a&&token=" + kToken, {}, "/nowhere?a&&token=REDACTED", 404},
        {"/nowhere?token=x&token=" + kToken, {}, "/nowhere?token=REDACTED&token=REDACTED", 404},
        {"/nowhere?Token=" + kToken, {{"authorization", kBearer}}, "/nowhere?Token=" + kToken, 404},
        {"/nowhere?", {{"authorization", kBearer}}, "/nowhere?", 404},
        {"/nowhere?token=wrong", {}, "/nowhere?token=REDACTED", 401},
    };
    for (const auto& row : rows) {
        LogCapture capture;
        HttpReply reply = http_request(servers.bridge.port(), "GET", row.target, row.headers);
        EXPECT_EQ(reply.status, row.status);
        std::vector<std::string> req_lines;
        for (const auto& m : messages(capture)) {
            if (m.starts_with("[req]")) req_lines.push_back(with_peer_masked(m));
        }
        // The arrival line names the masked peer; the completion line gives the status.
        const std::vector<std::string> expected{"[req] GET " + row.shown + " from PEER",
                                                "[req] GET " + row.shown + " -> " + std::to_string(row.status)};
        EXPECT_EQ(req_lines, expected) << row.target;
    }
    // Only where the query key is not exactly "token=" may the value show; never in a masked row.
    LogCapture capture;
    http_request(servers.bridge.port(), "GET", "/nowhere?token=" + kToken, {{"authorization", kBearer}});
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

// The polled paths in the first list leave no request-log lines whatever status they get. The skip
// matches the path exactly, so a trailing slash, another case or a subpath is logged and, lacking
// a token, refused.
TEST(RequestLogTest, SkipsThePolledPathsExactly) {
    Listeners servers;
    const HeaderList auth{{"authorization", kBearer}};
    LogCapture capture;
    for (const std::string target : {"/healthz", "/healthz?x=1", "/debug-log", "/localip?token=a", "/lovense-poll"}) {
        HttpReply reply = http_request(servers.bridge.port(), "GET", target, auth);
        // A nonzero status only shows that a reply came back; these paths answer with different
        // statuses.
        EXPECT_NE(reply.status, 0) << target;
    }
    EXPECT_EQ(count_starting(messages(capture), "[req]"), 0u);

    for (const std::string target : {"/healthz/", "/Healthz", "/debug-log/x"}) {
        LogCapture logged;
        EXPECT_EQ(http_request(servers.bridge.port(), "GET", target).status, 401);
        const auto lines = messages(logged);
        EXPECT_EQ(count_starting(lines, "[req] GET " + target + " from 127.0.0.1:"), 1u) << target;
        EXPECT_EQ(count_starting(lines, "[req] GET " + target + " -> 401"), 1u) << target;
    }
}

// Up to 80 characters of user agent are shown whole, and 81 are cut to 80 plus a marker. A tab is
// escaped as \t. An empty or missing value, or any byte outside ASCII (even valid UTF-8), leaves
// out the ua part entirely.
TEST(RequestLogTest, ShowsAShortenedVisibleUserAgent) {
    Listeners servers;
    const std::string a80(80, 'a');
    struct Row {
        std::optional<std::string> user_agent;
        std::string part;  // expected after the peer address
    };
    const std::vector<Row> rows{
        {"curl/8.4.0", R"( ua="curl/8.4.0")"},
        {a80, " ua=\"" + a80 + "\""},
        {a80 + "b", " ua=\"" + a80 + "\xE2\x80\xA6\""},
        {"tab\tinside", " ua=\"tab\\tinside\""},
        {"", ""},
        {std::nullopt, ""},
        {"caf\xC3\xA9", ""},
        {"curl\x80", ""},
    };
    for (const auto& row : rows) {
        HeaderList headers{{"authorization", kBearer}};
        if (row.user_agent) headers.emplace_back("user-agent", *row.user_agent);
        LogCapture capture;
        EXPECT_EQ(http_request(servers.bridge.port(), "GET", "/nowhere", headers).status, 404);
        std::vector<std::string> arrivals;
        for (const auto& m : messages(capture)) {
            if (m.starts_with("[req] GET /nowhere from ")) arrivals.push_back(with_peer_masked(m));
        }
        EXPECT_EQ(arrivals, std::vector<std::string>{"[req] GET /nowhere from PEER" + row.part})
            << row.user_agent.value_or("<none>");
    }
}

// The body is shown only while set_debug_logging holds a nonzero value. Up to 512 bytes appear
// whole; 600 bytes are cut to 512 plus a marker and "[+88B]" (600 - 512 = 88). An empty body
// leaves the part out, and turning logging off again hides bodies once more.
TEST(RequestLogTest, ShowsTheBodyOnlyWhileDetailedLoggingIsOn) {
    Listeners servers;
    const HeaderList auth{{"authorization", kBearer}};
    auto arrival_of = [&](const std::string& body) {
        LogCapture capture;
        // POST /log answers 204 on success, which each call here expects.
        EXPECT_EQ(http_request(servers.bridge.port(), "POST", "/log", auth, body).status, 204);
        for (const auto& m : messages(capture)) {
            if (m.starts_with("[req] POST /log from ")) return with_peer_masked(m);
        }
        return std::string("<no arrival line>");
    };

    set_debug_logging(0);
    EXPECT_EQ(arrival_of("hello"), "[req] POST /log from PEER");

    set_debug_logging(5);
    EXPECT_EQ(arrival_of("hello\nworld"), R"([req] POST /log from PEER body="hello\nworld")");
    EXPECT_EQ(arrival_of(std::string(512, 'x')), "[req] POST /log from PEER body=\"" + std::string(512, 'x') + "\"");
    EXPECT_EQ(arrival_of(std::string(600, 'x')),
              "[req] POST /log from PEER body=\"" + std::string(512, 'x') + "\xE2\x80\xA6[+88B]\"");
    EXPECT_EQ(arrival_of(""), "[req] POST /log from PEER");

    set_debug_logging(0);
    EXPECT_EQ(arrival_of("hello"), "[req] POST /log from PEER");
}

// Puts the request_log layer alone around a Recorder. Member order loads the configuration first
// and destroys the server before the Recorder whose this it captured.
class RequestLogLimitTest : public ::testing::Test {
protected:
    PairedConfig config_;
    Recorder recorder_;
    TestServer server_{http::wrap(recorder_.service(), request_log)};
};

// A body of exactly 4 MiB must arrive whole. The distinct first and last bytes make a truncated or
// shifted body fail the equality. connection: close lets the read end when the server closes
// rather than at the deadline.
TEST_F(RequestLogLimitTest, BodyOfExactlyTheLimitReachesTheHandlerWhole) {
    std::string body(kBodyLimit, 'b');
    body.front() = 'F';
    body.back() = 'L';
    LogCapture capture;

    RawOutcome outcome = raw_upload(server_.port(), post_head("/upload", body.size(), "connection: close\r\n"), body);

    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "recorded");
    ASSERT_EQ(recorder_.calls, 1);
    EXPECT_EQ(recorder_.body_size, kBodyLimit);
    EXPECT_EQ(recorder_.last_body, body);
    const auto lines = messages(capture);
    EXPECT_EQ(count_starting(lines, "[req] body read error"), 0u);
    EXPECT_EQ(count_starting(lines, "[req] POST /upload -> 200"), 1u);
}

struct OverLimitRow {
    const char* name;
    bool chunked;
};

// Reuses the limit fixture's server and adds a row choosing content-length or chunked framing.
class RequestLogOverLimitTest : public RequestLogLimitTest, public ::testing::WithParamInterface<OverLimitRow> {};

TEST_P(RequestLogOverLimitTest, OneByteMoreIsRefusedWith413AndTheConnectionClosed) {
    set_debug_logging(5);  // even so, the arrival line shows no body
    const std::string body(kBodyLimit + 1, 'b');
    // The chunked variant announces no length, so the limit has to be caught while the chunks are
    // read, not from the header.
    const std::string head = GetParam().chunked
                                 ? "POST /upload HTTP/1.1\r\nhost: 127.0.0.1\r\ntransfer-encoding: chunked\r\n\r\n"
                                 : post_head("/upload", body.size());
    LogCapture capture;

    RawOutcome outcome = raw_upload(server_.port(), head, GetParam().chunked ? chunked(body) : body);

    EXPECT_EQ(outcome.status, 413);
    EXPECT_EQ(outcome.body, kTooLargeText);
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(recorder_.calls, 0) << "the request must not be handed on with an empty body";

    std::vector<std::string> req_lines;
    for (const auto& m : messages(capture)) {
        if (m.starts_with("[req]")) req_lines.push_back(with_peer_masked(m));
    }
    // The error line comes before the arrival line, so the arrival is logged only after buffering
    // the body has ended.
    const std::vector<std::string> expected{"[req] body read error from PEER: length limit exceeded",
                                            "[req] POST /upload from PEER", "[req] POST /upload -> 413"};
    EXPECT_EQ(req_lines, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestLogOverLimitTest,
                         ::testing::Values(OverLimitRow{"ContentLength", false}, OverLimitRow{"Chunked", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Announces 100 bytes, sends 10 and half-closes, so buffering fails early; the reply must be a 400
// and the handler must not run.
TEST_F(RequestLogLimitTest, BodyCutShortIsRefusedNotHandedOnEmpty) {
    LogCapture capture;
    // Ten of the hundred announced bytes, then the client stops sending.
    RawOutcome outcome = raw_upload(server_.port(), post_head("/upload", 100), std::string(10, 'x'), true);

    EXPECT_EQ(outcome.status, 400);
    EXPECT_TRUE(outcome.body.starts_with("Failed to buffer the request body: ")) << outcome.body;
    EXPECT_EQ(recorder_.calls, 0);
    const auto lines = messages(capture);
    const int error = find_starting(lines, "[req] body read error from 127.0.0.1:");
    const int arrival = find_starting(lines, "[req] POST /upload from 127.0.0.1:");
    const int closing = find_starting(lines, "[req] POST /upload -> 400");
    // find_starting returns -1 when a line is missing. Requiring error >= 0 and then each later
    // index to exceed the one before also proves the other two lines exist.
    EXPECT_GE(error, 0);
    EXPECT_GT(arrival, error);
    EXPECT_GT(closing, arrival);
}

// On the full bridge a body over the limit gets 413 and a closed connection even with a valid
// token. No "[browser]" line means the /log handler never ran.
TEST(RequestLogBridgeTest, OversizedBodyOnTheBridgeGets413AndNoHandlerRuns) {
    Listeners servers;
    LogCapture capture;
    const std::string body(kBodyLimit + 1, 'x');

    RawOutcome outcome =
        raw_upload(servers.bridge.port(), post_head("/log", body.size(), "authorization: " + kBearer + "\r\n"), body);

    EXPECT_EQ(outcome.status, 413);
    EXPECT_EQ(outcome.body, kTooLargeText);
    EXPECT_TRUE(outcome.closed);
    const auto lines = messages(capture);
    EXPECT_EQ(count_starting(lines, "[browser]"), 0u);
    EXPECT_EQ(count_starting(lines, "[req] body read error from 127.0.0.1:"), 1u);
    EXPECT_EQ(count_starting(lines, "[req] POST /log -> 413"), 1u);
}

}  // namespace
}  // namespace qv
