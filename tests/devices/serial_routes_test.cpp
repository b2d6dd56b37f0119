/*
 * Drives the bridge's serial routes over real HTTP against fake boards on pseudo-terminals, with
 * the machine's port scan replaced by a test enumerator, the port-list cache run on a fake clock,
 * and short serial timings. The SerialBridge fixture resets the shared serial state (held devices,
 * list cache, timings, enumerator) before the bridge starts and again after it stops, so each test
 * begins with an empty device table and a cold cache. The tests check the pairing-token guard, the
 * errors for malformed bodies and queries, the cached and fresh port list, and the connect,
 * disconnect and write replies. They also check the bytes each fake board reads. The last tests
 * narrow or break the pool for blocking work to show that serial waits do not hold up other
 * requests.
 */
#include "devices/serial_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/logger.hpp"
#include "devices/serial_connections.hpp"
#include "devices/serial_devices.hpp"
#include "devices/serial_enumeration.hpp"
#include "devices/serial_identify.hpp"
#include "http/blocking_work.hpp"
#include "json/writer.hpp"
#include "support/bridge_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_board.hpp"
#include "support/fake_clock.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/parsed_json.hpp"
#include "support/serial_test_state.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::HeaderList;
using test::HttpReply;
using test::http_request;

// Expected reply texts. The fault texts end in ": " and are matched as prefixes, because the
// parser adds its own detail after them.
const std::string kJson = "application/json";
const std::string kPairingRefusalText = "Quorvalink Helper: pairing token required";
const std::string kParseFault = "Failed to parse the request body as JSON: ";
const std::string kShapeFault = "Failed to deserialize the JSON body into the target type: ";
const std::string kQueryFault = "Failed to deserialize query string: ";
const std::string kWrongType = "Expected request with `Content-Type: application/json`";
// Used as a prefix in the failed-connect rows, so any detail after it is not compared.
const std::string kSilentError = "opened the port but the board sent nothing back to the T-Code identify";

// Waits short enough that a silent port costs milliseconds; the connect's window still leaves a
// board that answers at once plenty of reads.
SerialTimings quick_timings() {
    // The connect tests that need a board to stay silent longer raise identify_window on timings_.
    // Once SetUp has run, such a change only takes effect through set_serial_timings_for_tests.
    return {.probe_timeout = 20ms, .probe_window = 40ms, .identify_timeout = 20ms, .identify_window = 400ms,
            .deep_budget = 400ms};
}

// Searching again from just past the inserted text means a replacement that contains `from` is
// never scanned a second time. For example, "$PORT/$PORT" with "/dev/pts/3" becomes
// "/dev/pts/3//dev/pts/3" in two steps.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Every byte but the unreserved ones as %XX, as a careful client encodes a query value.
std::string query_encoded(const std::string& text) {
    // Bytes go through unsigned char so that isalnum never sees a negative value and high bytes
    // print as two hex digits. For example, "é" (0xC3 0xA9) becomes "%C3%A9", a space becomes
    // "%20", and "+" becomes "%2B", so the server cannot read it as a space.
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for "%XX" and the terminating null that snprintf writes.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// The bridge with the serial routes, fake boards listed in place of the machine's own ports, short
// serial waits and a port-list clock that moves only when the test moves it.
template <class Base>
class SerialBridge : public test::BridgeFixture<Base> {
protected:
    // Everything serial is reset and the enumerator replaced before the bridge starts, so no
    // request can scan the machine's real ports or find a device held by an earlier test.
    // list_ports({}) makes every scan empty until a test lists boards.
    void SetUp() override {
        reset_serial_devices_for_tests();
        // The cache's age is read from clock_, so an entry expires only when a test calls advance.
        reset_port_list_cache_for_tests(clock_.function());
        set_serial_timings_for_tests(timings_);
        list_ports({});
        test::BridgeFixture<Base>::SetUp();
    }

    // The enumerator lambda captures this, so it is cleared here; otherwise a later test could
    // call into a destroyed fixture.
    void TearDown() override {
        test::BridgeFixture<Base>::TearDown();  // no handler runs past here
        reset_serial_devices_for_tests();
        reset_port_list_cache_for_tests();
        reset_serial_timings_for_tests();
        reset_serial_enumerator_for_tests();
    }

    // What the scan finds from now on; each scan counts.
    void list_ports(std::vector<SerialPortEntry> entries) {
        // The entries are moved into the lambda, and every scan returns a fresh enumeration built
        // from them. The counter goes up on whichever serial thread runs the scan.
        set_serial_enumerator_for_tests([this, entries = std::move(entries)] {
            ++enumerations_;
            return SerialEnumeration(entries);
        });
    }
    // Tests compare this count before and after a request to tell a cache hit (unchanged) from a
    // scan (higher).
    int enumerations() const { return enumerations_.load(); }

    // The header a paired client sends: the "Bearer" scheme followed by the fixture's token.
    HeaderList auth() const { return {{"authorization", "Bearer " + this->token_}}; }

    HttpReply get(const std::string& target) { return http_request(this->port(), "GET", target, auth()); }

    // By default the JSON content type is sent. Passing std::nullopt sends no content-type header
    // at all, which the record rows use to get a 415.
    HttpReply post(const std::string& path, const std::string& body,
                   const std::optional<std::string>& content_type = kJson) {
        HeaderList headers = auth();
        if (content_type) headers.emplace_back("content-type", *content_type);
        return http_request(this->port(), "POST", path, headers, body);
    }

    // The body is built with json::compact, so a port name containing quotes or backslashes is
    // escaped rather than breaking the JSON.
    HttpReply connect(const std::string& port_name) {
        return post("/tcode/connect", json::compact(nlohmann::json{{"port", port_name}}));
    }

    // The whole request as a client that goes away would send it.
    std::string raw_connect_request(const std::string& port_name) const {
        const std::string body = json::compact(nlohmann::json{{"port", port_name}});
        return "POST /tcode/connect HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + this->token_ +
               "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    }

    // Read by SetUp. A derived constructor can set it beforehand, as the one-worker fixture does.
    SerialTimings timings_ = quick_timings();  // a test may change them before SetUp
    test::FakeClock clock_;
    // Atomic because scans run on serial threads while the test thread reads the count.
    std::atomic<int> enumerations_{0};
};

class SerialRoutesTest : public SerialBridge<::testing::Test> {};

// The board has read what the connect writes after the identify (it reads its end of the
// terminal on a thread of its own, a moment after the reply).
bool settled(const test::FakeBoard& board) {
    // The board reads on its own thread, so this polls through eventually. It returns false if
    // those trailing bytes never arrive within eventually's limit.
    return test::eventually([&] { return board.received().ends_with("D0\nL0500I400\nV000\n"); });
}

// What the board has read once `size` bytes have arrived.
std::string bytes_read(const test::FakeBoard& board, std::size_t size) {
    // Waits for at least `size` bytes and then returns everything read so far, so any extra bytes
    // make the caller's comparison fail. With size 0 the wait ends at once, and for a refusal the
    // returned text must be empty.
    test::eventually([&] { return board.received().size() >= size; });
    return board.received();
}

std::string answering_entry(const std::string& port_name) {
    // The exact list entry for a board that answers the identify, with keys in sorted order. Only
    // the port and name values change between boards.
    return R"({"axes":["L0","V0"],"blocked":false,"info":"TCode v0.3","name":"TCode v0.3","needs_firmware":false,"port":")" +
           port_name + R"(","unidentified":false})";
}

// ---- the pairing token ----------------------------------------------------------------------------

TEST_F(SerialRoutesTest, EveryRouteWantsThePairingToken) {
    // Each of the five serial routes, including the GET form of write, is tried with three bad
    // credentials, which makes fifteen requests that must all get 401 and the plain-text refusal.
    test::FakeBoard board;
    ASSERT_TRUE(board.ready());
    list_ports({board.entry()});
    const std::string connect_body = json::compact(nlohmann::json{{"port", board.name()}});
    struct Row {
        std::string method;
        std::string target;
        std::string body;
    };
    const std::vector<Row> rows{
        {"GET", "/tcode/ports?fresh=1", ""},
        {"POST", "/tcode/connect", connect_body},
        {"POST", "/tcode/disconnect", R"({"deviceId":")" + board.name() + R"("})"},
        {"POST", "/tcode/write", R"({"deviceId":")" + board.name() + R"(","command":"L0500"})"},
        {"GET", "/tcode/write?deviceId=" + board.name() + "&cmd=L0500", ""},
    };
    // The credentials are: no header; a well-formed but wrong 64-character bearer token; and the
    // right token without its "Bearer " scheme.
    const std::vector<HeaderList> credentials{
        {},
        {{"authorization", "Bearer " + std::string(64, '0')}},
        {{"authorization", token_}},  // the token without its scheme
    };
    for (const auto& row : rows) {
        for (const auto& given : credentials) {
            HeaderList headers = given;
            // A JSON content type goes with every request, so the credentials are the only thing
            // that differs from a request that would be accepted.
            headers.emplace_back("content-type", kJson);
            HttpReply reply = http_request(port(), row.method, row.target, headers, row.body);
            EXPECT_EQ(reply.status, 401) << row.method << " " << row.target;
            EXPECT_EQ(reply.body, kPairingRefusalText) << row.method << " " << row.target;
        }
    }
    // A wrong token in the query is refused just like a wrong header.
    HttpReply wrong_query_token = http_request(port(), "GET", "/tcode/ports?fresh=1&token=" + std::string(64, 'a'));
    EXPECT_EQ(wrong_query_token.status, 401);

    // The refusals come before any serial work: no scan, no port opened, no bytes sent, and
    // nothing held.
    EXPECT_EQ(enumerations(), 0);
    EXPECT_EQ(board.opens(), 0);
    EXPECT_EQ(board.received(), "");
    EXPECT_FALSE(serial_device_held(board.name()));
}

// ---- the request records ----------------------------------------------------------------------------

// One request to a route with a board connected under $PORT ($TOKEN is the pairing token), and
// what it must give: the status, the start of the body and a part of it, and the bytes the board
// receives (nothing, for every refusal).
struct RecordCase {
    // The parameter name; it also becomes the gtest case name.
    std::string name;
    std::string method;
    std::string target;
    std::optional<std::string> content_type;
    std::string body;
    int status;
    // Compared to the whole body when whole_reply is set, otherwise only as a prefix.
    std::string reply_starts;
    // Must occur somewhere in the body. The empty default always matches, because find("") returns
    // 0.
    std::string reply_holds = "";
    bool whole_reply = false;
    // The exact bytes the board must read. The empty default means the request must write nothing.
    std::string board_gets = "";
};

void PrintTo(const RecordCase& row, std::ostream* out) { *out << row.name; }

class SerialRouteRecordTest : public SerialBridge<::testing::TestWithParam<RecordCase>> {
protected:
    void SetUp() override {
        // The board is connected through connect_serial_device directly, not over HTTP, so the
        // record rows start from a held device without a route in the way. The received bytes are
        // cleared so that each row sees only what it writes itself.
        SerialBridge::SetUp();
        ASSERT_TRUE(board_.ready());
        list_ports({board_.entry()});
        auto connected = connect_serial_device(board_.name());
        ASSERT_TRUE(std::holds_alternative<ConnectedDevice>(connected));
        ASSERT_TRUE(settled(board_));
        board_.clear_received();
    }

    // Fills $PORT and $TOKEN in the target, the body and the expected reply, because the board's
    // pty name and the token are known only at run time.
    std::string filled(std::string text) const {
        replace_all(text, "$PORT", board_.name());
        replace_all(text, "$TOKEN", token_);
        return text;
    }

    test::FakeBoard board_;
};

TEST_P(SerialRouteRecordTest, RefusesOrReadsTheRecord) {
    const RecordCase& row = GetParam();
    HeaderList headers = auth();
    if (row.content_type) headers.emplace_back("content-type", *row.content_type);
    // The target and the body are filled before sending, and an empty body is sent as is.
    HttpReply reply = http_request(port(), row.method, filled(row.target), headers, filled(row.body));

    EXPECT_EQ(reply.status, row.status);
    const std::string starts = filled(row.reply_starts);
    if (row.whole_reply) {
        EXPECT_EQ(reply.body, starts);
    } else {
        EXPECT_TRUE(reply.body.starts_with(starts)) << reply.body;
        EXPECT_NE(reply.body.find(filled(row.reply_holds)), std::string::npos) << reply.body;
    }
    // Replies with status 200 or 502 are JSON. Every other status here, which means every parse or
    // shape refusal, is plain UTF-8 text.
    const std::string type = reply.status == 200 || reply.status == 502 ? "application/json" : "text/plain; charset=utf-8";
    EXPECT_EQ(reply.header("content-type"), type);
    // Refusals never reach the board.
    EXPECT_EQ(bytes_read(board_, row.board_gets.size()), filled(row.board_gets));
}

// Rows are positional: name, method, target, content type, body, status, reply_starts,
// reply_holds, whole_reply, board_gets. They pin down several behaviours. A +json suffix type with
// parameters is accepted. Text after the first JSON value is ignored. Array bodies fill fields by
// position. Duplicate keys and wrong lengths give 422. In queries '+' decodes to a space and a key
// without a value gives an empty command. A disconnect in array form sends the park bytes.
const RecordCase kRecordCases[] = {
    // Content type
    {"ConnectWithoutContentType", "POST", "/tcode/connect", std::nullopt, R"({"port":"$PORT"})", 415, kWrongType, "", true},
    {"ConnectAsText", "POST", "/tcode/connect", "text/plain", R"({"port":"$PORT"})", 415, kWrongType, "", true},
    {"DisconnectAsText", "POST", "/tcode/disconnect", "text/plain", R"({"deviceId":"$PORT"})", 415, kWrongType, "", true},
    {"WriteAsForm", "POST", "/tcode/write", "application/x-www-form-urlencoded",
     R"({"deviceId":"$PORT","command":"L0500"})", 415, kWrongType, "", true},
    {"ConnectAsJsonSuffixType", "POST", "/tcode/connect", "application/vnd.board+json; charset=utf-8",
     R"({"port":"$PORT"})", 200, R"({"deviceId":"$PORT","info":"TCode v0.3","ok":true})", "", true},
    // Not JSON at all
    {"ConnectEmptyBody", "POST", "/tcode/connect", kJson, "", 400, kParseFault},
    {"DisconnectEmptyBody", "POST", "/tcode/disconnect", kJson, "", 400, kParseFault},
    {"WriteEmptyBody", "POST", "/tcode/write", kJson, "", 400, kParseFault},
    {"ConnectUnfinishedObject", "POST", "/tcode/connect", kJson, R"({"port":)", 400, kParseFault, "at line 1 column"},
    {"WriteUnquotedKey", "POST", "/tcode/write", kJson, R"({deviceId:"$PORT"})", 400, kParseFault},
    {"ConnectArrayTooLong", "POST", "/tcode/connect", kJson, R"(["$PORT","9600"])", 400, kParseFault},
    {"WriteArrayTooLong", "POST", "/tcode/write", kJson, R"(["$PORT","L0500","V000"])", 400, kParseFault},
    // JSON of the wrong shape
    {"ConnectMissingPort", "POST", "/tcode/connect", kJson, "{}", 422, kShapeFault, "missing field `port`"},
    {"ConnectKeyInOtherCase", "POST", "/tcode/connect", kJson, R"({"Port":"$PORT"})", 422, kShapeFault,
     "missing field `port`"},
    {"ConnectPortTwice", "POST", "/tcode/connect", kJson, R"({"port":"$PORT","port":"$PORT"})", 422, kShapeFault,
     "duplicate field `port`"},
    {"ConnectPortNumber", "POST", "/tcode/connect", kJson, R"({"port":3})", 422, kShapeFault},
    {"ConnectPortNull", "POST", "/tcode/connect", kJson, R"({"port":null})", 422, kShapeFault},
    {"ConnectPortInArrayNotText", "POST", "/tcode/connect", kJson, R"([["$PORT"]])", 422, kShapeFault},
    {"ConnectTopLevelString", "POST", "/tcode/connect", kJson, R"("$PORT")", 422, kShapeFault},
    {"ConnectTopLevelNumber", "POST", "/tcode/connect", kJson, "42", 422, kShapeFault},
    {"ConnectEmptyArray", "POST", "/tcode/connect", kJson, "[]", 422, kShapeFault,
     "invalid length 0, expected struct ConnectBody with 1 element"},
    {"DisconnectEmptyArray", "POST", "/tcode/disconnect", kJson, "[]", 422, kShapeFault,
     "invalid length 0, expected struct DisconnectBody with 1 element"},
    {"DisconnectMissingId", "POST", "/tcode/disconnect", kJson, R"({"port":"$PORT"})", 422, kShapeFault,
     "missing field `deviceId`"},
    {"WriteShortArray", "POST", "/tcode/write", kJson, R"(["$PORT"])", 422, kShapeFault,
     "invalid length 1, expected struct WriteBody with 2 elements"},
    {"WriteNeitherKey", "POST", "/tcode/write", kJson, "{}", 422, kShapeFault, "missing field `deviceId`"},
    {"WriteOnlyCommand", "POST", "/tcode/write", kJson, R"({"command":"L0500"})", 422, kShapeFault,
     "missing field `deviceId`"},
    {"WriteOnlyDevice", "POST", "/tcode/write", kJson, R"({"deviceId":"$PORT"})", 422, kShapeFault,
     "missing field `command`"},
    {"WriteCommandTwice", "POST", "/tcode/write", kJson, R"({"deviceId":"$PORT","command":"L0","command":"L1"})", 422,
     kShapeFault, "duplicate field `command`"},
    {"WriteCommandNumber", "POST", "/tcode/write", kJson, R"({"deviceId":"$PORT","command":500})", 422, kShapeFault},
    // Accepted forms
    {"ConnectExtraKeyIgnored", "POST", "/tcode/connect", kJson, R"({"port":"$PORT","speed":9600})", 200,
     R"({"deviceId":"$PORT","info":"TCode v0.3","ok":true})", "", true},
    {"ConnectTextAfterValueIgnored", "POST", "/tcode/connect", kJson, R"({"port":"$PORT"} {"port":3} not json)", 200,
     R"({"deviceId":"$PORT","info":"TCode v0.3","ok":true})", "", true},
    {"ConnectArrayForm", "POST", "/tcode/connect", kJson, R"(["$PORT"])", 200,
     R"({"deviceId":"$PORT","info":"TCode v0.3","ok":true})", "", true},
    {"WriteArrayForm", "POST", "/tcode/write", kJson, R"(["$PORT","L0500"])", 200, R"({"ok":true})", "", true,
     "L0500\n"},
    {"WriteKeysInAnyOrder", "POST", "/tcode/write", kJson, R"({"command":"V050","x":[1],"deviceId":"$PORT"})", 200,
     R"({"ok":true})", "", true, "V050\n"},
    {"DisconnectArrayForm", "POST", "/tcode/disconnect", kJson, R"(["$PORT"])", 200, R"({"ok":true})", "", true,
     "L0500\nV000\n"},
    // Query records
    {"QueryWithoutCmd", "GET", "/tcode/write?deviceId=$PORT", std::nullopt, "", 400, kQueryFault,
     "missing field `cmd`"},
    {"QueryWithoutDevice", "GET", "/tcode/write?cmd=L0500", std::nullopt, "", 400, kQueryFault,
     "missing field `deviceId`"},
    {"QueryWithNeither", "GET", "/tcode/write", std::nullopt, "", 400, kQueryFault, "missing field `deviceId`"},
    {"QueryWithOtherKeysOnly", "GET", "/tcode/write?command=L0500&DeviceId=$PORT", std::nullopt, "", 400, kQueryFault,
     "missing field `deviceId`"},
    {"QueryCmdTwice", "GET", "/tcode/write?deviceId=$PORT&cmd=L0&cmd=L1", std::nullopt, "", 400, kQueryFault,
     "duplicate field `cmd`"},
    {"QueryFreshTwice", "GET", "/tcode/ports?fresh=1&fresh=1", std::nullopt, "", 400, kQueryFault,
     "duplicate field `fresh`"},
    {"QueryPlusIsSpace", "GET", "/tcode/write?deviceId=$PORT&cmd=L0+500", std::nullopt, "", 200, R"({"ok":true})", "",
     true, "L0 500\n"},
    {"QueryEscapedNewline", "GET", "/tcode/write?deviceId=$PORT&cmd=L0500%0AV000", std::nullopt, "", 200,
     R"({"ok":true})", "", true, "L0500\nV000\n"},
    {"QueryCmdWithoutValue", "GET", "/tcode/write?deviceId=$PORT&cmd", std::nullopt, "", 200, R"({"ok":true})", "",
     true, "\n"},
    {"QueryTokenAndExtraKeysIgnored", "GET", "/tcode/write?token=$TOKEN&cmd=V000&x=1&deviceId=$PORT", std::nullopt, "",
     200, R"({"ok":true})", "", true, "V000\n"},
};

// The row name becomes the test name, so row names must be unique and must be valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Rows, SerialRouteRecordTest, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return info.param.name; });

// ---- GET /tcode/ports ---------------------------------------------------------------------------------

TEST_F(SerialRoutesTest, PortEntriesAreObjectsWithSortedKeysInListOrder) {
    // The silent board is listed before the answering one. The reply keeps that list order, with
    // the silent board shown as unidentified with no axes. Only the answering board's USB entry
    // carries vendor and product values.
    test::FakeBoard silent({.reply = std::nullopt});
    test::FakeBoard answering;
    ASSERT_TRUE(silent.ready() && answering.ready());
    list_ports({silent.entry(), answering.usb_entry(0x2341, 0x0043, "Uno")});

    HttpReply reply = get("/tcode/ports");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, "[" R"({"axes":[],"blocked":false,"info":"opened, no T-Code identify response","name":")" +
                              silent.name() + R"(","needs_firmware":false,"port":")" + silent.name() +
                              R"(","unidentified":true},)" + answering_entry(answering.name()) + "]");
}

// The cache ages by the fake clock alone. At 7999 ms the stored list is served with no scan, no
// log line and no identify byte; at 8000 ms the list is scanned again, and the board gets "D0\n"
// once more.
TEST_F(SerialRoutesTest, ListIsServedFromTheCacheForEightSeconds) {
    test::FakeBoard board;
    ASSERT_TRUE(board.ready());
    list_ports({board.entry()});
    const std::string expected = "[" + answering_entry(board.name()) + "]";

    LogCapture first_scan;
    EXPECT_EQ(get("/tcode/ports").body, expected);
    EXPECT_TRUE(first_scan.contains("[tcode-out] detected TCode v0.3 at " + board.name()));
    // The scan sends the identify "D0\n" to each port it opens.
    EXPECT_EQ(board.received(), "D0\n");
    const int scans = enumerations();

    board.clear_received();
    clock_.advance(7999ms);
    LogCapture cached;
    HttpReply again = get("/tcode/ports");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, expected);
    EXPECT_EQ(enumerations(), scans);
    EXPECT_EQ(count_starting(messages(cached), "[tcode-out]"), 0u);
    EXPECT_EQ(board.received(), "");

    clock_.advance(1ms);  // 8 s after the store
    LogCapture rescan;
    EXPECT_EQ(get("/tcode/ports").body, expected);
    EXPECT_GT(enumerations(), scans);
    EXPECT_TRUE(rescan.contains("[tcode-out] detected TCode v0.3 at " + board.name()));
    EXPECT_EQ(board.received(), "D0\n");
}

struct FreshCase {
    std::string name;
    std::string query;  // with $TOKEN the token travels in the query only
    bool scans;
};

void PrintTo(const FreshCase& row, std::ostream* out) { *out << row.name; }

class SerialPortsFreshTest : public SerialBridge<::testing::TestWithParam<FreshCase>> {};

// Only the exact values "1" and "true" bypass the cache. "TRUE", "yes", "0", an empty value, no
// value, "1+" (which decodes to "1 ") and other keys all fall back to the cache, which is still
// fresh one second after it was filled.
TEST_P(SerialPortsFreshTest, OnlyOneOrTrueBypassesTheCache) {
    test::FakeBoard board;
    ASSERT_TRUE(board.ready());
    list_ports({board.entry()});
    ASSERT_EQ(get("/tcode/ports").status, 200);
    board.clear_received();
    const int scans = enumerations();
    clock_.advance(1s);

    std::string target = "/tcode/ports" + GetParam().query;
    // When the token travels in the query, no authorization header is sent, so the query token
    // alone must admit the request wherever it sits among the keys.
    const bool token_in_query = target.find("$TOKEN") != std::string::npos;
    replace_all(target, "$TOKEN", token_);
    HttpReply reply = http_request(port(), "GET", target, token_in_query ? HeaderList{} : auth());

    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[" + answering_entry(board.name()) + "]");
    EXPECT_EQ(enumerations() > scans, GetParam().scans);
    EXPECT_EQ(board.received(), GetParam().scans ? "D0\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Rows, SerialPortsFreshTest,
                         ::testing::Values(FreshCase{"One", "?fresh=1", true}, FreshCase{"True", "?fresh=true", true},
                                           FreshCase{"TokenThenFresh", "?token=$TOKEN&fresh=1", true},
                                           FreshCase{"FreshThenToken", "?fresh=true&token=$TOKEN", true},
                                           FreshCase{"UpperCaseTrue", "?fresh=TRUE", false},
                                           FreshCase{"Yes", "?fresh=yes", false}, FreshCase{"Zero", "?fresh=0", false},
                                           FreshCase{"EmptyValue", "?fresh=", false},
                                           FreshCase{"NoValue", "?fresh", false},
                                           FreshCase{"OneWithSpace", "?fresh=1+", false},
                                           FreshCase{"OtherKey", "?refresh=1", false},
                                           FreshCase{"NoQuery", "", false}),
                         [](const auto& info) { return info.param.name; });

// Lists asked while a scan runs wait for the probe turn together, then share one scan.
struct TogetherCase {
    std::string name;
    std::string query;  // of the requests that arrive while the first scan runs
    int scans;
};

void PrintTo(const TogetherCase& row, std::ostream* out) { *out << row.name; }

class SerialPortsTogetherTest : public SerialBridge<::testing::TestWithParam<TogetherCase>> {};

TEST_P(SerialPortsTogetherTest, RequestsThatWaitedTogetherShareOneScan) {
    test::FakeBoard board;
    ASSERT_TRUE(board.ready());
    std::promise<void> open_gate;
    std::shared_future<void> gate = open_gate.get_future().share();
    // The first scan blocks on the gate, so the three later requests arrive while it is still
    // running.
    set_serial_enumerator_for_tests([this, gate, entry = board.entry()] {
        if (++enumerations_ == 1) gate.wait();  // the first scan runs until the test lets it end
        return SerialEnumeration(std::vector<SerialPortEntry>{entry});
    });

    auto first = std::async(std::launch::async, [this] { return get("/tcode/ports"); });
    // The later requests are started only once the first scan has begun; otherwise they could come
    // before it and simply share it.
    ASSERT_TRUE(test::eventually([&] { return enumerations() == 1; }));
    std::vector<std::future<HttpReply>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::async(std::launch::async, [this] { return get("/tcode/ports" + GetParam().query); }));
    }
    // The wait's result is kept and asserted only after the gate opens. If it failed, an early
    // ASSERT would leave the first scan blocked and the std::async futures would hang in their
    // destructors.
    const bool all_waiting = test::eventually([] { return SERIAL_PROBE_TURN().waiting() == 3; });
    open_gate.set_value();
    ASSERT_TRUE(all_waiting);

    const std::string expected = "[" + answering_entry(board.name()) + "]";
    EXPECT_EQ(first.get().body, expected);
    for (auto& reply : waiting) EXPECT_EQ(reply.get().body, expected);
    // With an empty query the waiting requests take the stored list, for one scan in all. With
    // fresh=1 they share one more scan between the three, for two in all. The board reads one
    // identify per scan.
    EXPECT_EQ(enumerations(), GetParam().scans);
    EXPECT_EQ(test::identify_count(board.received()), static_cast<std::size_t>(GetParam().scans));
}

INSTANTIATE_TEST_SUITE_P(Rows, SerialPortsTogetherTest,
                         ::testing::Values(
                             // The first scan's list is stored while they wait, and is fresh.
                             TogetherCase{"CachedAllowed", "", 1},
                             // It started before they came: one more scan, shared by the three.
                             TogetherCase{"Fresh", "?fresh=1", 2}),
                         [](const auto& info) { return info.param.name; });

// An empty list is stored like any other. A board listed after the store stays invisible for 7 s,
// and at 8 s the list is scanned again and finds it.
TEST_F(SerialRoutesTest, NoPortsGiveAnEmptyListThatIsCachedToo) {
    EXPECT_EQ(get("/tcode/ports").body, "[]");
    const int scans = enumerations();

    test::FakeBoard board;
    ASSERT_TRUE(board.ready());
    list_ports({board.entry()});
    clock_.advance(7s);
    EXPECT_EQ(get("/tcode/ports").body, "[]");
    EXPECT_EQ(enumerations(), scans);
    EXPECT_EQ(board.received(), "");

    clock_.advance(1s);
    EXPECT_EQ(get("/tcode/ports").body, "[" + answering_entry(board.name()) + "]");
}

TEST_F(SerialRoutesTest, FailedScanTaskGivesAnEmptyListThatIsCached) {
    // A scan that throws still answers 200 with "[]". That empty list is cached, so the second
    // request does not scan again, and nothing is logged under the serial prefix.
    set_serial_enumerator_for_tests([this]() -> SerialEnumeration {
        ++enumerations_;
        throw std::runtime_error("enumeration blew up");
    });
    LogCapture capture;
    HttpReply reply = get("/tcode/ports");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[]");
    EXPECT_EQ(enumerations(), 1);

    EXPECT_EQ(get("/tcode/ports").body, "[]");
    EXPECT_EQ(enumerations(), 1);
    EXPECT_EQ(count_starting(messages(capture), "[tcode-out]"), 0u);

    // The probe lock was given back: a connect still works.
    test::FakeBoard board;
    ASSERT_TRUE(board.ready());
    // The connect needs the probe turn, so its 200 shows that the throwing scan gave the turn
    // back.
    EXPECT_EQ(connect(board.name()).status, 200);
}

// ---- POST /tcode/connect --------------------------------------------------------------------------------

TEST_F(SerialRoutesTest, ConnectAnswersTheDeviceAndTheNextListScansAndShowsItHeld) {
    test::FakeBoard board;
    ASSERT_TRUE(board.ready());
    list_ports({board.entry()});
    // Fills the cache so the later count can show whether the connect emptied it.
    ASSERT_EQ(get("/tcode/ports").status, 200);  // fills the cache
    const int scans = enumerations();

    LogCapture capture;
    HttpReply reply = connect(board.name());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, R"({"deviceId":")" + board.name() + R"(","info":"TCode v0.3","ok":true})");
    EXPECT_TRUE(capture.contains("[tcode-out] connected to " + board.name() + " (TCode v0.3)"));
    EXPECT_TRUE(settled(board)) << board.received();
    // The cached scan sent one identify and the connect sent a second one before its trailing
    // bytes.
    EXPECT_TRUE(board.received().starts_with("D0\nD0\n"));  // the scan's, then the connect's identify
    EXPECT_TRUE(serial_device_held(board.name()));

    board.clear_received();
    const int opens = board.opens();
    // The held port still shows its identified entry, but the scan neither opens it nor sends it
    // anything.
    EXPECT_EQ(get("/tcode/ports").body, "[" + answering_entry(board.name()) + "]");
    EXPECT_GT(enumerations(), scans);  // the connect emptied the cache
    EXPECT_EQ(board.received(), "");   // a held port is not probed
    EXPECT_EQ(board.opens(), opens);

    // Connecting it again answers from the table and leaves the cache alone.
    const int scans_after = enumerations();
    // A second connect to a held port gives the same reply without any scan or any bytes to the
    // board.
    EXPECT_EQ(connect(board.name()).body, reply.body);
    EXPECT_EQ(get("/tcode/ports").status, 200);
    EXPECT_EQ(enumerations(), scans_after);
    EXPECT_EQ(board.received(), "");
}

struct FailedConnectCase {
    std::string name;
    // An empty string is turned into a silent board in the test body, because std::nullopt here
    // means that no board is made.
    std::optional<std::string> board_reply;  // a board on a pty answering this, or
    bool regular_file;                        // a regular file, or (neither) a path that does not exist
    std::string error_starts;
};

void PrintTo(const FailedConnectCase& row, std::ostream* out) { *out << row.name; }

class SerialConnectFailureTest : public SerialBridge<::testing::TestWithParam<FailedConnectCase>> {};

TEST_P(SerialConnectFailureTest, AnswersTheErrorAndLogsIt) {
    const FailedConnectCase& row = GetParam();
    test::TempDir dir{"qv-serial-routes"};
    std::optional<test::FakeBoard> board;
    // Without a board or a file the path names nothing in a fresh temporary directory, so the open
    // itself fails.
    std::string port_name = (dir.path() / "missing-port").string();
    if (row.regular_file) {
        port_name = (dir.path() / "not-a-port").string();
        test::write_file(port_name, "");
    } else if (row.board_reply) {
        board.emplace(test::BoardScript{.reply = row.board_reply->empty() ? std::nullopt : row.board_reply});
        ASSERT_TRUE(board->ready());
        port_name = board->name();
    }
    // The enumerator lists nothing, so this fills the cache with an empty list to compare against
    // after the failed connect.
    ASSERT_EQ(get("/tcode/ports").body, "[]");
    const int scans = enumerations();

    LogCapture capture;
    HttpReply reply = connect(port_name);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    nlohmann::json body = test::parsed(reply.body);
    // The failure body must have exactly two keys, an error string and ok=false, in sorted key
    // order.
    ASSERT_TRUE(body.is_object() && body.size() == 2 && body["error"].is_string()) << reply.body;
    const std::string error = body["error"];
    EXPECT_EQ(reply.body, json::compact(nlohmann::json{{"error", error}, {"ok", false}}));
    EXPECT_TRUE(error.starts_with(row.error_starts)) << error;
    // The log line uses the error after bounded_outside_text, not the raw error string.
    EXPECT_TRUE(capture.contains("[tcode-out] connect failed: " + bounded_outside_text(error)));
    EXPECT_FALSE(serial_device_held(port_name));
    if (board) {
        // The failed connect closes the pty again, which the board sees on its own thread.
        EXPECT_TRUE(test::eventually([&] { return !board->port_open(); }));  // released again
    }
    if (row.regular_file) {
        // An open on a regular file must not write anything into it.
        EXPECT_EQ(test::read_file(port_name), "");
    }

    // A failed connect leaves the cache as it was.
    EXPECT_EQ(get("/tcode/ports").body, "[]");
    EXPECT_EQ(enumerations(), scans);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SerialConnectFailureTest,
    ::testing::Values(FailedConnectCase{"SilentBoard", "", false, kSilentError},
                      FailedConnectCase{"PlainTextBoard", "hello there\r\n", false,
                                        "opened the port but the reply was not T-Code: hello there"},
                      FailedConnectCase{"RegularFile", std::nullopt, true, "open failed: not a serial port"},
                      FailedConnectCase{"MissingPath", std::nullopt, false, "open failed: "}),
    [](const auto& info) { return info.param.name; });

// ---- POST /tcode/disconnect ------------------------------------------------------------------------------

TEST_F(SerialRoutesTest, DisconnectOfAnUnknownIdIsOkAndEmptiesTheCache) {
    // None of the three ids is held: another platform's name, the held name in another letter
    // case, and the empty string. Each one still answers ok and empties the cache, while the held
    // board stays held and gets no park bytes.
    test::FakeBoard board;
    ASSERT_TRUE(board.ready());
    ASSERT_EQ(connect(board.name()).status, 200);
    ASSERT_TRUE(settled(board));
    board.clear_received();
    ASSERT_EQ(get("/tcode/ports").body, "[]");
    const int scans = enumerations();

    std::string other_case = board.name();
    // This turns "/dev/pts/N" into "/DEV/pts/N", which shows that device ids are matched with
    // their case.
    other_case.replace(1, 3, "DEV");  // "/DEV/pts/N": not the held name
    for (const std::string& id : {std::string("COM3"), other_case, std::string()}) {
        HttpReply reply = post("/tcode/disconnect", json::compact(nlohmann::json{{"deviceId", id}}));
        EXPECT_EQ(reply.status, 200) << id;
        EXPECT_EQ(reply.body, R"({"ok":true})") << id;
    }
    EXPECT_EQ(get("/tcode/ports").body, "[]");
    EXPECT_GT(enumerations(), scans);
    EXPECT_TRUE(serial_device_held(board.name()));
    EXPECT_EQ(board.received(), "");
}

// ---- POST and GET /tcode/write ---------------------------------------------------------------------------

TEST_F(SerialRoutesTest, PostAndGetWritesGiveTheSameReplyAndBytes) {
    test::FakeBoard board;
    ASSERT_TRUE(board.ready());
    ASSERT_EQ(connect(board.name()).status, 200);
    ASSERT_TRUE(settled(board));
    struct Row {
        std::string device_id;
        std::string text;
        int status;
        std::string reply;
        std::string bytes;
    };
    // A write to an id that is not held answers 502 with this body and sends nothing.
    const std::string missing = R"({"error":"no such deviceId","ok":false})";
    // Every write gets one "\n" appended, unless the text already ends in one. A trailing "\r" is
    // kept before that newline. Inner newlines, '+', '&', '%' and non-ASCII bytes reach the board
    // unchanged, and long commands are sent whole.
    const std::vector<Row> rows{
        {board.name(), "L0500", 200, R"({"ok":true})", "L0500\n"},
        {board.name(), "L0500\n", 200, R"({"ok":true})", "L0500\n"},
        {board.name(), "", 200, R"({"ok":true})", "\n"},
        {board.name(), "L0 500 V050\r", 200, R"({"ok":true})", "L0 500 V050\r\n"},
        {board.name(), "L0500\nV000", 200, R"({"ok":true})", "L0500\nV000\n"},
        {board.name(), "R0+50&x=%20\xc3\xa9", 200, R"({"ok":true})", "R0+50&x=%20\xc3\xa9\n"},
        {board.name(), std::string(300, 'V'), 200, R"({"ok":true})", std::string(300, 'V') + "\n"},
        {"COM3", "L0500", 502, missing, ""},
    };
    for (const auto& row : rows) {
        board.clear_received();
        HttpReply posted = post("/tcode/write", json::compact(nlohmann::json{{"deviceId", row.device_id},
                                                                           {"command", row.text}}));
        // For the 502 row the expected size is 0, so the bytes read must already be empty.
        const std::string posted_bytes = bytes_read(board, row.bytes.size());
        board.clear_received();
        // The GET form percent-encodes both values, so after decoding the server sees the same id
        // and text as the POST body carried.
        HttpReply fetched =
            get("/tcode/write?deviceId=" + query_encoded(row.device_id) + "&cmd=" + query_encoded(row.text));
        const std::string fetched_bytes = bytes_read(board, row.bytes.size());

        EXPECT_EQ(posted.status, row.status) << row.text;
        EXPECT_EQ(posted.body, row.reply) << row.text;
        EXPECT_EQ(posted_bytes, row.bytes) << row.text;
        EXPECT_EQ(fetched.status, posted.status) << row.text;
        EXPECT_EQ(fetched.body, posted.body) << row.text;
        EXPECT_EQ(fetched_bytes, posted_bytes) << row.text;
        EXPECT_EQ(fetched.header("content-type"), "application/json");
    }
    EXPECT_TRUE(serial_device_held(board.name()));
}

// ---- the pool for blocking work ---------------------------------------------------------------------------

// The bridge on one runtime worker: whatever waits for serial work must leave that worker free.
class SerialRoutesOneWorkerTest : public SerialBridge<::testing::Test> {
protected:
    // A one-worker runtime is set in the constructor so that SetUp picks up both values. The 60 s
    // window keeps the silent connect waiting until the board is unplugged.
    SerialRoutesOneWorkerTest() {
        bridge_workers_ = 1;
        timings_.identify_window = 60s;  // the connect to a silent board ends only when it is unplugged
    }
};

TEST_F(SerialRoutesOneWorkerTest, OtherRequestsAreServedWhileAConnectWaitsForABoard) {
    test::FakeBoard board({.reply = std::nullopt});
    ASSERT_TRUE(board.ready());
    LogCapture capture;
    test::RawConnection connecting(port());
    ASSERT_TRUE(connecting.write(raw_connect_request(board.name())));
    // Once "D0\n" arrives, the connect is inside its identify wait and is holding its request
    // open.
    ASSERT_TRUE(test::eventually([&] { return board.received().find("D0\n") != std::string::npos; }));

    // The health check and the write are answered while the connect waits, which shows the single
    // runtime worker is not blocked by it.
    HttpReply health = http_request(port(), "GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    HttpReply write = get("/tcode/write?deviceId=COM3&cmd=L0500");  // blocking work of its own
    EXPECT_EQ(write.status, 502);
    EXPECT_FALSE(capture.contains("[tcode-out] connect failed"));  // the connect is still waiting

    // Unplugging ends the identify wait, so the connect fails with 400 and logs the failure.
    board.unplug();
    HttpReply connected = connecting.read_reply();
    EXPECT_EQ(connected.status, 400);
    EXPECT_NE(connected.body.find("\"ok\":false"), std::string::npos) << connected.body;
    EXPECT_TRUE(capture.contains("[tcode-out] connect failed: "));
}

// No serial thread can be started (the process limit was reached): each request answers as for a
// failed task and gives the probe turn back, so the requests after it are answered once threads can
// be had again.
class SerialRoutesNoThreadTest : public SerialBridge<::testing::Test> {
protected:
    // The normal thread starter is restored before the fixture's own teardown, so later serial
    // work can start threads again.
    void TearDown() override {
        http::reset_blocking_thread_starters_for_tests();
        SerialBridge<::testing::Test>::TearDown();
    }

    static void fail_thread_starts() {
        // Only the serial lane is affected. Each start throws the same error std::thread gives
        // when no thread can be created.
        http::set_blocking_thread_starter_for_tests(http::BlockingLane::serial, [](std::function<void()>) -> std::thread {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
    }

};

TEST_F(SerialRoutesNoThreadTest, RequestsThatGetNoThreadFailAsTheirTaskAndTheNextAreAnswered) {
    test::FakeBoard board;
    ASSERT_TRUE(board.ready());
    list_ports({board.entry()});
    fail_thread_starts();
    struct Row {
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string reply;
    };
    // A connect answers 400 with a task failure, a fresh list answers an empty list, and a
    // disconnect answers ok. The connect appears twice, which shows the probe turn is returned
    // after each refusal.
    const std::vector<Row> refused{
        {"POST", "/tcode/connect", json::compact(nlohmann::json{{"port", board.name()}}), 400,
         R"({"error":"connect task panicked","ok":false})"},
        {"GET", "/tcode/ports?fresh=1", "", 200, "[]"},
        {"POST", "/tcode/disconnect", R"({"deviceId":"COM3"})", 200, R"({"ok":true})"},
        {"POST", "/tcode/connect", json::compact(nlohmann::json{{"port", board.name()}}), 400,
         R"({"error":"connect task panicked","ok":false})"},
    };
    LogCapture capture;
    for (const auto& row : refused) {
        HttpReply reply = row.method == "GET" ? get(row.target) : post(row.target, row.body);
        EXPECT_EQ(reply.status, row.status) << row.target;
        EXPECT_EQ(reply.body, row.reply) << row.target;
    }
    EXPECT_TRUE(capture.contains("[tcode-out] connect failed: connect task panicked"));
    // No scan ran and no port was opened, because no task got a thread.
    EXPECT_EQ(enumerations(), 0);
    EXPECT_EQ(board.opens(), 0);

    http::reset_blocking_thread_starters_for_tests();
    // With threads available again, the same board connects and a fresh list shows it.
    EXPECT_EQ(connect(board.name()).status, 200);
    EXPECT_TRUE(settled(board)) << board.received();
    EXPECT_EQ(get("/tcode/ports?fresh=1").body, "[" + answering_entry(board.name()) + "]");
}

// Every serial thread there is waits, so a write needs a thread of its own.
TEST_F(SerialRoutesNoThreadTest, AWriteThatGetsNoThreadFailsAsItsTaskAndTheNextIsWritten) {
    test::FakeBoard held;
    ASSERT_TRUE(held.ready());
    ASSERT_EQ(connect(held.name()).status, 200);
    ASSERT_TRUE(settled(held));

    // Closures that wait take every idle thread; the pool refuses the first one it has no thread for.
    fail_thread_starts();
    // Posting continues while post returns false, and each such closure is counted and should
    // start running. Posting stops at the first post that returns true, or after 64 closures.
    auto& pool = http::blocking_pool(server_->runtime().executor(), http::BlockingLane::serial);
    std::promise<void> open_gate;
    std::shared_future<void> gate = open_gate.get_future().share();
    auto running = std::make_shared<std::atomic<int>>(0);
    int taken = 0;
    while (taken < 64 && !pool.post([gate, running] {
        ++*running;
        gate.wait();
    })) {
        ++taken;
    }
    // The result is asserted only after the gate opens, so a failure cannot leave the closures
    // waiting forever.
    const bool all_busy = test::eventually([&] { return running->load() == taken; });

    held.clear_received();
    LogCapture capture;
    const std::string target = "/tcode/write?deviceId=" + query_encoded(held.name()) + "&cmd=";
    HttpReply refused = get(target + "L0500");
    open_gate.set_value();
    ASSERT_TRUE(all_busy);
    EXPECT_EQ(refused.status, 502);
    // The refused write fails as its task would, but the port is not dropped and the board stays
    // held.
    EXPECT_EQ(refused.body, R"({"error":"write task panicked","ok":false})");
    EXPECT_TRUE(capture.contains("[tcode-out] write error on " + held.name() +
                                 ": write task panicked (dropping port: false)"));
    EXPECT_TRUE(serial_device_held(held.name()));

    http::reset_blocking_thread_starters_for_tests();
    EXPECT_EQ(get(target + "L0600").body, R"({"ok":true})");
    // Only the later command arrives, so the refused one was never queued for the board.
    EXPECT_EQ(bytes_read(held, 6), "L0600\n");  // the refused command never reached the board
}

TEST_F(SerialRoutesTest, AbandonedConnectStillRegistersTheBoardAndEmptiesTheCache) {
    // The board ignores the identify for 500 ms after it is opened, and the 10 s window lets the
    // connect outlast the client that asked for it.
    test::FakeBoard board({.deaf_after_open = 500ms});  // the connect outlives its client
    ASSERT_TRUE(board.ready());
    timings_.identify_window = 10s;
    set_serial_timings_for_tests(timings_);
    ASSERT_EQ(get("/tcode/ports").body, "[]");
    const int scans = enumerations();

    LogCapture capture;
    {
        // Leaving this block closes the raw connection after the identify was sent but before any
        // reply.
        test::RawConnection connecting(port());
        ASSERT_TRUE(connecting.write(raw_connect_request(board.name())));
        ASSERT_TRUE(test::eventually([&] { return board.received().find("D0\n") != std::string::npos; }));
    }  // the client goes away while the board is still deaf

    // The connect goes on without its client. It logs, registers the board and sends the trailing
    // bytes.
    EXPECT_TRUE(capture.wait_for("[tcode-out] connected to " + board.name() + " (TCode v0.3)"));
    EXPECT_TRUE(serial_device_held(board.name()));
    EXPECT_TRUE(settled(board)) << board.received();

    // The enumerator lists the board only now, so the scan that follows (the connect emptied the
    // cache) shows it as held.
    list_ports({board.entry()});
    EXPECT_EQ(get("/tcode/ports").body, "[" + answering_entry(board.name()) + "]");
    EXPECT_GT(enumerations(), scans);  // the connect emptied the cache
}

TEST_F(SerialRoutesTest, WritesToAHeldBoardGoOnWhileConnectsToSilentPortsWait) {
    // Each silent connect holds the probe turn for up to 3 s, so the connects together take much
    // longer than one write.
    timings_.identify_window = 3s;  // each silent port holds the probe that long
    set_serial_timings_for_tests(timings_);
    test::FakeBoard held;
    ASSERT_TRUE(held.ready());
    ASSERT_EQ(connect(held.name()).status, 200);
    ASSERT_TRUE(settled(held));
    held.clear_received();

    std::vector<std::unique_ptr<test::FakeBoard>> silent;
    for (int i = 0; i < 12; ++i) silent.push_back(std::make_unique<test::FakeBoard>(test::BoardScript{.reply = std::nullopt}));
    std::atomic<int> finished{0};
    std::vector<std::thread> connects;
    for (auto& board : silent) {
        ASSERT_TRUE(board->ready());
        // The thread takes the board's name by value and everything else by reference, including
        // the fixture for connect.
        connects.emplace_back([&, name = board->name()] {
            (void)connect(name);
            ++finished;
        });
    }
    // The write is sent only once some silent board has read the identify, so at least one probe
    // is running.
    ASSERT_TRUE(test::eventually([&] {
        for (auto& board : silent) {
            if (!board->received().empty()) return true;
        }
        return false;
    }));

    HttpReply reply = post("/tcode/write", json::compact(nlohmann::json{{"deviceId", held.name()}, {"command", "L0999"}}));
    EXPECT_EQ(reply.status, 200);
    // Fewer than four of the twelve connects have ended when the write replies, so the write did
    // not wait behind their probes.
    EXPECT_LT(finished.load(), 4);  // the write waited for no connect's probe
    EXPECT_TRUE(test::eventually([&] { return held.received() == "L0999\n"; }));

    // Unplugging ends every probe, so all twelve connect threads return and can be joined.
    for (auto& board : silent) board->unplug();  // ends the probes
    for (auto& connect : connects) connect.join();
    EXPECT_EQ(finished.load(), 12);
}

}  // namespace
}  // namespace qv
