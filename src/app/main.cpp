// The helper's start-up until the desktop shell takes over: configuration, then the bridge on the
// multi-threaded runtime until the process is asked to stop.

#include <csignal>
#include <iostream>

#include <boost/asio/signal_set.hpp>

#include "app/app_data_dir.hpp"
#include "bridge/descriptor_limit.hpp"
#include "bridge/proxy.hpp"
#include "bridge/shutdown.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"
#include "http/runtime.hpp"

namespace {
// The helper serves a handful of local connections. Two workers keep one slow step from stalling
// the rest; more only add thread wake-ups to every hand-off between tasks, which costs latency.
constexpr unsigned kWorkerThreads = 2;
}  // namespace

int main() {
    // A windowed process may have no standard output; writes to a closed pipe are simply dropped.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto error = qv::raise_descriptor_limit()) {
        qv::log_line("[helper] could not raise the open-descriptor limit: " + *error);
    }

    auto dir = qv::resolve_app_data_dir();
    if (auto* error = std::get_if<std::string>(&dir)) {
        std::cerr << "[helper] could not resolve app data dir: " << *error << std::endl;
    } else {
        qv::load_config(std::get<std::filesystem::path>(dir));
    }

    qv::Runtime runtime(kWorkerThreads);
    boost::asio::signal_set stop_signals(runtime.context(), SIGINT, SIGTERM);
    stop_signals.async_wait([&runtime](const boost::system::error_code&, int) { runtime.stop(); });

    qv::spawn_detached(runtime.executor(), qv::run_proxy(), [](std::string_view what) {
        std::cerr << "[helper] proxy crashed: " << what << std::endl;
    });
    runtime.join();
    // The workers have stopped; the records still hold objects of this runtime, and they outlive
    // main. Empty them now, so that the runtime, destroyed on return, goes after all of its users.
    qv::release_runtime_objects();
    return 0;
}
