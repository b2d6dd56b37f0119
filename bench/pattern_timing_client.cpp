// Timing of the PatternV2 player, measured from the outside with native clients, so that the
// figures show the helper's ticks rather than the measuring side's wake-ups.
//
// A fixture headset listens on 127.0.0.1:23554 and a client in the web app's place opens the
// bridge's Quest hand-off with ip=127.0.0.1, which makes that session the live receiver of Lovense
// levels. A game then sets up a triangle ramp (0 -> 100 -> 0 every second, so the level changes at
// every 16 ms tick) on the emulator and plays it; the web app side takes the arrival time of every
// level. Prints the intervals between levels, each arrival's deviation from the 16 ms grid and the
// drift against that grid over the run. Loopback only.
//
//   pattern_timing_client --token T [--bridge-port 8765] [--emulator-port 6010] [--seconds 10]

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/bench_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = beast::http;
using asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kHeadsetPort = 23554;
constexpr double kTickMs = 16.0;

struct Options {
    std::string token;
    std::uint16_t bridge_port = 8765;
    std::uint16_t emulator_port = 6010;
    int seconds = 10;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--token") options.token = value;
        else if (key == "--bridge-port") options.bridge_port = static_cast<std::uint16_t>(std::atoi(value));
        else if (key == "--emulator-port") options.emulator_port = static_cast<std::uint16_t>(std::atoi(value));
        else if (key == "--seconds") options.seconds = std::max(1, std::atoi(value));
        else return std::nullopt;
    }
    if (options.token.empty()) return std::nullopt;
    return options;
}

double ms_since(Clock::time_point origin, Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - origin).count();
}

// One POST to the emulator, as a game sends its commands.
void post_command(asio::io_context& io, std::uint16_t port, const Json& body) {
    tcp::socket socket(io);
    socket.connect(bench::loopback(port));
    wire::request<wire::string_body> request{wire::verb::post, "/command", 11};
    request.set(wire::field::host, "127.0.0.1");
    request.set(wire::field::content_type, "application/json");
    request.body() = body.dump();
    request.prepare_payload();
    wire::write(socket, request);
    beast::flat_buffer buffer;
    wire::response<wire::string_body> reply;
    wire::read(socket, buffer, reply);
    if (reply.result_int() != 200) throw std::runtime_error("PatternV2 answered " + std::to_string(reply.result_int()));
}

double wrap_to_tick(double d) { return d - std::round(d / kTickMs) * kTickMs; }

// Each arrival's offset from the nearest point of a 16 ms grid whose phase is the median one.
std::vector<double> grid_deviations(const std::vector<double>& arrivals) {
    std::vector<double> raw;
    for (double t : arrivals) raw.push_back(wrap_to_tick(t - arrivals.front()));
    const double centre = bench::percentile(raw, 0.5);
    std::vector<double> deviations;
    for (double d : raw) deviations.push_back(wrap_to_tick(d - centre));
    return deviations;
}

double slope(const std::vector<double>& xs, const std::vector<double>& ys) {
    double mean_x = 0, mean_y = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) mean_x += xs[i], mean_y += ys[i];
    mean_x /= static_cast<double>(xs.size());
    mean_y /= static_cast<double>(ys.size());
    double num = 0, den = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        num += (xs[i] - mean_x) * (ys[i] - mean_y);
        den += (xs[i] - mean_x) * (xs[i] - mean_x);
    }
    return den > 0 ? num / den : 0;
}

int run(const Options& options) {
    asio::io_context io;

    // The headset: accepts the bridge's connection and reads whatever comes.
    tcp::acceptor headset(io, bench::loopback(kHeadsetPort));
    std::atomic<bool> headset_connected = false;
    std::thread headset_thread([&] {
        boost::system::error_code ec;
        tcp::socket peer = headset.accept(ec);
        if (ec) return;
        headset_connected = true;
        char buffer[4096];
        while (!ec) peer.read_some(asio::buffer(buffer), ec);
    });

    beast::websocket::stream<tcp::socket> link(io);
    link.next_layer().connect(bench::loopback(options.bridge_port));
    link.next_layer().set_option(tcp::no_delay(true));
    link.handshake("127.0.0.1:" + std::to_string(options.bridge_port), "/?ip=127.0.0.1&token=" + options.token);
    for (int i = 0; i < 250 && !headset_connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!headset_connected) throw std::runtime_error("the bridge did not connect to the fixture headset");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the session registers as the receiver

    Json actions = Json::array();
    for (int i = 0; i <= options.seconds; ++i) actions.push_back({{"ts", 1000 * i}, {"pos", i % 2 == 0 ? 0 : 100}});
    post_command(io, options.emulator_port, {{"command", "PatternV2"}, {"type", "Setup"}, {"actions", actions}});
    post_command(io, options.emulator_port,
                 {{"command", "PatternV2"}, {"type", "Play"}, {"startTime", 0}, {"offsetTime", 0}});

    // Past the ramp's end the levels stop changing; the deadline ends the blocked read then.
    const auto deadline = Clock::now() + std::chrono::milliseconds(options.seconds * 1000 + 500);
    bench::ReadDeadline read_deadline(link.next_layer().native_handle(), deadline);
    // For comparison: how late this machine wakes a plain thread on the same 16 ms grid meanwhile.
    std::vector<double> reference_lateness;
    std::thread reference([&] {
        for (auto tick = Clock::now(); tick < deadline - std::chrono::milliseconds(500);) {
            tick += std::chrono::milliseconds(16);
            std::this_thread::sleep_until(tick);
            reference_lateness.push_back(ms_since(tick, Clock::now()));
        }
    });
    const auto origin = Clock::now();
    std::vector<double> arrivals;
    std::vector<std::int64_t> levels;
    for (;;) {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        link.read(buffer, ec);
        const auto arrived = Clock::now();
        if (ec) break;
        const Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        if (!message.is_object() || message.value("action", "") != "vibrate") continue;
        arrivals.push_back(ms_since(origin, arrived));
        levels.push_back(message.value("intensity", std::int64_t{-1}));
    }
    read_deadline.disarm();
    reference.join();
    post_command(io, options.emulator_port, {{"command", "PatternV2"}, {"type", "Stop"}});
    boost::system::error_code ignored;
    link.next_layer().close(ignored);
    headset.close(ignored);
    headset_thread.join();

    if (arrivals.size() < 10) {
        std::fprintf(stderr, "only %zu levels arrived; is the session the live receiver?\n", arrivals.size());
        return 1;
    }
    std::vector<double> intervals;
    for (std::size_t i = 1; i < arrivals.size(); ++i) intervals.push_back(arrivals[i] - arrivals[i - 1]);
    const std::vector<double> deviations = grid_deviations(arrivals);
    std::vector<double> magnitudes, elapsed_s;
    for (std::size_t i = 0; i < deviations.size(); ++i) {
        magnitudes.push_back(std::abs(deviations[i]));
        elapsed_s.push_back((arrivals[i] - arrivals.front()) / 1000);
    }
    const double drift = slope(elapsed_s, deviations);  // ms per second
    int skipped = 0, off_grid = 0;
    for (double i : intervals) {
        skipped += std::round(i / kTickMs) > 1 ? 1 : 0;
        off_grid += std::abs(wrap_to_tick(i)) > 2 ? 1 : 0;
    }

    std::printf("%zu levels over %.2f s (%d s ramp, 16 ms ticks), levels %lld..%lld\n", arrivals.size(),
                elapsed_s.back(), options.seconds,
                static_cast<long long>(*std::min_element(levels.begin(), levels.end())),
                static_cast<long long>(*std::max_element(levels.begin(), levels.end())));
    std::printf("intervals: p1 %.3f ms, p50 %.3f ms, p99 %.3f ms, max %.3f ms; %d spanning more than one tick, "
                "%d more than 2 ms off a multiple of 16 ms\n",
                bench::percentile(intervals, 0.01), bench::percentile(intervals, 0.50),
                bench::percentile(intervals, 0.99), bench::percentile(intervals, 1.0), skipped, off_grid);
    std::printf("deviation from the 16 ms grid: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                bench::percentile(magnitudes, 0.50), bench::percentile(magnitudes, 0.99),
                bench::percentile(magnitudes, 1.0));
    std::printf("drift: %.1f us per second (%.3f ms over the run); mean deviation by second:", drift * 1000,
                drift * elapsed_s.back());
    for (int second = 0; second <= static_cast<int>(elapsed_s.back()); ++second) {
        double sum = 0;
        int n = 0;
        for (std::size_t i = 0; i < deviations.size(); ++i) {
            if (static_cast<int>(elapsed_s[i]) == second) sum += deviations[i], ++n;
        }
        if (n > 0) std::printf(" %.2f", sum / n);
    }
    std::printf(" ms\n");
    std::printf("for comparison, a plain thread sleeping to the same grid meanwhile woke late by p50 %.3f ms, "
                "p99 %.3f ms, max %.3f ms\n",
                bench::percentile(reference_lateness, 0.50), bench::percentile(reference_lateness, 0.99),
                bench::percentile(reference_lateness, 1.0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return bench::client_main<Options>(argc, argv, "pattern_timing_client",
                                       "--token T [--bridge-port P] [--emulator-port P] [--seconds S]",
                                       parse_options, run);
}
