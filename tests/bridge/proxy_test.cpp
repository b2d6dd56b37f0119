/*
 * Tests run_proxy end to end on loopback. Each test starts the coroutine on a Runtime of its own
 * through RunningProxy, watches the "[helper]" log lines through LogCapture, and reads the
 * listening ports from those lines, because the options ask for port 0. EnvOverride decides which
 * folder the log file line names. StderrCapture catches the crash line written to descriptor 2.
 * RunProxyTest resets the process-wide config before and after each test. The two port-conflict
 * tests hold a port with an acceptor of their own so that a bind fails, then check that the task
 * ended and which listener was left bound.
 */
#include "bridge/proxy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/local_address.hpp"
#include "core/config.hpp"
#include "http/runtime.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using test::accepts_connections;
using test::free_loopback_port;

// Keeps, in capture order, only the messages that message_of yields with a "[helper]" start, so
// the tests compare whole start-up messages.
std::vector<std::string> helper_messages(const LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
        std::string m = message_of(line);
        if (m.starts_with("[helper]")) out.push_back(m);
    }
    return out;
}

// Sets or unsets environment variables for one test and puts the old values back.
class EnvOverride {
public:
    // Saves the current value, or its absence, before applying the new one. Setting the same name
    // twice saves two entries.
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        apply(name, value);
    }
    // Restores newest first, so for a name set more than once the value from before the first set
    // is the one left.
    ~EnvOverride() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }

private:
    // nullopt means the variable is removed; setenv's last argument 1 replaces any existing value.
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Keeps the name pointer as given, so the caller's string must outlive this object; the tests
    // pass literals.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Redirects file descriptor 2 into a temporary file while it lives.
class StderrCapture {
public:
    // Flushes first so text buffered earlier is not caught. The file is unlinked at once and lives
    // only through its descriptor. Descriptor 2 is duplicated before dup2 replaces it. If mkstemp
    // fails, stderr stays as it was.
    StderrCapture() {
        std::fflush(stderr);
        char pattern[] = "/tmp/qv-stderr-XXXXXX";
        fd_ = ::mkstemp(pattern);
        if (fd_ >= 0) ::unlink(pattern);
        saved_ = ::dup(2);
        if (fd_ >= 0) ::dup2(fd_, 2);
    }
    // Flushes before restoring so stdio text still buffered lands in the file rather than on the
    // real stderr.
    ~StderrCapture() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // pread reads from offset 0 without moving the offset that writes to descriptor 2 share. It
    // reads 4096-byte chunks until the end of the file or an error. The result is empty when fd_
    // is -1.
    std::string text() const {
        std::fflush(stderr);
        std::string out;
        char buffer[4096];
        for (off_t at = 0;;) {
            ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
};

// run_proxy on a runtime of its own; the future is ready once the task has ended.
struct RunningProxy {
    // runtime is declared before done, so it is built first and its executor exists when co_spawn
    // runs.
    explicit RunningProxy(ProxyOptions options)
        : done(asio::co_spawn(runtime.executor(), run_proxy(std::move(options)), asio::use_future)) {}
    Runtime runtime{2};
    std::future<void> done;
};

// Port 0 lets the system pick free ports; wait_for_start recovers them from the log.
ProxyOptions loopback_options(std::uint16_t bridge_port = 0, std::uint16_t emulator_port = 0) {
    return ProxyOptions{.bridge_port = bridge_port, .emulator_port = emulator_port, .emulator_address = "127.0.0.1"};
}

// Used with regex_match, so the whole message must match. Group 1 is the port.
const std::regex kBridgeLine(R"(^\[helper\] http bridge listening on 127\.0\.0\.1:(\d+)$)");
const std::regex kEmulatorLine(R"(^\[helper\] lovense emulator listening on 127\.0\.0\.1:(\d+)$)");

class RunProxyTest : public ::testing::Test {
protected:
    // Resetting on both sides keeps a set_lan_mode or load in one test from reaching another.
    RunProxyTest() { reset_config_for_tests(); }
    ~RunProxyTest() override { reset_config_for_tests(); }

    // Waits for the banner, the last start-up line; the ports come from the listening lines.
    std::vector<std::string> wait_for_start(const LogCapture& capture) {
        // Once the banner is captured, the listening lines before it are there too. A port stays 0
        // if its line is absent, which the tests assert against.
        EXPECT_TRUE(capture.wait_for("[helper] LAN mode"));
        auto lines = helper_messages(capture);
        std::smatch m;
        for (const auto& line : lines) {
            if (std::regex_match(line, m, kBridgeLine)) bridge_port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
            if (std::regex_match(line, m, kEmulatorLine)) emulator_port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        }
        return lines;
    }

    EnvOverride env_;
    test::TempDir dir_{"qv-proxy"};
    std::uint16_t bridge_port_ = 0;
    std::uint16_t emulator_port_ = 0;
};

TEST_F(RunProxyTest, LogsTheStartUpInOrderAndServesBothPipelines) {
    // Points the log folder into dir_, so the log file line has a predictable path.
    env_.set("LOCALAPPDATA", dir_.path().string());
    LogCapture capture;
    RunningProxy proxy(loopback_options());

    const auto lines = wait_for_start(capture);
    ASSERT_NE(bridge_port_, 0);
    ASSERT_NE(emulator_port_, 0);
    const std::vector<std::string> expected{
        "[helper] starting v0.2.20",
        "[helper] log file: " + (dir_.path() / "Quorvalink" / "helper.log").string(),
        "[helper] http bridge listening on 127.0.0.1:" + std::to_string(bridge_port_),
        "[helper] lovense emulator listening on 127.0.0.1:" + std::to_string(emulator_port_),
        "[helper] LAN mode OFF, emulators are localhost-only",
    };
    // The whole start-up sequence must match, order included.
    EXPECT_EQ(lines, expected);

    // A client that sends garbage and one that hangs up do not end a listener.
    test::raw_exchange(bridge_port_, "NOT HTTP\r\n\r\n", 500ms);
    { test::RawConnection hang_up(bridge_port_); }

    // The bridge still answers after the bad clients, and it sends the private-network header.
    test::HttpReply health = test::http_request(bridge_port_, "GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.header("access-control-allow-private-network"), "true");
    EXPECT_EQ(test::http_request(emulator_port_, "GET", "/GetToys").status, 200);
    // Routes are case-sensitive, and a 404 still carries the allow-origin header.
    test::HttpReply unmatched = test::http_request(emulator_port_, "GET", "/getToys");
    EXPECT_EQ(unmatched.status, 404);
    EXPECT_EQ(unmatched.header("access-control-allow-origin"), "*");
    EXPECT_EQ(test::http_request(emulator_port_, "OPTIONS", "/command").status, 200);

    // A zero wait only polls; timeout means run_proxy is still serving.
    EXPECT_EQ(proxy.done.wait_for(0s), std::future_status::timeout) << "run_proxy ended while serving";
}

TEST_F(RunProxyTest, LogFileLineFollowsTheLogFolderOrIsLeftOut) {
    struct Row {
        std::optional<std::string> local;
        std::optional<std::string> state;
        std::optional<std::string> home;
        std::optional<std::string> shown;  // expected path; nullopt = no line
    };
    // The rows cover the precedence LOCALAPPDATA, then XDG_STATE_HOME, then HOME/.local/state.
    // With none set, no log file line is written.
    const std::vector<Row> rows{
        {"/tmp/qv-local", "/tmp/qv-state", "/tmp/qv-home", "/tmp/qv-local/Quorvalink/helper.log"},
        {std::nullopt, "/tmp/qv-state", "/tmp/qv-home", "/tmp/qv-state/Quorvalink/helper.log"},
        {std::nullopt, std::nullopt, "/tmp/qv-home", "/tmp/qv-home/.local/state/Quorvalink/helper.log"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        // Scoped to the loop body, so each row's variables are restored before the next row.
        EnvOverride env;
        env.set("LOCALAPPDATA", row.local);
        env.set("XDG_STATE_HOME", row.state);
        env.set("HOME", row.home);
        LogCapture capture;
        RunningProxy proxy(loopback_options());
        const auto lines = wait_for_start(capture);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "[helper] starting v0.2.20");
        if (row.shown) {
            EXPECT_EQ(lines[1], "[helper] log file: " + *row.shown);
        } else {
            // Without a log file line, the bridge line moves up to second place.
            EXPECT_TRUE(std::regex_match(lines[1], kBridgeLine)) << lines[1];
        }
    }
}

TEST_F(RunProxyTest, LanModeBannerNamesTheLocalAddress) {
    set_lan_mode(true);  // in memory only: no configuration was loaded
    LogCapture capture;
    RunningProxy proxy(loopback_options());

    const auto lines = wait_for_start(capture);
    ASSERT_NE(emulator_port_, 0);
    const auto address = local_ipv4();
    // When local_ipv4 finds no address, the banner is expected to name 127.0.0.1.
    const std::string shown = address ? address->to_string() : "127.0.0.1";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[helper] LAN mode ON, VR games can reach " + shown + ":" + std::to_string(emulator_port_));
}

TEST_F(RunProxyTest, TakenBridgePortEndsTheTaskWithOneLineOnStandardError) {
    asio::io_context io;
    // The acceptor stays open for the whole test, so run_proxy's bridge bind on this port must
    // fail.
    tcp::acceptor occupant(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const std::uint16_t taken = occupant.local_endpoint().port();
    // A port expected to be free, so the later check can show that the emulator was never bound
    // rather than refused.
    const std::uint16_t emulator_port = free_loopback_port();
    // Created before the proxy starts, so the crash line is written into the capture file.
    StderrCapture err;
    LogCapture capture;

    RunningProxy proxy(loopback_options(taken, emulator_port));

    ASSERT_EQ(proxy.done.wait_for(test::kDue), std::future_status::ready);
    // Exactly one line on stderr, naming the OS error.
    EXPECT_EQ(err.text(), "[helper] proxy crashed: Address already in use\n");
    const auto lines = helper_messages(capture);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[helper] starting v0.2.20");
    // After the failure there must be no listening line and no banner.
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("listening"), std::string::npos) << line;
        EXPECT_FALSE(line.starts_with("[helper] LAN mode")) << line;
    }
    EXPECT_FALSE(accepts_connections(emulator_port)) << "the emulator must not be bound";
}

TEST_F(RunProxyTest, TakenEmulatorPortClosesTheBridgeAgain) {
    asio::io_context io;
    tcp::acceptor occupant(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const std::uint16_t taken = occupant.local_endpoint().port();
    const std::uint16_t bridge_port = free_loopback_port();
    StderrCapture err;
    LogCapture capture;

    RunningProxy proxy(loopback_options(bridge_port, taken));

    ASSERT_EQ(proxy.done.wait_for(test::kDue), std::future_status::ready);
    EXPECT_EQ(err.text(), "[helper] proxy crashed: Address already in use\n");
    const auto lines = helper_messages(capture);
    // The bridge bound once before the emulator bind failed.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[helper] http bridge listening on 127.0.0.1:" + std::to_string(bridge_port)),
              1);
    for (const auto& line : lines) {
        EXPECT_FALSE(line.starts_with("[helper] lovense emulator listening")) << line;
        EXPECT_FALSE(line.starts_with("[helper] LAN mode")) << line;
    }
    // The close is handed to the runtime; give it a moment.
    const auto deadline = std::chrono::steady_clock::now() + test::kDue;
    // Polls every 10 ms until the bridge stops accepting or test::kDue has passed.
    while (accepts_connections(bridge_port) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(accepts_connections(bridge_port)) << "the bridge listener must be closed again";
}

}  // namespace
}  // namespace qv
