// Relay latency of the Buttplug server, measured from the outside with native clients, so that the
// figures show the helper rather than the measuring side.
//
// A /game-link client (the web app's side) enables the Buttplug server on a free loopback port and
// announces one toy. Game clients complete the handshake; one sender thread then sends ScalarCmd
// at a steady total rate, round robin over the clients, each command stamped with its send time in
// an extra body field that the server relays unexamined. The /game-link thread takes the time again
// when the relayed "buttplug-cmd" arrives. Prints sent, relayed and lost counts and the p50 / p99 /
// max latency. Loopback only.
//
//   relay_latency_client --token T [--bridge-port 8765] [--clients 100] [--rate 1000] [--seconds 10]

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/bench_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using WsStream = beast::websocket::stream<tcp::socket>;

struct Options {
    std::string token;
    std::uint16_t bridge_port = 8765;
    int clients = 100;
    int rate = 1000;
    double seconds = 10;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--token") options.token = value;
        else if (key == "--bridge-port") options.bridge_port = static_cast<std::uint16_t>(std::atoi(value));
        else if (key == "--clients") options.clients = std::max(1, std::atoi(value));
        else if (key == "--rate") options.rate = std::max(1, std::atoi(value));
        else if (key == "--seconds") options.seconds = std::atof(value);
        else return std::nullopt;
    }
    if (options.token.empty()) return std::nullopt;
    return options;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::unique_ptr<WsStream> connect(asio::io_context& io, std::uint16_t port, const std::string& target) {
    auto ws = std::make_unique<WsStream>(io);
    ws->next_layer().connect(bench::loopback(port));
    ws->next_layer().set_option(tcp::no_delay(true));
    ws->handshake("127.0.0.1:" + std::to_string(port), target);
    ws->text(true);
    return ws;
}

std::string read_text(WsStream& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
}

std::uint16_t free_loopback_port(asio::io_context& io) {
    tcp::acceptor probe(io, bench::loopback(0));
    return probe.local_endpoint().port();
}

// Sends `total` ScalarCmd, one every `interval`, over the clients in turn; returns the count sent.
std::int64_t send_commands(std::vector<std::unique_ptr<WsStream>>& clients, std::int64_t total,
                           std::chrono::nanoseconds interval, Clock::time_point start) {
    std::int64_t sent = 0;
    for (std::int64_t k = 0; k < total; ++k) {
        std::this_thread::sleep_until(start + k * interval);
        const auto index = static_cast<std::size_t>(k % static_cast<std::int64_t>(clients.size()));
        Json body = {{"Id", k + 2},
                     {"DeviceIndex", 0},
                     {"Scalars", Json::array({{{"Index", 0}, {"Scalar", 0.5}, {"ActuatorType", "Vibrate"}}})},
                     {"BenchSeq", k},
                     {"BenchSentNs", now_ns()}};
        boost::system::error_code ec;
        clients[index]->write(asio::buffer(Json::array({{{"ScalarCmd", std::move(body)}}}).dump()), ec);
        if (ec) break;
        ++sent;
    }
    return sent;
}

int run(const Options& options) {
    asio::io_context io;
    auto link = connect(io, options.bridge_port, "/game-link?token=" + options.token);
    const std::uint16_t port = free_loopback_port(io);
    link->write(asio::buffer(Json{{"type", "enable"}, {"port", port}}.dump()));
    const Json status = Json::parse(read_text(*link));
    if (status.value("listening", false) != true) {
        std::fprintf(stderr, "enable failed: %s\n", status.dump().c_str());
        return 1;
    }
    const Json toy = {{"DeviceName", "Bench Vibe"},
                      {"DeviceMessages",
                       {{"ScalarCmd", Json::array({{{"ActuatorType", "Vibrate"}, {"FeatureDescriptor", "Vibrator"},
                                                    {"StepCount", 20}}})},
                        {"StopDeviceCmd", Json::object()}}}};
    link->write(asio::buffer(Json{{"type", "toy-added"}, {"backend_key", "bench"}, {"descriptor", toy}}.dump()));

    std::vector<std::unique_ptr<WsStream>> clients;
    for (int i = 0; i < options.clients; ++i) {
        clients.push_back(connect(io, port, "/"));
        clients.back()->write(asio::buffer(
            Json::array({{{"RequestServerInfo", {{"Id", 1}, {"ClientName", "bench"}, {"MessageVersion", 3}}}}})
                .dump()));
        read_text(*clients.back());
    }

    const auto total = static_cast<std::int64_t>(options.rate * options.seconds);
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL / options.rate);
    const auto start = Clock::now() + std::chrono::milliseconds(200);
    std::int64_t sent = 0;
    std::thread sender([&] { sent = send_commands(clients, total, interval, start); });

    // A lost command must not leave the reader waiting for ever.
    bench::ReadDeadline read_deadline(link->next_layer().native_handle(),
                                      start + interval * total + std::chrono::seconds(3));
    std::vector<double> latencies_ms;
    std::set<std::int64_t> seen;
    std::int64_t other = 0;
    while (static_cast<std::int64_t>(seen.size()) < total) {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        link->read(buffer, ec);
        const std::int64_t arrived = now_ns();
        if (ec) break;
        const Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        const Json* data = message.is_object() && message.contains("data") ? &message["data"] : nullptr;
        if (message.value("type", "") != "buttplug-cmd" || !data || !data->is_object() ||
            !data->contains("BenchSentNs") || !seen.insert((*data)["BenchSeq"].get<std::int64_t>()).second) {
            ++other;
            continue;
        }
        latencies_ms.push_back(static_cast<double>(arrived - (*data)["BenchSentNs"].get<std::int64_t>()) / 1e6);
    }
    read_deadline.disarm();
    sender.join();
    boost::system::error_code ignored;
    link->write(asio::buffer(Json{{"type", "disable"}}.dump()), ignored);

    std::printf("clients %d, %d ScalarCmd/s for %g s from one sender thread\n", options.clients, options.rate,
                options.seconds);
    std::printf("sent %lld, relayed to /game-link %zu, lost %lld, other messages %lld\n", static_cast<long long>(sent),
                latencies_ms.size(), static_cast<long long>(sent) - static_cast<long long>(latencies_ms.size()),
                static_cast<long long>(other));
    std::printf("latency send -> /game-link: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                bench::percentile(latencies_ms, 0.50), bench::percentile(latencies_ms, 0.99),
                bench::percentile(latencies_ms, 1.0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return bench::client_main<Options>(argc, argv, "relay_latency_client",
                                       "--token T [--bridge-port P] [--clients N] [--rate R] [--seconds S]",
                                       parse_options, run);
}
