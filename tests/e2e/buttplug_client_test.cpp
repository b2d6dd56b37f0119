// The published Buttplug client library (npm "buttplug" 3.2.2, run by node) against the real
// Buttplug server, started by a /game-link client through the dispatcher. The web app's side checks
// that the game's vibrate and stop arrive as "buttplug-cmd" messages.

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/proxy.hpp"
#include "core/config.hpp"
#include "json/reader.hpp"
#include "link/buttplug_messages.hpp"
#include "link/buttplug_server.hpp"
#include "link/game_link_state.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/raw_ws_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPackage = "buttplug@3.2.2";
constexpr const char* kToyName = "E2E Vibe";

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool have_command(const char* name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

struct RunResult {
    int status = -1;
    std::string output;
};

RunResult run(const std::string& command) {
    RunResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) result.output.append(chunk, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// <build dir>/npm: the test binary lives in <build dir>/tests.
fs::path npm_prefix() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return exe.parent_path().parent_path() / "npm";
}

bool package_installed(const fs::path& prefix) {
    std::string manifest = test::read_file(prefix / "node_modules" / "buttplug" / "package.json");
    return manifest.find("\"version\": \"3.2.2\"") != std::string::npos;
}

Json parsed(const std::string& text) {
    auto result = json::read(text);
    const Json* value = json::value_of(result);
    return value ? *value : Json();
}

class ButtplugClientLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_command("node") || !have_command("npm")) GTEST_SKIP() << "node or npm is not installed";
        prefix_ = npm_prefix();
        if (!package_installed(prefix_)) {
            RunResult install = run("npm install --no-save --no-audit --no-fund --prefix " + quoted(prefix_.string()) +
                                    " " + kPackage);
            if (install.status != 0 || !package_installed(prefix_)) {
                GTEST_SKIP() << "could not install " << kPackage << ":\n" << install.output;
            }
        }
        ASSERT_FALSE(state_dir_.path().empty());
        // Keep this process's log lines out of the user's own log file.
        ::setenv("LOCALAPPDATA", (state_dir_.path() / "local").c_str(), 1);
        reset_config_for_tests();
        load_config(state_dir_.path() / "config");
        reset_game_link_for_tests();
        reset_seen_messages_for_tests();
        server_ = std::make_unique<test::TestServer>(build_bridge_service(), http::ServerLimits{}, 4);
        link_ = std::make_unique<test::RawWsClient>();
        ASSERT_EQ(link_->connect(server_->port(), "/game-link?token=" + pairing_token()), 101);
    }

    void TearDown() override {
        if (!server_) return;
        // The stop is a task: run it on the server's runtime and wait for it.
        boost::asio::co_spawn(server_->runtime().executor(), stop_buttplug_server(), boost::asio::use_future).get();
        reset_game_link_for_tests();
        server_.reset();
        link_.reset();
        reset_config_for_tests();
    }

    test::TempDir state_dir_{"qv-e2e-bp"};
    fs::path prefix_;
    std::unique_ptr<test::TestServer> server_;
    std::unique_ptr<test::RawWsClient> link_;
};

TEST_F(ButtplugClientLibraryTest, GameListsVibratesAndStopsTheAnnouncedToy) {
    const std::uint16_t port = test::free_loopback_port();
    ASSERT_TRUE(link_->send_text(R"({"type":"enable","port":)" + std::to_string(port) + "}"));
    ASSERT_EQ(link_->read(), R"({"error":null,"listening":true,"port":)" + std::to_string(port) +
                                 R"(,"type":"server-status"})");
    ASSERT_TRUE(link_->send_text(
        R"({"type":"toy-added","backend_key":"e2e","descriptor":{"DeviceName":")" + std::string(kToyName) +
        R"(","DeviceMessages":{"ScalarCmd":[{"FeatureDescriptor":"Vibrator","StepCount":20,)"
        R"("ActuatorType":"Vibrate"}],"StopDeviceCmd":{}}}})"));
    ASSERT_TRUE([] {
        for (int i = 0; i < 400; ++i) {
            if (with_game_link([](GameLinkState& s) { return s.devices.size() == 1; })) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }());

    LogCapture capture;
    const fs::path script = fs::path(__FILE__).parent_path() / "buttplug_client.mjs";
    auto game = std::async(std::launch::async, [&] {
        return run("node " + quoted(script.string()) + " " + quoted(prefix_.string()) + " " +
                   quoted("ws://127.0.0.1:" + std::to_string(port)) + " " + quoted(kToyName));
    });

    // What the web app receives, in order, until the game is gone.
    std::vector<Json> commands;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto text = link_->read(500ms);
        if (text) {
            commands.push_back(parsed(*text));
            if (commands.back() == Json{{"cmd", "StopAllDevices"}, {"data", {{"Id", 0}}}, {"type", "buttplug-cmd"}}) break;
        }
    }
    RunResult result = game.get();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("device 0 E2E Vibe vibrators 1"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("disconnected"), std::string::npos) << result.output;

    std::vector<std::string> names;
    for (const auto& command : commands) {
        ASSERT_EQ(command.value("type", ""), "buttplug-cmd") << command;
        names.push_back(command.at("cmd").get<std::string>());
    }
    // The game's vibrate, its stop, the library's stop-all on disconnect, and the server's own stop
    // when its last client has gone.
    ASSERT_EQ(names, (std::vector<std::string>{"ScalarCmd", "StopDeviceCmd", "StopAllDevices", "StopAllDevices"}));
    const Json& scalar = commands[0].at("data");
    EXPECT_EQ(scalar.at("DeviceIndex"), 0);
    EXPECT_GT(scalar.at("Id").get<std::uint64_t>(), 0u);
    EXPECT_EQ(scalar.at("Scalars"),
              Json::parse(R"([{"ActuatorType":"Vibrate","Index":0,"Scalar":0.5}])"));
    EXPECT_EQ(commands[1].at("data").at("DeviceIndex"), 0);

    EXPECT_TRUE(capture.wait_for("[buttplug] handshake with e2e game (msgver requested: 3)"));
    EXPECT_TRUE(capture.wait_for("[buttplug] game 0 first RequestDeviceList"));
    EXPECT_TRUE(capture.wait_for("[buttplug] game client 0 disconnected"));
}

}  // namespace
}  // namespace qv
