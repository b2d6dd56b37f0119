/*
 * Runs fetch_manifest against LoopbackHttpsServer instances with scripted replies and checks which
 * ManifestFetchResult alternative comes back. ManifestBody is expected for whole bodies,
 * StatusRefused for statuses that are refused, and BodyFailed when the body does not arrive whole.
 * FetchFailed is expected when no usable response came, and ClientBuildFailed when a request is
 * refused before any connection. The certificates are made once per process, and each request
 * trusts only the test CA through its ca_file. The server's record confirms what was sent and how
 * many connections were opened. The stop test must restore fetching with
 * allow_manifest_fetches_for_tests before asserting.
 */
#include "app/manifest_fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "loopback_https_server.hpp"
#include "test_certificates.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttpsServer;
using test::ScriptedReply;
using test::ServerRecord;
using test::TestCertificates;

// Used both to build the URL and in the request line the server is expected to record.
constexpr const char* kManifestPath = "/helper/latest.json";
constexpr const char* kUserAgent = "ManifestFetchTest/7.1.3";
// 1 MiB is 1048576 bytes, the number the BodyFailed rows look for. The rows probe a body of
// exactly this size and one a byte larger.
constexpr std::size_t kBodyCap = 1024 * 1024;

// Gives a one-line account of any result for failure messages. For a body it shows only the size,
// since a body at the cap would flood the output.
std::string describe(const ManifestFetchResult& result) {
    struct Describe {
        std::string operator()(const ClientBuildFailed& r) const { return "ClientBuildFailed: " + r.description; }
        std::string operator()(const FetchFailed& r) const { return "FetchFailed: " + r.description; }
        std::string operator()(const StatusRefused& r) const {
            return "StatusRefused: " + std::to_string(r.status) + " " + r.reason;
        }
        std::string operator()(const BodyFailed& r) const { return "BodyFailed: " + r.description; }
        std::string operator()(const ManifestBody& r) const {
            return "ManifestBody of " + std::to_string(r.text.size()) + " bytes";
        }
    };
    return std::visit(Describe{}, result);
}

// For example, length_head(2) ends "Content-Length: 2\r\n\r\n".
std::string length_head(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

struct RequestHead {
    std::string request_line;
    std::map<std::string, std::string> fields;  // names in lower case
};

// Splits the head at CRLF. The loop stops at the blank line, where `end` equals `start`. The first
// line is the request line, and later fields with a repeated name keep the last value.
RequestHead parse_request_head(const std::string& head) {
    RequestHead parsed;
    std::size_t start = 0;
    for (std::size_t end = head.find("\r\n"); end != std::string::npos && end > start; end = head.find("\r\n", start)) {
        const std::string line = head.substr(start, end - start);
        start = end + 2;
        if (parsed.request_line.empty()) {
            parsed.request_line = line;
            continue;
        }
        const std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // Leading spaces of the value are skipped, and a field with nothing after the colon gets
        // "".
        const std::size_t value_start = line.find_first_not_of(' ', colon + 1);
        parsed.fields[name] = value_start == std::string::npos ? "" : line.substr(value_start);
    }
    return parsed;
}

// The certificates are made once per process; every test trusts only the test CA.
class ManifestFetchTest : public ::testing::Test {
protected:
    // Function-local statics make the certificates on first use only. The folder is static as
    // well, so the files last until the program exits. The variant holds either the certificates
    // or why making them failed.
    static const std::variant<TestCertificates, std::string>& made_certificates() {
        static test::TempDir folder("qv-manifest-pki");
        static const auto made = test::make_test_certificates(folder.path());
        return made;
    }

    void SetUp() override {
        const auto& made = made_certificates();
        // FAIL() in SetUp ends the test, so every test reports a failure to make the certificates
        // instead of crashing on them.
        if (const auto* failure = std::get_if<std::string>(&made)) FAIL() << *failure;
        certificates_ = &std::get<TestCertificates>(made);
    }

    const TestCertificates& certificates() const { return *certificates_; }

    // The time limit of a fetch that is to succeed: only a fault reaches it.
    ManifestRequest request_to(const LoopbackHttpsServer& server, std::chrono::milliseconds limit = test::kDue) const {
        // The fields are the URL, user agent, time limit and CA file path, in that order.
        return ManifestRequest{server.url(kManifestPath), kUserAgent, limit, certificates().trusted_ca.string()};
    }

private:
    const TestCertificates* certificates_ = nullptr;
};

// The server offers h2, so an HTTP/1.1 request line shows that the client keeps to HTTP/1.1. The
// exact field map fails on any extra header, such as Accept.
TEST_F(ManifestFetchTest, SendsAPlainHttp11GetWithOnlyHostAndUserAgent) {
    const std::string manifest = R"({"version":"0.2.21","downloads":{"linux":"x"}})";
    LoopbackHttpsServer server(certificates().loopback, {.head = length_head(manifest.size()), .body = manifest});
    ASSERT_EQ(server.start_error(), "");

    const auto result = fetch_manifest(request_to(server));

    const auto* body = std::get_if<ManifestBody>(&result);
    ASSERT_NE(body, nullptr) << describe(result);
    EXPECT_EQ(body->text, manifest);
    const ServerRecord record = server.record();
    ASSERT_EQ(record.request_heads.size(), 1u);
    const RequestHead head = parse_request_head(record.request_heads[0]);
    EXPECT_EQ(head.request_line, "GET /helper/latest.json HTTP/1.1");
    const std::map<std::string, std::string> expected_fields{{"host", server.authority()}, {"user-agent", kUserAgent}};
    EXPECT_EQ(head.fields, expected_fields);
}

// cut_after_body is set for rows whose body ends only when the server closes the connection.
struct WholeBodyRow {
    const char* name;
    std::string head;
    std::string body;
    std::string expected_text;
    bool cut_after_body = false;
};
// gtest uses this to name the row in its output instead of dumping the struct's bytes.
void PrintTo(const WholeBodyRow& row, std::ostream* out) { *out << row.name; }

class ManifestFetchWholeBody : public ManifestFetchTest, public ::testing::WithParamInterface<WholeBodyRow> {};

TEST_P(ManifestFetchWholeBody, ReturnsTheBodyAsSent) {
    const WholeBodyRow& row = GetParam();
    LoopbackHttpsServer server(certificates().loopback,
                               {.head = row.head, .body = row.body, .cut_after_body = row.cut_after_body});
    ASSERT_EQ(server.start_error(), "");

    const auto result = fetch_manifest(request_to(server));

    const auto* body = std::get_if<ManifestBody>(&result);
    ASSERT_NE(body, nullptr) << describe(result);
    EXPECT_EQ(body->text, row.expected_text);
}

// The Chunked row sends a chunk of 3 bytes, {"v, then one of 2 bytes, "}, then the zero chunk,
// which together give {"v"}. The 100 Continue is skipped before the real 200. A 204 has no body
// and gives empty text.
INSTANTIATE_TEST_SUITE_P(
    Rows, ManifestFetchWholeBody,
    ::testing::Values(
        WholeBodyRow{"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\n{\"v\r\n2\r\n\"}\r\n0\r\n\r\n",
                     "{\"v\"}"},
        WholeBodyRow{"EndsWithTheConnection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "{}", "{}", true},
        WholeBodyRow{"AfterAnInformationalStatus", "HTTP/1.1 100 Continue\r\n\r\n" + length_head(2), "{}", "{}"},
        WholeBodyRow{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", "", ""},
        WholeBodyRow{"ExactlyTheCap", length_head(kBodyCap), std::string(kBodyCap, 'm'), std::string(kBodyCap, 'm')}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedRow {
    const char* name;
    std::string head;
    int status;
    const char* reason;
};
void PrintTo(const RefusedRow& row, std::ostream* out) { *out << row.name; }

class ManifestFetchRefusedStatus : public ManifestFetchTest, public ::testing::WithParamInterface<RefusedRow> {};

// The reason is the standard phrase, never the server's. The body is never read: the server
// declares more than it sends and then waits, so a client that reads it waits for its time limit,
// a minute here, while the test waits only ten seconds. A redirect is not followed.
TEST_P(ManifestFetchRefusedStatus, ReportsTheStandardPhraseAndLeavesTheBodyUnread) {
    const RefusedRow& row = GetParam();
    LoopbackHttpsServer server(certificates().loopback,
                               {.head = row.head + "Content-Length: 1000000\r\n\r\n", .body = std::string(100, 'x')});
    ASSERT_EQ(server.start_error(), "");
    const ManifestRequest request = request_to(server, 60s);

    // launch::async lets the test give up waiting. Even then, the future's destructor blocks until
    // the fetch returns.
    auto pending = std::async(std::launch::async, [&request] { return fetch_manifest(request); });
    ASSERT_EQ(pending.wait_for(test::kDue), std::future_status::ready) << "the refused body is being read";
    const auto result = pending.get();

    const auto* refused = std::get_if<StatusRefused>(&result);
    ASSERT_NE(refused, nullptr) << describe(result);
    EXPECT_EQ(refused->status, row.status);
    EXPECT_EQ(refused->reason, row.reason);
    // A single recorded head shows that neither a redirect nor a retry was attempted.
    EXPECT_EQ(server.record().request_heads.size(), 1u);
}

// Server texts are never used. 413 gives "Content Too Large" though the server says "Payload Too
// Large", and codes without a standard phrase, 499 and 418 among them, give "<unknown-status>".
INSTANTIATE_TEST_SUITE_P(
    Rows, ManifestFetchRefusedStatus,
    ::testing::Values(
        RefusedRow{"NotFoundWithItsOwnText", "HTTP/1.1 404 Nothing Here\r\n", 404, "Not Found"},
        RefusedRow{"NotFoundWithNoText", "HTTP/1.1 404 \r\n", 404, "Not Found"},
        RefusedRow{"RedirectToTheSamePath", "HTTP/1.1 301 Go Away\r\nLocation: /helper/latest.json\r\n", 301,
                   "Moved Permanently"},
        RefusedRow{"ServerError", "HTTP/1.1 500 Oops\r\n", 500, "Internal Server Error"},
        RefusedRow{"AfterAnInformationalStatus", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Later\r\n", 503,
                   "Service Unavailable"},
        RefusedRow{"CodeWithoutAStandardPhrase", "HTTP/1.1 520 Whatever\r\n", 520, "<unknown-status>"},
        RefusedRow{"TooEarly", "HTTP/1.1 425 \r\n", 425, "Too Early"},
        RefusedRow{"RenamedPhrase", "HTTP/1.1 413 Payload Too Large\r\n", 413, "Content Too Large"},
        RefusedRow{"UnregisteredCodeWithAWellKnownText", "HTTP/1.1 499 Client Closed Request\r\n", 499,
                   "<unknown-status>"},
        RefusedRow{"CodeListedAsUnused", "HTTP/1.1 418 I'm a teapot\r\n", 418, "<unknown-status>"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BodyFailedRow {
    const char* name;
    ScriptedReply reply;
    std::chrono::milliseconds limit;
    const char* description_part;
};
void PrintTo(const BodyFailedRow& row, std::ostream* out) { *out << row.name; }

class ManifestFetchBodyFailed : public ManifestFetchTest, public ::testing::WithParamInterface<BodyFailedRow> {};

TEST_P(ManifestFetchBodyFailed, ReportsABodyThatDidNotArriveWhole) {
    const BodyFailedRow& row = GetParam();
    LoopbackHttpsServer server(certificates().loopback, row.reply);
    ASSERT_EQ(server.start_error(), "");

    const auto result = fetch_manifest(request_to(server, row.limit));

    const auto* failed = std::get_if<BodyFailed>(&result);
    ASSERT_NE(failed, nullptr) << describe(result);
    // Only part of the description is checked, for example "90 bytes remaining" when 100 bytes are
    // declared and 10 are sent.
    EXPECT_NE(failed->description.find(row.description_part), std::string::npos) << failed->description;
}

// The trickle takes about 20 s against a 1000 ms limit. The last row declares no length and sends
// 2 MiB ended by a close, so the cap must be enforced while reading, not from a declared length.
INSTANTIATE_TEST_SUITE_P(
    Rows, ManifestFetchBodyFailed,
    ::testing::Values(
        // The limit covers the whole request: a body that keeps coming, slowly, still runs out of it.
        BodyFailedRow{"TricklesPastTheTimeLimit",
                      {.head = length_head(400), .body = std::string(400, 't'), .byte_interval = 50ms},
                      1000ms,
                      "timed out"},
        BodyFailedRow{"ConnectionCutShort",
                      {.head = length_head(100), .body = std::string(10, 'c'), .cut_after_body = true},
                      10s,
                      "90 bytes remaining"},
        BodyFailedRow{"OneByteOverTheCap",
                      {.head = length_head(kBodyCap + 1), .body = std::string(kBodyCap + 1, 'o')},
                      10s,
                      "larger than 1048576 bytes"},
        BodyFailedRow{"OverTheCapWithoutALength",
                      {.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
                       .body = std::string(2 * kBodyCap, 'o'),
                       .cut_after_body = true},
                      10s,
                      "larger than 1048576 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Picks which identity the server presents: Trusted uses the loopback identity, UntrustedCa and
// OtherHostName use the others, and PlainTcp uses none, so the server speaks plain TCP.
enum class Listener { Trusted, UntrustedCa, OtherHostName, PlainTcp };

struct FetchFailedRow {
    const char* name;
    Listener listener;
    ScriptedReply reply;
    std::chrono::milliseconds limit;
    const char* description_part;  // shows which failure it was
};
void PrintTo(const FetchFailedRow& row, std::ostream* out) { *out << row.name; }

class ManifestFetchFailed : public ManifestFetchTest, public ::testing::WithParamInterface<FetchFailedRow> {
protected:
    std::optional<test::TlsIdentity> identity(Listener listener) const {
        switch (listener) {
            case Listener::Trusted: return certificates().loopback;
            case Listener::UntrustedCa: return certificates().untrusted;
            case Listener::OtherHostName: return certificates().other_host;
            case Listener::PlainTcp: return std::nullopt;
        }
        // Reached only for a value outside the enum.
        return std::nullopt;
    }
};

TEST_P(ManifestFetchFailed, ReportsNoResponse) {
    const FetchFailedRow& row = GetParam();
    LoopbackHttpsServer server(identity(row.listener), row.reply);
    ASSERT_EQ(server.start_error(), "");

    const auto result = fetch_manifest(request_to(server, row.limit));

    const auto* failed = std::get_if<FetchFailed>(&result);
    ASSERT_NE(failed, nullptr) << describe(result);
    EXPECT_NE(failed->description.find(row.description_part), std::string::npos) << failed->description;
}

// The smallest valid reply: "{}" with its length of 2.
const ScriptedReply kManifestReply{.head = length_head(2), .body = "{}"};

// For PlainTcp, the server answers the ClientHello with HTTP text, so the client's TLS layer fails
// and the description mentions SSL.
INSTANTIATE_TEST_SUITE_P(
    Rows, ManifestFetchFailed,
    ::testing::Values(
        FetchFailedRow{"NoAnswerWithinTheLimit", Listener::Trusted, {.silent = true}, 300ms, "timed out"},
        // The one run with the real limit of a check.
        FetchFailedRow{"NoAnswerWithinTenSeconds", Listener::Trusted, {.silent = true}, 10s, "timed out"},
        FetchFailedRow{"CertificateOfAnotherCa", Listener::UntrustedCa, kManifestReply, 10s, "certificate"},
        FetchFailedRow{"CertificateForAnotherHost", Listener::OtherHostName, kManifestReply, 10s, "127.0.0.1"},
        FetchFailedRow{"PlainHttpBehindTheHttpsUrl", Listener::PlainTcp, {.head = length_head(2), .body = "{}"}, 10s,
                       "SSL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManifestFetchTest, RefusesAnHttpUrlWithoutConnecting) {
    // The server speaks plain TCP so that a client trying http would indeed reach it; a connection
    // count of 0 shows it never tried.
    LoopbackHttpsServer server(std::nullopt, kManifestReply);
    ASSERT_EQ(server.start_error(), "");
    ManifestRequest request = request_to(server);
    request.url = server.url(kManifestPath, "http");

    const auto result = fetch_manifest(request);

    EXPECT_TRUE(std::holds_alternative<FetchFailed>(result) || std::holds_alternative<ClientBuildFailed>(result))
        << describe(result);
    EXPECT_EQ(server.record().connections, 0);
}

// libcurl reads a limit of zero as none at all.
TEST_F(ManifestFetchTest, RefusesATimeLimitOfZero) {
    LoopbackHttpsServer server(certificates().loopback, {.silent = true});
    ASSERT_EQ(server.start_error(), "");

    // The 0 ms limit must be refused while the request is built, before any connection.
    const auto result = fetch_manifest(request_to(server, 0ms));

    EXPECT_TRUE(std::holds_alternative<ClientBuildFailed>(result)) << describe(result);
    EXPECT_EQ(server.record().connections, 0);
}

// At exit the pool that runs a fetch is joined: a silent server must not hold the program's end
// for the whole time limit.
TEST_F(ManifestFetchTest, AStopEndsAFetchUnderWayAndRefusesTheNext) {
    LoopbackHttpsServer server(certificates().loopback, {.silent = true});
    ASSERT_EQ(server.start_error(), "");
    // A 600 s limit means only the stop can end this fetch in time. Waiting for the connection
    // makes sure the stop finds the fetch under way.
    auto under_way = std::async(std::launch::async, [&] { return fetch_manifest(request_to(server, 600s)); });
    ASSERT_TRUE(test::eventually([&] { return server.record().connections == 1; }));

    stop_manifest_fetches();
    const bool ended = under_way.wait_for(test::kDue) == std::future_status::ready;
    // The fetch after the stop must fail without connecting, so the count stays at 1.
    const auto next = fetch_manifest(request_to(server));
    // Fetching is allowed again before any assertion, so a failing assertion cannot leave later
    // tests refused.
    allow_manifest_fetches_for_tests();

    ASSERT_TRUE(ended) << "the fetch went on after the stop";
    const auto result = under_way.get();
    const auto* failed = std::get_if<FetchFailed>(&result);
    ASSERT_NE(failed, nullptr) << describe(result);
    EXPECT_EQ(failed->description, "the program is ending");
    EXPECT_TRUE(std::holds_alternative<FetchFailed>(next)) << describe(next);
    EXPECT_EQ(server.record().connections, 1);
}

// No CA file: the system's store decides, and it does not hold the test CA.
TEST_F(ManifestFetchTest, WithoutACaFileTheTestCaIsNotTrusted) {
    LoopbackHttpsServer server(certificates().loopback, kManifestReply);
    ASSERT_EQ(server.start_error(), "");
    ManifestRequest request = request_to(server);
    // An empty ca_file leaves the decision to the system's store.
    request.ca_file.clear();

    const auto result = fetch_manifest(request);

    EXPECT_TRUE(std::holds_alternative<FetchFailed>(result)) << describe(result);
}

}  // namespace
}  // namespace qv
