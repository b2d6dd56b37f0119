/*
 * Runs the release check. A check fetches the manifest on the blocking pool through the current
 * fetcher, turns every failure into one log line, and then stores or clears the newer release
 * through take_manifest. update_loop and check_updates_now both go through check_and_notify, which
 * calls the registered change handler only when the stored release changed and logs errors instead
 * of letting them escape. The timings, the fetcher and the change handler live in function-local
 * static GuardedSetting records, so tests can replace them while a loop is already running.
 */
#include "app/updater.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/latest_update.hpp"
#include "app/manifest.hpp"
#include "app/release_settings.hpp"
#include "app/version_triplet.hpp"
#include "core/guarded_setting.hpp"
#include "core/logger.hpp"
#include "http/blocking_work.hpp"

namespace qv {
namespace {

// A function-local static is built on first use, so the order in which static objects in different
// files are initialised does not matter.
GuardedSetting<UpdateTimings>& timings_record() {
    static GuardedSetting<UpdateTimings> record;
    return record;
}

GuardedSetting<ManifestFetcher>& fetcher_record() {
    static GuardedSetting<ManifestFetcher> record;
    return record;
}

GuardedSetting<std::function<void()>>& change_handler_record() {
    static GuardedSetting<std::function<void()>> record;
    return record;
}

ManifestFetcher current_fetcher() {
    ManifestFetcher fetcher = fetcher_record().get();
    // An empty fetcher, which is the default and is also what a test sets to reset, falls back to
    // fetch_manifest.
    if (!fetcher) fetcher = fetch_manifest;
    return fetcher;
}

// Steps that end a check early give the line to log; a body that arrived gives the manifest.
using ManifestOrFailure = std::variant<Manifest, std::string>;

struct FetchOutcomeReader {
    ManifestOrFailure operator()(const ClientBuildFailed& failed) const {
        return "[updater] client build failed: " + bounded_outside_text(failed.description);
    }
    ManifestOrFailure operator()(const FetchFailed& failed) const {
        return "[updater] manifest fetch failed: " + bounded_outside_text(failed.description);
    }
    ManifestOrFailure operator()(const StatusRefused& refused) const {
        std::string status = std::to_string(refused.status);
        // An empty reason leaves just the number, so the line ends in "HTTP 404" with no trailing
        // space.
        if (!refused.reason.empty()) status += " " + bounded_outside_text(refused.reason);
        return "[updater] manifest returned HTTP " + status;
    }
    ManifestOrFailure operator()(const BodyFailed& failed) const {
        return "[updater] manifest parse failed: " + bounded_outside_text(failed.description);
    }
    ManifestOrFailure operator()(const ManifestBody& body) const {
        auto manifest = read_manifest(body.text);
        if (auto* unreadable = std::get_if<ManifestUnreadable>(&manifest)) {
            return "[updater] manifest parse failed: " + bounded_outside_text(unreadable->description);
        }
        return std::get<Manifest>(std::move(manifest));
    }
};

// A task that failed on the pool (TaskFailure) is reported as a fetch failure; otherwise
// FetchOutcomeReader sorts the fetch's own result.
ManifestOrFailure manifest_or_failure(const http::BlockingOutcome<ManifestFetchResult>& outcome) {
    if (const auto* failure = std::get_if<http::TaskFailure>(&outcome)) {
        return "[updater] manifest fetch failed: " + bounded_outside_text(failure->text);
    }
    return std::visit(FetchOutcomeReader{}, std::get<ManifestFetchResult>(outcome));
}

bool newer_than_this_build(const std::string& version) {
    const auto offered = parse_version_triplet(version);
    const auto running = parse_version_triplet(APP_VERSION);
    // If either side does not parse as a triplet, the offered version counts as not newer, so
    // take_manifest logs it as up to date and clears any stored release.
    return offered && running && *offered > *running;
}

// Keeps or forgets the release the manifest names; true when LATEST_UPDATE changed.
bool take_manifest(Manifest manifest) {
    // This build offers the Linux download.
    std::string& download_url = manifest.downloads.linux_page;
    if (newer_than_this_build(manifest.version)) {
        log_line("[updater] new release v" + bounded_outside_text(manifest.version) + " available, download " +
                 bounded_outside_text(download_url));
        return store_latest_update(std::move(manifest.version), std::move(download_url));
    }
    log_line("[updater] up to date (current " + std::string(APP_VERSION) + ", latest " +
             bounded_outside_text(manifest.version) + ")");
    return clear_latest_update();
}

// Waits `duration` on the calling task's executor; false when the wait was cut short.
Task<bool> wait_for(std::chrono::milliseconds duration) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, duration);
    // as_tuple returns the wait's error code instead of throwing it, so a cancelled wait reaches
    // the caller as false.
    auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !error;
}

void notify_change() {
    const auto handler = change_handler_record().get();
    if (!handler) return;
    // A throwing handler is logged and swallowed, so the check and the loop that called it carry
    // on.
    try {
        handler();
    } catch (const std::exception& e) {
        log_line("[updater] change handler failed: " + bounded_outside_text(e.what()));
    }
}

// One check and, on a change, the handler. Nothing escapes: a loop that called it goes on.
Task<void> check_and_notify() {
    try {
        const bool changed = co_await check_for_update();
        if (changed) notify_change();
    } catch (const std::exception& e) {
        log_line("[updater] check stopped: " + bounded_outside_text(e.what()));
    }
}

}  // namespace

UpdateTimings update_timings() { return timings_record().get(); }

void set_update_timings_for_tests(UpdateTimings timings) { timings_record().set(timings); }

void reset_update_timings_for_tests() { set_update_timings_for_tests(UpdateTimings{}); }

ManifestRequest update_manifest_request() {
    return ManifestRequest{
        .url = std::string(RELEASES_ORIGIN) + std::string(UPDATE_MANIFEST_PATH),
        .user_agent = std::string(UPDATE_USER_AGENT),
        .time_limit = update_timings().http_time_limit,
        .ca_file = std::string(RELEASES_CA_FILE),
    };
}

void set_manifest_fetcher_for_tests(ManifestFetcher fetcher) { fetcher_record().set(std::move(fetcher)); }

void set_update_change_handler(std::function<void()> handler) { change_handler_record().set(std::move(handler)); }

Task<bool> check_for_update() {
    // The fetch blocks for up to its time limit, so it runs on the pool, never on a worker.
    auto fetch = [fetcher = current_fetcher(), request = update_manifest_request()] { return fetcher(request); };
    auto outcome = co_await http::run_blocking(std::move(fetch));
    auto manifest = manifest_or_failure(outcome);
    if (auto* failure_line = std::get_if<std::string>(&manifest)) {
        log_line(*failure_line);
        co_return false;
    }
    co_return take_manifest(std::get<Manifest>(std::move(manifest)));
}

Task<void> update_loop() {
    for (;;) {
        // Read each time, so that tests may shrink the waits of a loop that runs already.
        const auto delay = update_timings().check_delay;
        const bool delay_passed = co_await wait_for(delay);
        // With the default timings, the first check comes 5 s after start, and each later check
        // comes 21600 s after the previous check has finished.
        if (!delay_passed) co_return;  // the runtime is going away
        co_await check_and_notify();
        const auto interval = update_timings().check_interval;
        const bool interval_passed = co_await wait_for(interval);
        if (!interval_passed) co_return;
    }
}

Task<void> check_updates_now() { co_await check_and_notify(); }

}  // namespace qv
