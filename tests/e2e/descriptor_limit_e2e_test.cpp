// The built program raises its soft limit on open descriptors to the hard limit as it starts.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/constants.hpp"
#include "support/child_process.hpp"
#include "support/desktop_env.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// "Max open files" of /proc/<pid>/limits: soft and hard, or nothing when the line is missing.
std::optional<std::pair<std::string, std::string>> open_files_limits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    const std::regex line(R"(^Max open files\s+(\S+)\s+(\S+))");
    std::smatch m;
    for (std::string text; std::getline(in, text);) {
        if (std::regex_search(text, m, line)) return std::make_pair(m[1].str(), m[2].str());
    }
    return std::nullopt;
}

TEST(DescriptorLimitE2eTest, StartRaisesTheSoftLimitToTheHardLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 2048) GTEST_SKIP() << "hard limit too low to start the program under a lower one";
    ASSERT_FALSE(test::accepts_connections(BRIDGE_PORT) || test::accepts_connections(LOVENSE_EMULATOR_PORT))
        << "the fixed ports are taken by another process";

    test::TempDir root("qv-e2e-fd");
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + (root.path() / "home").string(),
                                       "XDG_CONFIG_HOME=" + (root.path() / "config").string(),
                                       "XDG_STATE_HOME=" + (root.path() / "state").string(),
                                       "LOCALAPPDATA=" + (root.path() / "local").string()};
    test::append_desktop_session(env);
    // The child inherits the usual desktop soft limit from this process for the moment of its start.
    rlimit lowered = saved;
    lowered.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    test::ChildProcess helper(QV_HELPER_BINARY, env);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(helper.started());
    ASSERT_TRUE(helper.wait_for_stdout("[helper] LAN mode", test::kDue)) << helper.stderr_text();

    const auto limits = open_files_limits(helper.pid());
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->first, std::to_string(saved.rlim_max));
    EXPECT_EQ(limits->second, std::to_string(saved.rlim_max));
    EXPECT_EQ(helper.stdout_text().find("descriptor limit"), std::string::npos) << "a line only when it fails";
}

}  // namespace
}  // namespace qv
