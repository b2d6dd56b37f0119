// Published Buttplug client libraries (npm "buttplug" of four generations, run by node) against the
// real Buttplug server, started by a /game-link client through the dispatcher. The web app's side
// checks that the game's vibrate and stop arrive as "buttplug-cmd" messages; a library of a protocol
// the server does not serve must fail its connect at once.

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
#include <ostream>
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

// The libraries the tests drive, as tests/e2e/buttplug-clients pins them, each under a name of its own.
constexpr const char* kLibraryVersions[] = {"0.13.2", "1.0.17", "3.2.2", "5.0.2"};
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

std::string package_name(const std::string& version) { return "buttplug-" + version; }

fs::path package_dir(const fs::path& prefix, const std::string& version) {
    return prefix / "node_modules" / package_name(version);
}

Json parsed(const std::string& text) {
    auto result = json::read(text);
    const Json* value = json::value_of(result);
    return value ? *value : Json();
}

bool packages_installed(const fs::path& prefix) {
    for (const char* version : kLibraryVersions) {
        Json manifest = parsed(test::read_file(package_dir(prefix, version) / "package.json"));
        if (!manifest.is_object() || manifest.value("version", "") != version) return false;
    }
    return true;
}

struct LibraryCase {
    const char* name;
    std::string version;
    std::string node_options;
    int exit_status;                        // 0: every step passed; 2: the connect was refused
    std::vector<std::string> output;        // lines the script prints, in order
    std::string handshake_line;             // what the server logs of the handshake
    std::vector<std::string> web_app_cmds;  // the "buttplug-cmd" names the web app receives, in order
    Json vibrate_fields;                    // fields of the first command's data
};

void PrintTo(const LibraryCase& row, std::ostream* out) { *out << row.name; }

class ButtplugClientLibraryTest : public ::testing::TestWithParam<LibraryCase> {
  protected:
    void SetUp() override {
        if (!have_command("node")) GTEST_SKIP() << "node is not installed";
        prefix_ = npm_prefix();
        // The tests fetch nothing: scripts/run-tests installs the libraries before it runs them.
        if (!packages_installed(prefix_)) {
            GTEST_SKIP() << "the buttplug client libraries are not installed; run tests/e2e/install-buttplug-clients "
                         << prefix_.string();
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

TEST_P(ButtplugClientLibraryTest, GameListsVibratesAndStopsTheAnnouncedToy) {
    const auto& row = GetParam();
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
        return run("node " + row.node_options + " " + quoted(script.string()) + " " +
                   quoted(package_dir(prefix_, row.version).string()) + " " +
                   quoted("ws://127.0.0.1:" + std::to_string(port)) + " " + quoted(kToyName));
    });

    // What the web app receives, in order, until the game is gone: the server's own stop when its
    // last client has left comes last. The bound is one only a fault reaches; the script gives up
    // before it.
    std::vector<Json> commands;
    const Json server_stop{{"cmd", "StopAllDevices"}, {"data", {{"Id", 0}}}, {"type", "buttplug-cmd"}};
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto text = link_->read(500ms);
        if (text) {
            commands.push_back(parsed(*text));
            if (commands.back() == server_stop) break;
        }
    }
    RunResult result = game.get();
    EXPECT_EQ(result.status, row.exit_status) << result.output;
    std::size_t from = 0;
    for (const auto& line : row.output) {
        const std::size_t at = result.output.find(line, from);
        ASSERT_NE(at, std::string::npos) << "no \"" << line << "\" in order in:\n" << result.output;
        from = at + line.size();
    }

    std::vector<std::string> names;
    for (const auto& command : commands) {
        ASSERT_EQ(command.value("type", ""), "buttplug-cmd") << command;
        names.push_back(command.at("cmd").get<std::string>());
    }
    ASSERT_EQ(names, row.web_app_cmds);
    if (!row.vibrate_fields.empty()) {
        const Json& vibrate = commands[0].at("data");
        EXPECT_EQ(vibrate.at("DeviceIndex"), 0);
        EXPECT_GT(vibrate.at("Id").get<std::uint64_t>(), 0u);
        for (const auto& [key, value] : row.vibrate_fields.items()) EXPECT_EQ(vibrate.at(key), value) << key;
        EXPECT_EQ(commands[1].at("data").at("DeviceIndex"), 0);
    }

    EXPECT_TRUE(capture.wait_for(row.handshake_line));
    if (row.exit_status == 0) {
        EXPECT_TRUE(capture.wait_for("[buttplug] game 0 first RequestDeviceList"));
    }
    EXPECT_TRUE(capture.wait_for("[buttplug] game client 0 disconnected"));
}

const std::vector<std::string> kAllSteps = {"connected", "device 0 E2E Vibe vibrators 1", "vibrated", "stopped",
                                            "disconnected"};

INSTANTIATE_TEST_SUITE_P(
    Libraries, ButtplugClientLibraryTest,
    ::testing::Values(
        // Message version 1, VibrateCmd; the library refuses a server that names a lower version.
        LibraryCase{"v0_13_2", "0.13.2", "", 0, kAllSteps,
                    "[buttplug] handshake with e2e game (msgver requested: 1)",
                    {"VibrateCmd", "StopDeviceCmd", "StopAllDevices", "StopAllDevices"},
                    Json::parse(R"({"Speeds":[{"Index":0,"Speed":0.5}]})")},
        // The protocol's own Rust library as WebAssembly: message version 2, VibrateCmd.
        LibraryCase{"v1_0_17", "1.0.17", "--experimental-wasm-modules", 0, kAllSteps,
                    "[buttplug] handshake with e2e game (msgver requested: 2)",
                    {"VibrateCmd", "StopDeviceCmd", "StopAllDevices"},
                    Json::parse(R"({"Speeds":[{"Index":0,"Speed":0.5}]})")},
        // Message version 3, ScalarCmd. Libraries that stop all devices themselves on disconnect send
        // StopAllDevices before the server's own.
        LibraryCase{"v3_2_2", "3.2.2", "", 0, kAllSteps,
                    "[buttplug] handshake with e2e game (msgver requested: 3)",
                    {"ScalarCmd", "StopDeviceCmd", "StopAllDevices", "StopAllDevices"},
                    Json::parse(R"({"Scalars":[{"ActuatorType":"Vibrate","Index":0,"Scalar":0.5}]})")},
        // Protocol 4: the server's Error ends the connect, and the library closes its connection.
        LibraryCase{"v5_0_2", "5.0.2", "", 2, {"connect refused: ", "message versions 0 to 3"},
                    "[buttplug] handshake with e2e game refused: only message versions 0 to 3 are served",
                    {"StopAllDevices"},
                    Json()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
