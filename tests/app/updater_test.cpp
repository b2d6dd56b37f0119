/*
 * Tests the release check. Each check asks a swappable fetch hook for a JSON manifest and compares
 * its version with the running one, which the logs show as 0.2.20. It then stores, keeps or clears
 * the latest-release record and logs one "[updater]" line for the outcome. The fixture gives each
 * test a fresh runtime and an empty record. Tests install fakes before they start a check, run
 * checks as coroutines whose results come back through futures, and read the outcome through
 * latest_update_info and the captured log lines. Parameter tables cover version texts, failure
 * outcomes and the order in which two overlapping checks finish.
 */
#include "app/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/latest_update.hpp"
#include "app/release_settings.hpp"
#include "http/runtime.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Also bounds the gate wait and the eventual-condition polls in the loop and overlap tests, so a
// stuck check fails the test instead of hanging it.
constexpr auto kDue = 10s;  // only a failure waits this long

std::string manifest_text(const std::string& version, const std::string& linux_url = "https://r.example/linux") {
    return R"({"version":")" + version +
           R"(","downloads":{"macos":"https://r.example/mac","windows":"https://r.example/win","linux":")" +
           linux_url + R"("}})";
}

// Filters on the "[updater]" prefix so lines logged by other parts cannot break the exact-list
// comparisons.
std::vector<std::string> updater_lines(const LogCapture& capture) {
    std::vector<std::string> lines;
    for (auto& line : messages(capture)) {
        if (line.starts_with("[updater]")) lines.push_back(std::move(line));
    }
    return lines;
}

// A runtime for the checks and a fake fetch in place of the network. The runtime goes first on
// tear-down, so no check still running can reach the real fetch once the fake is removed.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing here as well as in tear-down means a record left by an earlier test cannot leak
        // into this one.
        clear_latest_update();
        runtime_.emplace(2);
    }

    void TearDown() override {
        runtime_.reset();
        // Empty callables put the real fetch and no change handler back, and the timing reset
        // restores the default limits that the first test checks.
        set_manifest_fetcher_for_tests({});
        set_update_change_handler({});
        reset_update_timings_for_tests();
        clear_latest_update();
    }

    // The result is captured by value, so the fake keeps returning the same outcome for every
    // request after the argument is gone.
    void serve(ManifestFetchResult result) {
        set_manifest_fetcher_for_tests([result](const ManifestRequest&) { return result; });
    }
    void serve_manifest(const std::string& version, const std::string& linux_url = "https://r.example/linux") {
        serve(ManifestBody{manifest_text(version, linux_url)});
    }

    // Runs check_for_update on the runtime's executor. The future carries either the coroutine's
    // bool, meaning the record changed, or its exception.
    std::future<bool> start_check() {
        return asio::co_spawn(runtime_->executor(), check_for_update(), asio::use_future);
    }

    // The check's result; nullopt when it did not end in time.
    std::optional<bool> check() {
        auto done = start_check();
        // A hung check yields nullopt, so the comparison with true or false fails rather than
        // blocking the test.
        if (done.wait_for(kDue) != std::future_status::ready) return std::nullopt;
        return done.get();
    }

    // Atomic because the handler may run on a runtime thread while the test thread reads the
    // count.
    std::atomic<int> changes_ = 0;  // calls of the change handler, once a test installs it
    // Kept optional so tear-down and the loop test can destroy the runtime at a chosen moment,
    // before the fakes it calls go away.
    std::optional<Runtime> runtime_;
};

TEST_F(UpdaterTest, RequestGoesToTheManifestFromThePoolForBlockingWork) {
    std::promise<std::pair<ManifestRequest, bool>> seen;
    auto io_executor = runtime_->context().get_executor();
    // The fake records the request it got and whether it is running on the runtime's own context.
    // The promise carries both out to the test thread.
    set_manifest_fetcher_for_tests([&seen, io_executor](const ManifestRequest& request) -> ManifestFetchResult {
        seen.set_value({request, io_executor.running_in_this_thread()});
        return ManifestBody{manifest_text("0.2.20")};
    });
    // Only the time limit matters here. The fake serves 0.2.20, the running version, so the check
    // reports no change.
    set_update_timings_for_tests({.http_time_limit = 1234ms, .check_delay = 1ms, .check_interval = 1ms});
    ASSERT_EQ(check(), false);
    // The check has already finished, so the fake has already set the promise and get() does not
    // wait.
    const auto [request, on_worker] = seen.get_future().get();
    EXPECT_EQ(request.url, std::string(RELEASES_ORIGIN) + "/helper/latest.json");
    EXPECT_EQ(request.user_agent, "QuorvalinkHelper/" + std::string(APP_VERSION));
    EXPECT_EQ(request.time_limit, 1234ms);
    EXPECT_EQ(request.ca_file, RELEASES_CA_FILE);
    EXPECT_FALSE(on_worker) << "the fetch blocks: it must not hold a runtime worker";

    // With the overrides gone, the request built for real checks uses the default 10 second limit.
    reset_update_timings_for_tests();
    EXPECT_EQ(update_manifest_request().time_limit, 10s);
}

TEST_F(UpdaterTest, NewerStoresSameAgainKeepsNotNewerClears) {
    LogCapture capture;
    serve_manifest("0.2.21", "https://r.example/linux-1");
    // 0.2.21 is newer than the running 0.2.20, so it is stored and reported as a change.
    EXPECT_EQ(check(), true);
    EXPECT_EQ(latest_update_info().version, "0.2.21");
    EXPECT_EQ(latest_update_info().download_url, "https://r.example/linux-1");

    // The same version again is no change, but its URL is the one kept.
    serve_manifest("0.2.21", "https://r.example/linux-2");
    EXPECT_EQ(check(), false);
    EXPECT_EQ(latest_update_info().version, "0.2.21");
    EXPECT_EQ(latest_update_info().download_url, "https://r.example/linux-2");

    // A version equal to the running one is not newer, so the stored record is cleared, and that
    // counts as a change.
    serve_manifest("0.2.20");
    EXPECT_EQ(check(), true);
    EXPECT_EQ(latest_update_info().version, std::nullopt);
    EXPECT_EQ(latest_update_info().download_url, std::nullopt);

    // Nothing stored and not newer: no change.
    EXPECT_EQ(check(), false);

    // The second check logs "new release" even though it returned false, so the log follows the
    // comparison, not whether the record changed.
    EXPECT_EQ(updater_lines(capture), (std::vector<std::string>{
                                          "[updater] new release v0.2.21 available, download https://r.example/linux-1",
                                          "[updater] new release v0.2.21 available, download https://r.example/linux-2",
                                          "[updater] up to date (current 0.2.20, latest 0.2.20)",
                                          "[updater] up to date (current 0.2.20, latest 0.2.20)",
                                      }));
}

// newer is the expected comparison of version against the running 0.2.20. name becomes the
// test-name suffix.
struct VersionRow {
    std::string name;
    std::string version;
    bool newer;
};

class UpdaterVersionTest : public UpdaterTest, public ::testing::WithParamInterface<VersionRow> {};

// Each row starts with another release stored, so a newer one replaces it and any other clears it:
// both are a change.
TEST_P(UpdaterVersionTest, NewerReplacesTheStoredReleaseAnyOtherClearsIt) {
    const VersionRow& row = GetParam();
    // 0.2.99 is above 0.2.21, yet the NextPatch row still replaces it. The manifest is compared
    // only with the running version, never with the stored record.
    store_latest_update("0.2.99", "https://r.example/old");
    LogCapture capture;
    serve_manifest(row.version);
    EXPECT_EQ(check(), true);
    const UpdateInfo info = latest_update_info();
    if (row.newer) {
        EXPECT_EQ(info.version, row.version);
        EXPECT_EQ(info.download_url, "https://r.example/linux");
        EXPECT_EQ(updater_lines(capture), std::vector<std::string>{"[updater] new release v" + row.version +
                                                                   " available, download https://r.example/linux"});
    } else {
        EXPECT_EQ(info.version, std::nullopt);
        EXPECT_EQ(info.download_url, std::nullopt);
        EXPECT_EQ(updater_lines(capture),
                  std::vector<std::string>{"[updater] up to date (current 0.2.20, latest " + row.version + ")"});
    }
}

// Text that does not parse as exactly three numbers, such as "v0.2.21" or "0.2.21-beta", counts as
// not newer and clears the record. "+0.+2.+21" parses to 0.2.21, which is newer. 4294967295 is the
// largest 32-bit value, and one more fails to parse.
INSTANTIATE_TEST_SUITE_P(
    Versions, UpdaterVersionTest,
    ::testing::Values(VersionRow{"NextPatch", "0.2.21", true}, VersionRow{"MinorTen", "0.10.0", true},
                      VersionRow{"NextMajor", "1.0.0", true}, VersionRow{"Same", "0.2.20", false},
                      VersionRow{"ShorterPatch", "0.2.3", false}, VersionRow{"LeadingV", "v0.2.21", false},
                      VersionRow{"PreRelease", "0.2.21-beta", false}, VersionRow{"TwoPieces", "0.3", false},
                      VersionRow{"FourPieces", "0.2.21.1", false}, VersionRow{"TrailingDot", "0.2.21.", false},
                      VersionRow{"LeadingBlank", " 0.2.21", false}, VersionRow{"Plus", "+0.+2.+21", true},
                      VersionRow{"LeadingZeros", "00.002.021", true}, VersionRow{"Largest", "0.2.4294967295", true},
                      VersionRow{"PastLargest", "0.2.4294967296", false},
                      VersionRow{"LargestMajor", "4294967295.0.0", true},
                      VersionRow{"PastLargestMajor", "4294967296.0.0", false}, VersionRow{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

// result is what the fake fetch returns. line is the single "[updater]" line expected for it.
struct FailureRow {
    std::string name;
    ManifestFetchResult result;
    std::string line;
};

class UpdaterFailureTest : public UpdaterTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(UpdaterFailureTest, LogsItsLineAndLeavesTheStoredReleaseAlone) {
    const FailureRow& row = GetParam();
    // A release is stored first so the test can show that no failure touches it.
    store_latest_update("0.2.21", "https://r.example/kept");
    LogCapture capture;
    serve(row.result);
    EXPECT_EQ(check(), false);
    EXPECT_EQ(latest_update_info().version, "0.2.21");
    EXPECT_EQ(latest_update_info().download_url, "https://r.example/kept");
    EXPECT_EQ(updater_lines(capture), std::vector<std::string>{row.line});
}

// Refused statuses include a redirect, so only the success path yields a manifest. A body that
// breaks off mid-read and a manifest missing a key share the "parse failed" prefix.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpdaterFailureTest,
    ::testing::Values(
        FailureRow{"ClientBuild", ClientBuildFailed{"no TLS backend"}, "[updater] client build failed: no TLS backend"},
        FailureRow{"Fetch", FetchFailed{"Could not resolve host"}, "[updater] manifest fetch failed: Could not resolve host"},
        FailureRow{"NotFound", StatusRefused{404, "Not Found"}, "[updater] manifest returned HTTP 404 Not Found"},
        FailureRow{"Redirect", StatusRefused{302, "Found"}, "[updater] manifest returned HTTP 302 Found"},
        FailureRow{"ServerError", StatusRefused{503, "Service Unavailable"},
                   "[updater] manifest returned HTTP 503 Service Unavailable"},
        FailureRow{"BodyCut", BodyFailed{"Operation timed out"}, "[updater] manifest parse failed: Operation timed out"},
        FailureRow{"MissingLinux",
                   ManifestBody{R"({"version":"0.2.22","downloads":{"macos":"m","windows":"w"}})"},
                   R"([updater] manifest parse failed: downloads: missing key "linux")"},
        // Outside text cannot start a line of its own.
        FailureRow{"LineBreakInDescription", FetchFailed{"a\nb"}, "[updater] manifest fetch failed: a\\nb"}),
    [](const auto& info) { return info.param.name; });

// An exception from the fetch is logged with the fetch-failure prefix and its what() text, and the
// check ends normally with false.
TEST_F(UpdaterTest, AFetchThatThrowsIsAFetchFailure) {
    store_latest_update("0.2.21", "https://r.example/kept");
    LogCapture capture;
    set_manifest_fetcher_for_tests([](const ManifestRequest&) -> ManifestFetchResult {
        throw std::runtime_error("out of handles");
    });
    EXPECT_EQ(check(), false);
    EXPECT_EQ(latest_update_info().version, "0.2.21");
    EXPECT_EQ(updater_lines(capture), std::vector<std::string>{"[updater] manifest fetch failed: out of handles"});
}

// check_updates_now calls the handler only when the record changes. A newer release stores it (1),
// the same release again changes nothing, a failed fetch changes nothing, and the running version
// clears the record (2).
TEST_F(UpdaterTest, CheckNowCallsTheChangeHandlerOnlyOnAChange) {
    set_update_change_handler([this] { ++changes_; });
    auto check_now = [this] {
        auto done = asio::co_spawn(runtime_->executor(), check_updates_now(), asio::use_future);
        // Only whether the check finished is returned. Its result is not read.
        return done.wait_for(kDue) == std::future_status::ready;
    };
    serve_manifest("0.2.21");
    ASSERT_TRUE(check_now());
    EXPECT_EQ(changes_, 1);
    ASSERT_TRUE(check_now());
    EXPECT_EQ(changes_, 1);
    serve(FetchFailed{"refused"});
    ASSERT_TRUE(check_now());
    EXPECT_EQ(changes_, 1);
    serve_manifest("0.2.20");
    ASSERT_TRUE(check_now());
    EXPECT_EQ(changes_, 2);

    // Without a handler a change calls nothing.
    set_update_change_handler({});
    serve_manifest("0.2.21");
    ASSERT_TRUE(check_now());
    EXPECT_EQ(changes_, 2);
    // Even without a handler, the check still stores the newer release.
    EXPECT_EQ(latest_update_info().version, "0.2.21");
}

TEST_F(UpdaterTest, LoopWaitsTheDelayChecksAndWaitsTheIntervalEachTime) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kDelay = 100ms;
    constexpr auto kInterval = 250ms;
    // Short real timings let four cycles finish well within kDue.
    set_update_timings_for_tests({.http_time_limit = 1s, .check_delay = kDelay, .check_interval = kInterval});

    struct Call {
        Clock::time_point at;
        int changes_before;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    // Each fetch serves the entry for its own call number, clamped to the last one. Calls 1 to 4
    // get 0.2.21, 0.2.21, 0.2.20, 0.2.20, and any later call gets 0.2.20.
    const std::vector<std::string> versions = {"0.2.21", "0.2.21", "0.2.20", "0.2.20"};
    set_update_change_handler([this] { ++changes_; });
    set_manifest_fetcher_for_tests([&](const ManifestRequest&) -> ManifestFetchResult {
        std::lock_guard lock(mutex);
        // The count is taken before this check can call the handler, so each entry shows only the
        // changes made by earlier checks.
        calls.push_back({Clock::now(), changes_.load()});
        // After the push, size is at least 1, so the index runs from 0 to 3. On a fifth call,
        // min(5, 4) - 1 = 3.
        return ManifestBody{manifest_text(versions[std::min(calls.size(), versions.size()) - 1])};
    });
    auto call_count = [&] {
        std::lock_guard lock(mutex);
        return calls.size();
    };

    const auto started = Clock::now();
    // The loop runs detached and has no stop of its own. Destroying the runtime is what ends it.
    spawn_detached(runtime_->executor(), update_loop());
    const bool four_checks = test::eventually([&] { return call_count() >= 4; }, kDue);
    // The reset comes before the assertion, because a failed ASSERT returns early and would leave
    // the loop calling a fake that refers to destroyed locals.
    runtime_.reset();  // before the locals the fake fetch uses go
    ASSERT_TRUE(four_checks);

    std::lock_guard lock(mutex);
    // Timers never fire early: each check comes at least one delay after the start, and every
    // later one at least an interval and a delay after the one before.
    EXPECT_GE(calls[0].at - started, kDelay);
    // With a 100ms delay and a 250ms interval, consecutive checks are at least 350ms apart.
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].at - calls[i - 1].at, kInterval + kDelay) << i;
    // The handler ran after the first check (a new release) and the third (cleared), not the second.
    EXPECT_EQ(calls[1].changes_before, 1);
    EXPECT_EQ(calls[2].changes_before, 1);
    EXPECT_EQ(calls[3].changes_before, 2);
    // Any extra check that ran before the reset also served 0.2.20 with nothing stored, so the
    // count stays 2.
    EXPECT_EQ(changes_, 2);
}

struct OverlapRow {
    std::string name;
    std::string first_version;   // the check started first
    std::string second_version;  // started while the first is still fetching
    bool first_finishes_last;
    // The version expected in the record once both checks have finished, or nullopt for a cleared
    // record.
    std::optional<std::string> stored;
};

class UpdaterOverlapTest : public UpdaterTest, public ::testing::WithParamInterface<OverlapRow> {};

TEST_P(UpdaterOverlapTest, TheCheckThatFinishesLastDecides) {
    const OverlapRow& row = GetParam();
    std::promise<void> release_gate;
    // A shared_future can be copied, so the fake can capture the gate by value and wait on it from
    // a worker thread.
    std::shared_future<void> gate = release_gate.get_future().share();
    std::atomic<int> calls = 0;
    // The slower check waits at the gate; the other goes straight through.
    set_manifest_fetcher_for_tests([&, gate](const ManifestRequest&) -> ManifestFetchResult {
        const int call = ++calls;
        // With first_finishes_last true, call 1 is slow and call 2 fast. With it false, call 2
        // waits instead.
        const bool slow = (call == 1) == row.first_finishes_last;
        if (slow) gate.wait_for(kDue);
        return ManifestBody{manifest_text(call == 1 ? row.first_version : row.second_version)};
    });

    auto first = start_check();
    // The second check starts only after the first has reached the fetch, so call numbers match
    // start order.
    ASSERT_TRUE(test::eventually([&] { return calls == 1; }, kDue));
    auto second = start_check();
    ASSERT_TRUE(test::eventually([&] { return calls == 2; }, kDue));
    auto& fast = row.first_finishes_last ? second : first;
    auto& slow = row.first_finishes_last ? first : second;
    ASSERT_EQ(fast.wait_for(kDue), std::future_status::ready);
    // The slow check is still pending at this point, which proves the fast one really finished
    // first.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
    fast.get();
    release_gate.set_value();
    ASSERT_EQ(slow.wait_for(kDue), std::future_status::ready);
    slow.get();
    EXPECT_EQ(latest_update_info().version, row.stored);
}

// Finish order decides, not start order. In LastClears, the second check (0.2.20) ends last and
// clears the 0.2.22 that the first one stored. In LastStoresAfterAClear, that clear comes first
// and the slower 0.2.22 then stores.
INSTANTIATE_TEST_SUITE_P(
    Orders, UpdaterOverlapTest,
    ::testing::Values(OverlapRow{"FirstStartedFinishesLast", "0.2.22", "0.2.21", true, "0.2.22"},
                      OverlapRow{"SecondStartedFinishesLast", "0.2.22", "0.2.21", false, "0.2.21"},
                      OverlapRow{"LastClears", "0.2.22", "0.2.20", false, std::nullopt},
                      OverlapRow{"LastStoresAfterAClear", "0.2.22", "0.2.20", true, "0.2.22"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qv
