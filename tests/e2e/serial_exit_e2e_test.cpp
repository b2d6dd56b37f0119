// The built program with serial boards held and serial work queued when it is told to end: it
// ends soon, parks the boards it holds, and opens none of the ports still waiting.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/constants.hpp"
#include "support/child_process.hpp"
#include "support/desktop_env.hpp"
#include "support/eventually.hpp"
#include "support/fake_board.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets a fresh temp root with home, config, state and local folders, a helper child
// started inside it, and the bearer token that helper wrote; post() sends authorized JSON to the
// bridge port.
class SerialExitE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        for (const auto* dir : {"home", "config", "state", "local"}) fs::create_directories(root_.path() / dir);
        // Waits up to 10 s until nothing listens on BRIDGE_PORT, so the requests below reach this
        // test's helper and not one still running from an earlier test.
        ASSERT_TRUE(test::eventually([] { return !test::accepts_connections(BRIDGE_PORT); }, 10s));
        // A minimal environment whose home and data folders all point into the temp root, so the
        // helper reads and writes its config there.
        std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + (root_.path() / "home").string(),
                                     "XDG_CONFIG_HOME=" + (root_.path() / "config").string(),
                                     "XDG_STATE_HOME=" + (root_.path() / "state").string(),
                                     "LOCALAPPDATA=" + (root_.path() / "local").string()};
        test::append_desktop_session(env);
        helper_ = std::make_unique<test::ChildProcess>(QV_HELPER_BINARY, env);
        ASSERT_TRUE(helper_->started());
        // The config file is read only after this line appears on the helper's stdout.
        ASSERT_TRUE(helper_->wait_for_stdout("[helper] LAN mode", 10s)) << helper_->stderr_text();
        const std::string config =
            test::read_file(root_.path() / "config" / std::string(APP_IDENTIFIER) / "helper-config.json");
        std::smatch m;
        // The token is cut from the config text: 64 lowercase hex digits after "token": ; a file
        // without such a field fails the setup.
        ASSERT_TRUE(std::regex_search(config, m, std::regex(R"re("token": "([0-9a-f]{64})")re")));
        token_ = m[1];
    }

    test::HttpReply post(const std::string& path, const nlohmann::json& body) const {
        return test::http_request(BRIDGE_PORT, "POST", path,
                                  {{"authorization", "Bearer " + token_}, {"content-type", "application/json"}},
                                  body.dump());
    }

    // Declared before helper_, so it is destroyed after the child process, as members go in
    // reverse order.
    test::TempDir root_{"qv-serial-exit"};
    std::unique_ptr<test::ChildProcess> helper_;
    std::string token_;
};

TEST_F(SerialExitE2eTest, SigtermParksTheHeldBoardAndOpensNoQueuedPort) {
    test::FakeBoard held;
    test::FakeBoard stalled;
    ASSERT_TRUE(held.ready() && stalled.ready());
    ASSERT_EQ(post("/tcode/connect", {{"port", held.name()}}).status, 200);
    ASSERT_EQ(post("/tcode/connect", {{"port", stalled.name()}}).status, 200);
    // V099 reaching the held board shows its write path works; clearing afterwards leaves only
    // what the exit sends.
    ASSERT_EQ(post("/tcode/write", {{"deviceId", held.name()}, {"command", "V099"}}).status, 200);
    ASSERT_TRUE(test::eventually([&] { return held.received().ends_with("V099\n"); }));
    held.clear_received();

    // A board that stopped reading, with long commands queued for it, and ten silent ports waiting
    // to be probed one after another.
    stalled.stall();
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        // Each of eight writes carries "L0" plus 3998 digits, 4000 characters, to a board that no
        // longer reads.
        clients.emplace_back([&] {
            (void)post("/tcode/write", {{"deviceId", stalled.name()}, {"command", "L0" + std::string(3998, '5')}});
        });
    }
    std::vector<std::unique_ptr<test::FakeBoard>> silent;
    for (int i = 0; i < 10; ++i) {
        silent.push_back(std::make_unique<test::FakeBoard>(test::BoardScript{.reply = std::nullopt}));
        ASSERT_TRUE(silent.back()->ready());
        // The name is copied into the closure because silent.back() changes as the loop goes on.
        clients.emplace_back([&, name = silent.back()->name()] { (void)post("/tcode/connect", {{"port", name}}); });
    }
    // Counts the silent boards opened at least once, not the number of opens.
    auto opened = [&] {
        int count = 0;
        for (auto& board : silent) count += board->opens() > 0 ? 1 : 0;
        return count;
    };
    // The signal is sent only once probing has begun and the stalled board has unread bytes, so
    // the exit meets both kinds of work in flight.
    ASSERT_TRUE(test::eventually([&] { return opened() > 0 && stalled.unread() > 0; }));

    const int opened_before = opened();
    // Yields the wait status, or nothing if the child still runs after 15 s.
    const auto status = helper_->stop(SIGTERM, 15s);  // a bound only a hung exit reaches
    const int opened_after = opened();
    for (auto& client : clients) client.join();

    ASSERT_TRUE(status) << "still running 15 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << helper_->stderr_text();
    EXPECT_EQ(held.received(), "L0500\nV000\n");
    // The probe in progress at the signal may have opened its port; none queued behind it did.
    EXPECT_LE(opened_after, opened_before + 1) << opened_before << " opened before the signal";
    // With 3 opened before the signal, up to 4 may be opened after; ten would mean every queued
    // probe went ahead.
    EXPECT_LT(opened_after, 10);
}

}  // namespace
}  // namespace qv
