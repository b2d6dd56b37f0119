#pragma once
// What the native bench clients share: loopback endpoints, a deadline for a blocked read,
// percentiles and the program's frame. Loopback only.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace bench {

inline boost::asio::ip::tcp::endpoint loopback(std::uint16_t port) {
    return {boost::asio::ip::make_address_v4("127.0.0.1"), port};
}

// The q-quantile (0..1) of `values`; 1 gives the largest, and none give 0.
inline double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

// Shuts a socket's read side at `deadline` unless disarmed first, so that a read blocked on a
// message that never comes returns.
class ReadDeadline {
public:
    ReadDeadline(int fd, std::chrono::steady_clock::time_point deadline)
        : watcher_([this, fd, deadline] {
              while (!disarmed_ && std::chrono::steady_clock::now() < deadline) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
              if (!disarmed_) ::shutdown(fd, SHUT_RD);
          }) {}
    ~ReadDeadline() { disarm(); }
    ReadDeadline(const ReadDeadline&) = delete;
    ReadDeadline& operator=(const ReadDeadline&) = delete;

    void disarm() {
        disarmed_ = true;
        if (watcher_.joinable()) watcher_.join();
    }

private:
    std::atomic<bool> disarmed_ = false;
    std::thread watcher_;
};

// main() of a bench client: parses the options, runs, and turns a failure into a message and 1.
template <class Options, class Parse, class Run>
int client_main(int argc, char** argv, const char* name, const char* usage, Parse parse, Run run) {
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
        return 2;
    }
    try {
        return run(*options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", name, error.what());
        return 1;
    }
}

}  // namespace bench
