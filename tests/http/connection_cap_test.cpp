// The connection cap of a listener: the refusal tally, and a capped listener served both through
// the HTTP server and through the bare accept loop.

#include "http/connection_cap.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "http/listener.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"

namespace qv::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// ---- Refusal tally ------------------------------------------------------------------------------

struct RefusalRow {
    std::chrono::milliseconds at;  // since the first refusal
    std::optional<std::size_t> reported;
};

TEST(RefusalTallyTest, ReportsAtMostOncePerIntervalWithTheCountSinceTheLastReport) {
    const std::vector<RefusalRow> rows{
        {0ms, 1},            // the first refusal is reported at once
        {1ms, std::nullopt}, {5000ms, std::nullopt}, {9999ms, std::nullopt},
        {10000ms, 4},        // one interval after the last report: this one and the three held back
        {10001ms, std::nullopt},
        {60000ms, 2},        // a quiet spell does not lose the one held back
        {60000ms, std::nullopt},
    };
    RefusalTally tally;
    const Clock::time_point start{};
    for (const auto& row : rows) {
        EXPECT_EQ(count_refusal(tally, start + row.at, 10s), row.reported) << "at " << row.at.count() << " ms";
    }
}

TEST(RefusalTallyTest, ReportTextNamesTheCapAndTheCount) {
    EXPECT_EQ(refusal_report_text(256, 1, true, 10s),
              "connection limit of 256 reached, refusing new connections (counted, reported at most every 10 s)");
    EXPECT_EQ(refusal_report_text(256, 1, false, 10s),
              "connection limit of 256 reached, refused 1 connection since the last report");
    EXPECT_EQ(refusal_report_text(3, 40, false, 10s),
              "connection limit of 3 reached, refused 40 connections since the last report");
}

// ---- A capped listener --------------------------------------------------------------------------

constexpr std::size_t kCap = 3;
const std::string kRequest = "GET /text HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
// Asks the server to end the connection after its reply (the bare loop's handler throws).
const std::string kLastRequest = "GET /text HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";

// A handler of the bare accept loop: one fixed reply per request read; it fails on a request that
// asks to close, so that the slot must come back through an exception.
Task<void> answer_raw(asio::ip::tcp::socket socket) {
    static const std::string kReply = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello";
    std::string buffer;
    for (;;) {
        char area[1024];
        auto [ec, count] = co_await socket.async_read_some(asio::buffer(area), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        buffer.append(area, count);
        for (std::size_t end; (end = buffer.find("\r\n\r\n")) != std::string::npos;) {
            const bool last = buffer.substr(0, end).find("connection: close") != std::string::npos;
            buffer.erase(0, end + 4);
            auto [write_ec, written] =
                co_await asio::async_write(socket, asio::buffer(kReply), asio::as_tuple(asio::use_awaitable));
            if (write_ec) co_return;
            if (last) throw std::runtime_error("asked to close");
        }
    }
}

enum class Entry { http_server, accept_loop };

class CappedListenerTest : public ::testing::TestWithParam<Entry> {
protected:
    void SetUp() override {
        auto bound = bind_listener(runtime_.executor(), ListenOptions{"127.0.0.1", 0});
        listener_ = std::get<Listener>(std::move(bound));
        ConnectionLimit limit{kCap, [this](const std::string& line) {
                                  std::lock_guard lock(mutex_);
                                  reports_.push_back(line);
                              }};
        if (GetParam() == Entry::http_server) {
            Router router;
            router.get("/text", sync_service([](Request&) { return text_response(200, "hello"); }));
            spawn_detached(runtime_.executor(), serve(*listener_, std::move(router).into_service(), {}, std::move(limit)));
        } else {
            ConnectionHandler on_connection = [](asio::ip::tcp::socket socket, PeerAddress, ConnectionSlot slot) {
                auto executor = socket.get_executor();
                spawn_detached(executor, holding(std::move(slot), answer_raw(std::move(socket))), [](std::string_view) {});
            };
            spawn_detached(runtime_.executor(), accept_loop(*listener_, std::move(on_connection), {}, std::move(limit)));
        }
    }
    void TearDown() override {
        listener_->close();
        runtime_.stop();
        runtime_.join();
    }

    std::uint16_t port() const { return listener_->port(); }

    std::vector<std::string> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    static bool served(test::RawConnection& connection, const std::string& request = kRequest) {
        return connection.write(request) && connection.read_reply().status == 200;
    }

    // A fresh connection that is served; refused ones are retried until a place has come back.
    std::unique_ptr<test::RawConnection> connect_once_free() {
        std::unique_ptr<test::RawConnection> connection;
        bool ok = test::eventually([&] {
            connection = std::make_unique<test::RawConnection>(port());
            return served(*connection);
        });
        return ok ? std::move(connection) : nullptr;
    }

    Runtime runtime_{2};
    std::optional<Listener> listener_;
    std::mutex mutex_;
    std::vector<std::string> reports_;
};

TEST_P(CappedListenerTest, RefusesOverTheCapAtOnceServesTheOthersAndAcceptsAgainOnceOneEnds) {
    std::vector<std::unique_ptr<test::RawConnection>> open;
    for (std::size_t i = 0; i < kCap; ++i) {
        open.push_back(std::make_unique<test::RawConnection>(port()));
        ASSERT_TRUE(served(*open.back())) << "connection " << i;
    }

    test::RawConnection extra(port());
    EXPECT_TRUE(extra.closed_by_peer(10s)) << "connection cap+1 was kept";
    for (auto& connection : open) EXPECT_TRUE(served(*connection)) << "a connection under the cap was dropped";

    // The server ends one: its place comes back, even though the bare loop's handler throws.
    ASSERT_TRUE(served(*open.front(), kLastRequest));
    EXPECT_TRUE(open.front()->closed_by_peer(10s));
    open.front() = connect_once_free();
    ASSERT_TRUE(open.front()) << "no place came back after the server ended a connection";

    // The client ends one.
    open.back().reset();
    open.back() = connect_once_free();
    ASSERT_TRUE(open.back()) << "no place came back after the client left";

    test::RawConnection again(port());
    EXPECT_TRUE(again.closed_by_peer(10s)) << "the cap no longer holds";
    for (auto& connection : open) EXPECT_TRUE(served(*connection));

    // Every refusal above fell within one report interval: one line, not one per refusal.
    const auto lines = reports();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("connection limit of 3 reached", 0), 0u) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Entries, CappedListenerTest, ::testing::Values(Entry::http_server, Entry::accept_loop),
                         [](const auto& info) { return std::string(info.param == Entry::http_server ? "HttpServer" : "AcceptLoop"); });

}  // namespace
}  // namespace qv::http
