// Serial write figures, measured from the outside with native clients, so that the figures show
// the helper rather than the measuring side.
//
// A fake board on a pseudo-terminal (it answers the identify and records every byte) is connected
// through POST /tcode/connect, with the token that GET /pair gives an allowed origin. A /healthz
// client first polls alone for the run's length (the idle run); then one keep-alive connection
// streams GET /tcode/write at a steady rate while the /healthz client polls again. Prints the
// round trips of both, the lines lost on the way to the board (each line is unique, so the board's
// bytes show any loss or reordering), and the helper's CPU time and resident memory. Only the
// pseudo-terminal is ever opened: the port list is never asked for. Loopback only.
//
// Then the same stream runs twice more under another board's trouble, and its write round trip is
// printed beside the quiet stream's: while 12 connects to silent boards wait for the probe, and
// while a second board that stopped reading has 400 long writes queued. Those 400 come from this
// program run again in a process of its own (--queue-writes), and the stream starts once all of
// them are written, so that the figure is the helper's and not that of this side's own burst.
//
// Then beside 0, 8 and 16 boards that stopped reading, their buffers full to the last byte, each
// with writes under way (rounds of fresh boards: three time-outs in a row drop a board). Last, as
// it ends the helper: SIGTERM with 40 such boards connected, and the time until its process ended.
//
//   serial_write_client --helper-pid PID [--bridge-port 8765] [--rate 200] [--seconds 10]
//   serial_write_client --queue-writes 400 --device-id ID [--bridge-port 8765]  (token in QV_BENCH_TOKEN)

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/bench_client.hpp"
#include "support/child_process.hpp"
#include "support/fake_board.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = beast::http;
using asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPairingOrigin = "http://127.0.0.1:5173";  // a development origin on the allowlist
constexpr auto kHealthInterval = std::chrono::milliseconds(10);
constexpr auto kBoardCatchUp = std::chrono::seconds(10);  // only a lost line waits this long
constexpr int kSilentConnects = 12;
constexpr int kStalledWrites = 400;
constexpr std::size_t kStalledCommandBytes = 4000;  // the board's buffers stay full
constexpr double kSilentPhaseSeconds = 2;   // the silent connects hold the probe for 30 s in all
constexpr double kStalledPhaseSeconds = 1;  // the stalled board is dropped after three 200 ms write time-outs
constexpr auto kQueuedWritesAnswered = std::chrono::seconds(30);  // only a hung write waits this long
constexpr auto kHelperSettled = std::chrono::milliseconds(20);  // on a CPU for less than 5% of it
constexpr const char* kTokenVariable = "QV_BENCH_TOKEN";  // the token for --queue-writes, kept out of argv
constexpr int kStalledCounts[] = {0, 8, 16};
constexpr int kStalledRounds = 4;          // each round's boards are dropped after their writes time out
constexpr std::size_t kStalledRoundLines = 50;
constexpr int kQueuedPerStalledBoard = 2;  // with the filling's failure, the board is dropped after these
constexpr int kExitBoards = 40;
constexpr auto kExitLimit = std::chrono::seconds(60);  // only a hung exit waits this long

struct Options {
    int helper_pid = 0;
    std::uint16_t bridge_port = 8765;
    int rate = 200;
    double seconds = 10;
    // --queue-writes COUNT --device-id ID: only send that many long writes for the board and report.
    int queue_writes = 0;
    std::string device_id;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--helper-pid") options.helper_pid = std::atoi(value);
        else if (key == "--bridge-port") options.bridge_port = static_cast<std::uint16_t>(std::atoi(value));
        else if (key == "--rate") options.rate = std::max(1, std::atoi(value));
        else if (key == "--seconds") options.seconds = std::max(1.0, std::atof(value));
        else if (key == "--queue-writes") options.queue_writes = std::max(1, std::atoi(value));
        else if (key == "--device-id") options.device_id = value;
        else return std::nullopt;
    }
    if (options.queue_writes > 0) return options.device_id.empty() ? std::nullopt : std::optional(options);
    if (options.helper_pid <= 0) return std::nullopt;
    return options;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string percent_encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

struct Reply {
    unsigned status = 0;
    std::string body;
};

wire::request<wire::string_body> bridge_request(wire::verb verb, const std::string& target, const std::string& token,
                                                const std::string& json_body, const std::string& origin) {
    wire::request<wire::string_body> request{verb, target, 11};
    request.set(wire::field::host, "127.0.0.1");
    if (!token.empty()) request.set(wire::field::authorization, "Bearer " + token);
    if (!origin.empty()) request.set(wire::field::origin, origin);
    if (!json_body.empty()) {
        request.set(wire::field::content_type, "application/json");
        request.body() = json_body;
    }
    request.keep_alive(true);
    request.prepare_payload();
    return request;
}

// One keep-alive HTTP/1.1 connection to the bridge.
class BridgeConnection {
public:
    BridgeConnection(asio::io_context& io, std::uint16_t port) : socket_(io) {
        socket_.connect(bench::loopback(port));
        socket_.set_option(tcp::no_delay(true));
    }

    Reply send(wire::verb verb, const std::string& target, const std::string& token = {},
               const std::string& json_body = {}, const std::string& origin = {}) {
        wire::write(socket_, bridge_request(verb, target, token, json_body, origin));
        wire::response<wire::string_body> response;
        wire::read(socket_, buffer_, response);
        return {response.result_int(), response.body()};
    }

private:
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

struct HealthRun {
    std::vector<double> round_trips;
    std::size_t failed = 0;  // answered other than 200
    std::exception_ptr error;
};

// GET /healthz every 10 ms on a connection of its own until `done`.
HealthRun poll_health(asio::io_context& io, std::uint16_t port, const std::atomic<bool>& done) {
    HealthRun run;
    try {
        BridgeConnection health(io, port);
        for (auto next = Clock::now(); !done; next += kHealthInterval) {
            std::this_thread::sleep_until(next);
            const auto sent = Clock::now();
            const Reply reply = health.send(wire::verb::get, "/healthz");
            run.round_trips.push_back(ms_between(sent, Clock::now()));
            if (reply.status != 200) ++run.failed;
        }
    } catch (...) {
        run.error = std::current_exception();
    }
    return run;
}

// Polls /healthz while `meanwhile` runs on this thread.
template <class Meanwhile>
HealthRun health_during(asio::io_context& io, std::uint16_t port, Meanwhile meanwhile) {
    std::atomic<bool> done = false;
    HealthRun run;
    std::thread poller([&] { run = poll_health(io, port, done); });
    meanwhile();
    done = true;
    poller.join();
    if (run.error) std::rethrow_exception(run.error);
    return run;
}

struct HelperUsage {
    std::int64_t cpu_ns = 0;  // on a CPU, summed over the helper's threads
    std::int64_t switches = 0;  // voluntary and involuntary context switches, summed likewise
    long rss_kib = 0;
    long peak_rss_kib = 0;
};

HelperUsage helper_usage(int pid) {
    HelperUsage usage;
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(process / "task", ec)) {
        std::ifstream schedstat(task.path() / "schedstat");
        std::int64_t on_cpu = 0;
        if (schedstat >> on_cpu) usage.cpu_ns += on_cpu;
        std::ifstream task_status(task.path() / "status");
        for (std::string key; task_status >> key;) {
            std::int64_t count = 0;
            if ((key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") && task_status >> count) {
                usage.switches += count;
            }
        }
    }
    std::ifstream status(process / "status");
    for (std::string key; status >> key;) {
        if (key == "VmRSS:") status >> usage.rss_kib;
        else if (key == "VmHWM:") status >> usage.peak_rss_kib;
    }
    return usage;
}

// Waits until the helper's threads have been on a CPU for less than 5% of kHelperSettled, as
// once it has read every request sent to it and only waits; false when that did not come in time.
bool helper_settled(int pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (auto before = helper_usage(pid).cpu_ns; Clock::now() < deadline;) {
        std::this_thread::sleep_for(kHelperSettled);
        const auto now = helper_usage(pid).cpu_ns;
        if (now - before < std::chrono::nanoseconds(kHelperSettled).count() / 20) return true;
        before = now;
    }
    return false;
}

struct Delivery {
    std::size_t matched = 0;     // arrived in order
    std::size_t reordered = 0;   // arrived after a later line
    std::size_t unexpected = 0;  // never sent
};

// Walks the board's lines against the sent ones, all distinct: a sent line that never comes, or
// comes after a later one, is lost to the stream's order.
Delivery compare_lines(const std::vector<std::string>& sent, const std::string& received) {
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < sent.size(); ++i) position.emplace(sent[i], i);
    Delivery delivery;
    std::size_t next = 0;
    std::size_t start = 0;
    while (start < received.size()) {
        std::size_t end = received.find('\n', start);
        if (end == std::string::npos) end = received.size();
        const std::string line = received.substr(start, end - start);
        start = end + 1;
        auto found = position.find(line);
        if (found == position.end()) {
            ++delivery.unexpected;
        } else if (found->second < next) {
            ++delivery.reordered;
        } else {
            ++delivery.matched;
            next = found->second + 1;
        }
    }
    return delivery;
}

struct StreamRun {
    std::vector<double> round_trips;
    std::size_t refused = 0;
    std::size_t lost = 0;
};

// Writes each line once, at `rate` a second on one keep-alive connection, and checks that the
// board received all of them in order.
StreamRun stream_lines(asio::io_context& io, const Options& options, const std::string& token,
                       const std::string& device_id, const qv::test::FakeBoard& board,
                       const std::vector<std::string>& lines) {
    BridgeConnection writer(io, options.bridge_port);
    const std::string target = "/tcode/write?deviceId=" + percent_encoded(device_id) + "&cmd=";
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.rate));
    const std::size_t before = board.received().size();
    StreamRun run;
    const auto began = Clock::now();
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::this_thread::sleep_until(began + n * period);
        const auto sent = Clock::now();
        if (writer.send(wire::verb::get, target + lines[n], token).status != 200) ++run.refused;
        run.round_trips.push_back(ms_between(sent, Clock::now()));
    }
    std::string received;
    for (const auto wait_until = Clock::now() + kBoardCatchUp; Clock::now() < wait_until;) {
        received = board.received().substr(before);
        if (received.ends_with(lines.back() + "\n")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.lost = lines.size() - compare_lines(lines, received).matched;
    return run;
}

std::vector<std::string> numbered_lines(const char* axis, std::size_t count) {
    std::vector<std::string> lines;
    for (std::size_t n = 0; n < count; ++n) {
        char line[16];
        std::snprintf(line, sizeof line, "%s%04zu", axis, n % 10000);
        lines.emplace_back(line);
    }
    return lines;
}

void print_loaded(const char* label, const StreamRun& run, double quiet_p99) {
    const double p99 = bench::percentile(run.round_trips, 0.99);
    std::printf("write round trip %s (%zu writes, %zu refused): p50 %.3f ms, p99 %.3f ms, max %.3f ms; "
                "quiet p99 %.3f ms (target within 2 ms: %+.3f ms, %s); lines lost: %zu (target 0: %s)\n",
                label, run.round_trips.size(), run.refused, bench::percentile(run.round_trips, 0.5), p99,
                bench::percentile(run.round_trips, 1), quiet_p99, p99 - quiet_p99, p99 - quiet_p99 <= 2 ? "met" : "missed",
                run.lost, run.lost == 0 ? "met" : "missed");
}

// Each request on a connection of its own, all at once; answered counts the replies.
std::vector<std::thread> send_all(const Options& options, const std::string& token, const std::string& path,
                                  const std::vector<std::string>& bodies, std::atomic<int>& answered) {
    std::vector<std::thread> senders;
    for (const auto& body : bodies) {
        senders.emplace_back([&options, &token, path, &answered, body] {
            try {
                asio::io_context own;
                BridgeConnection connection(own, options.bridge_port);
                (void)connection.send(wire::verb::post, path, token, body);
            } catch (...) {
            }
            ++answered;
        });
    }
    return senders;
}

std::string write_body(const std::string& device_id, const std::string& command) {
    return Json{{"deviceId", device_id}, {"command", command}}.dump();
}

std::string stalled_write_body(const std::string& device_id) {
    return write_body(device_id, "L0" + std::string(kStalledCommandBytes - 2, '5'));
}

std::int64_t steady_ns(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// --queue-writes: one thread sends every write at once, each on a connection of its own; prints
// "sent" once all are written, then a line "<status> <steady clock ns>" per reply (status 0: no
// reply) and "done", and keeps the connections open until SIGTERM (or kQueuedWritesAnswered), so
// that their closing is no burst in the measured stream.
int queue_writes(const Options& options) {
    const char* token = std::getenv(kTokenVariable);
    if (token == nullptr) throw std::runtime_error(std::string(kTokenVariable) + " is not set");
    struct Queued {
        explicit Queued(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        wire::request<wire::string_body> request;
        beast::flat_buffer buffer;
        wire::response<wire::string_body> response;
    };
    asio::io_context io;
    const auto count = static_cast<std::size_t>(options.queue_writes);
    std::vector<std::unique_ptr<Queued>> queued;
    std::size_t written = 0;
    std::vector<std::pair<unsigned, Clock::time_point>> answers;
    const auto one_written = [&] {
        if (++written == count) {
            std::puts("sent");
            std::fflush(stdout);
        }
    };
    const auto answered = [&](unsigned status) { answers.emplace_back(status, Clock::now()); };
    for (std::size_t n = 0; n < count; ++n) {
        Queued* write = queued.emplace_back(std::make_unique<Queued>(io)).get();
        write->request =
            bridge_request(wire::verb::post, "/tcode/write", token, stalled_write_body(options.device_id), {});
        write->socket.async_connect(bench::loopback(options.bridge_port), [&, write](beast::error_code ec) {
            if (ec) {
                one_written();
                answered(0);
                return;
            }
            write->socket.set_option(tcp::no_delay(true), ec);
            wire::async_write(write->socket, write->request, [&, write](beast::error_code ec, std::size_t) {
                one_written();
                if (ec) {
                    answered(0);
                    return;
                }
                wire::async_read(write->socket, write->buffer, write->response,
                                 [&, write](beast::error_code ec, std::size_t) {
                                     answered(ec ? 0 : write->response.result_int());
                                 });
            });
        });
    }
    io.run();
    for (const auto& [status, at] : answers) std::printf("%u %lld\n", status, static_cast<long long>(steady_ns(at)));
    std::puts("done");
    std::fflush(stdout);
    std::this_thread::sleep_for(kQueuedWritesAnswered);
    return 0;
}

// The stalled board's writes, sent by this program run again with --queue-writes.
class QueuedWrites {
public:
    QueuedWrites(const Options& options, const std::string& token, const std::string& device_id)
        : child_(std::filesystem::read_symlink("/proc/self/exe").string(),
                 {std::string(kTokenVariable) + "=" + token},
                 {"--bridge-port", std::to_string(options.bridge_port), "--queue-writes",
                  std::to_string(kStalledWrites), "--device-id", device_id}) {
        if (!child_.started()) throw std::runtime_error("the process for the queued writes did not start");
    }

    bool all_sent(std::chrono::milliseconds timeout) { return child_.wait_for_stdout("sent\n", timeout); }
    // Closes the writes' connections.
    void close() { child_.stop(SIGTERM, kBoardCatchUp); }

    // The replies' times, once every one is in.
    std::vector<Clock::time_point> answered() {
        if (!child_.wait_for_stdout("done\n", kQueuedWritesAnswered)) {
            throw std::runtime_error("the queued writes were not all answered: " + child_.stderr_text());
        }
        std::vector<Clock::time_point> times;
        const std::string& out = child_.stdout_text();
        for (std::size_t start = out.find('\n') + 1; start < out.size();) {
            const std::size_t end = out.find('\n', start);
            const std::string_view line(out.data() + start, end - start);
            start = end + 1;
            const std::size_t space = line.find(' ');
            if (space == std::string_view::npos) continue;  // "done"
            long long ns = 0;
            std::from_chars(line.data() + space + 1, line.data() + line.size(), ns);
            times.emplace_back(std::chrono::nanoseconds(ns));
        }
        return times;
    }

private:
    qv::test::ChildProcess child_;
};

// The board stops reading, and writes that time out fill its terminal's buffers to the last byte:
// long ones until one fails, then the shortest until one fails, so that even a park's few bytes
// wait out their time-out. The board keeps one or two failures of the three that drop it.
void fill_to_the_byte(const Options& options, const std::string& token, qv::test::FakeBoard& board) {
    board.stall();
    asio::io_context io;
    BridgeConnection connection(io, options.bridge_port);
    const auto fails = [&](const std::string& body) {
        return connection.send(wire::verb::post, "/tcode/write", token, body).status != 200;
    };
    for (int n = 0; n < 1000 && !fails(stalled_write_body(board.name())); ++n) {
    }
    for (int n = 0; n < 100000 && !fails(write_body(board.name(), "5")); ++n) {
    }
}

// Connects `count` fake boards and fills each, side by side.
std::vector<std::unique_ptr<qv::test::FakeBoard>> full_boards(BridgeConnection& control, const Options& options,
                                                              const std::string& token, int count) {
    std::vector<std::unique_ptr<qv::test::FakeBoard>> boards;
    for (int i = 0; i < count; ++i) {
        auto& board = *boards.emplace_back(std::make_unique<qv::test::FakeBoard>());
        const Reply reply = control.send(wire::verb::post, "/tcode/connect", token, Json{{"port", board.name()}}.dump());
        if (reply.status != 200) throw std::runtime_error("a board to stall did not connect: " + reply.body);
    }
    std::vector<std::thread> filling;
    for (auto& board : boards) filling.emplace_back([&, board = board.get()] { fill_to_the_byte(options, token, *board); });
    for (auto& thread : filling) thread.join();
    return boards;
}

// The healthy board's stream while `count` full boards each have writes under way: rounds of
// fresh boards, each stream starting once their writes are sent.
StreamRun stream_beside_stalled_boards(asio::io_context& io, BridgeConnection& control, const Options& options,
                                       const std::string& token, const std::string& device_id,
                                       const qv::test::FakeBoard& board, int count) {
    StreamRun all;
    for (int round = 0; round < kStalledRounds; ++round) {
        auto stalled = full_boards(control, options, token, count);
        std::vector<std::string> bodies;
        for (const auto& full : stalled) {
            for (int n = 0; n < kQueuedPerStalledBoard; ++n) {
                bodies.push_back(stalled_write_body(full->name()));
            }
        }
        std::atomic<int> answered = 0;
        auto senders = send_all(options, token, "/tcode/write", bodies, answered);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the writes reach their boards
        char axis[8];
        std::snprintf(axis, sizeof axis, "L%d", 3 + round);
        const StreamRun run = stream_lines(io, options, token, device_id, board, numbered_lines(axis, kStalledRoundLines));
        all.round_trips.insert(all.round_trips.end(), run.round_trips.begin(), run.round_trips.end());
        all.refused += run.refused;
        all.lost += run.lost;
        for (auto& sender : senders) sender.join();
    }
    return all;
}

// Ends the helper as the desktop's log-out does, with `count` full boards connected; the time until
// its process has ended (a zombie until the bench script reaps it).
double exit_seconds_with_full_boards(BridgeConnection& control, const Options& options, const std::string& token,
                                     int count) {
    auto boards = full_boards(control, options, token, count);
    const std::string stat = "/proc/" + std::to_string(options.helper_pid) + "/stat";
    const auto ended = [&] {
        std::ifstream file(stat);
        std::string line;
        if (!std::getline(file, line)) return true;
        const auto command_end = line.rfind(')');
        return command_end != std::string::npos && line.compare(command_end + 2, 1, "Z") == 0;
    };
    const auto signalled = Clock::now();
    if (::kill(options.helper_pid, SIGTERM) != 0) throw std::runtime_error("the helper could not be signalled");
    while (!ended() && Clock::now() - signalled < kExitLimit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ms_between(signalled, Clock::now()) / 1000;
}

std::string pairing_token(BridgeConnection& bridge) {
    const Reply reply = bridge.send(wire::verb::get, "/pair", {}, {}, kPairingOrigin);
    if (reply.status != 200) throw std::runtime_error("GET /pair answered " + std::to_string(reply.status));
    return Json::parse(reply.body).at("token").get<std::string>();
}

int run(const Options& options) {
    if (options.queue_writes > 0) return queue_writes(options);
    qv::test::FakeBoard board;
    if (!board.ready()) throw std::runtime_error("no pseudo-terminal for the fake board");
    asio::io_context io;
    BridgeConnection control(io, options.bridge_port);
    const std::string token = pairing_token(control);

    const Reply connected =
        control.send(wire::verb::post, "/tcode/connect", token, Json{{"port", board.name()}}.dump());
    if (connected.status != 200) {
        std::fprintf(stderr, "POST /tcode/connect answered %u: %s\n", connected.status, connected.body.c_str());
        return 1;
    }
    const std::string device_id = Json::parse(connected.body).at("deviceId").get<std::string>();
    std::printf("connected %s: %s\n", device_id.c_str(), connected.body.c_str());

    const auto run_length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));

    // The idle run: /healthz alone, the board connected and quiet.
    const HelperUsage before_idle = helper_usage(options.helper_pid);
    const HealthRun idle_health =
        health_during(io, options.bridge_port, [&] { std::this_thread::sleep_for(run_length); });
    const HelperUsage after_idle = helper_usage(options.helper_pid);

    // The stream: one keep-alive connection, each write sent on a fixed schedule once the reply
    // to the previous one is in.
    const std::size_t board_bytes_before = board.received().size();
    const auto count = static_cast<std::size_t>(options.seconds * options.rate);
    std::vector<std::string> lines;
    for (std::size_t n = 0; n < count; ++n) {
        char line[16];
        std::snprintf(line, sizeof line, "L0%04zu", n % 10000);
        lines.emplace_back(line);
    }
    const std::string write_target = "/tcode/write?deviceId=" + percent_encoded(device_id) + "&cmd=";
    BridgeConnection writer(io, options.bridge_port);
    std::vector<double> write_round_trips;
    std::size_t refused_writes = 0;
    std::string first_refusal;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.rate));
    double streamed_s = 0;

    const HelperUsage before_stream = helper_usage(options.helper_pid);
    const HealthRun stream_health = health_during(io, options.bridge_port, [&] {
        const auto began = Clock::now();
        for (std::size_t n = 0; n < count; ++n) {
            std::this_thread::sleep_until(began + n * period);
            const auto sent = Clock::now();
            const Reply reply = writer.send(wire::verb::get, write_target + lines[n], token);
            write_round_trips.push_back(ms_between(sent, Clock::now()));
            if (reply.status != 200 && refused_writes++ == 0) {
                first_refusal = std::to_string(reply.status) + " " + reply.body;
            }
        }
        streamed_s = ms_between(began, Clock::now()) / 1000;
    });
    const HelperUsage after_stream = helper_usage(options.helper_pid);

    // Every reply is in, so each line has been written and drained; the board may still be reading.
    std::string received;
    for (const auto wait_until = Clock::now() + kBoardCatchUp; Clock::now() < wait_until;) {
        received = board.received().substr(board_bytes_before);
        if (received.ends_with(lines.back() + "\n")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const Delivery delivery = compare_lines(lines, received);

    const auto phase_lines = [&](double seconds) { return static_cast<std::size_t>(seconds * options.rate); };
    // (a) Connects to silent boards wait for the probe, one after another.
    std::vector<std::unique_ptr<qv::test::FakeBoard>> silent;
    std::vector<std::string> connect_bodies;
    for (int i = 0; i < kSilentConnects; ++i) {
        silent.push_back(std::make_unique<qv::test::FakeBoard>(qv::test::BoardScript{.reply = std::nullopt}));
        connect_bodies.push_back(Json{{"port", silent.back()->name()}}.dump());
    }
    std::atomic<int> connects_answered = 0;
    auto connects = send_all(options, token, "/tcode/connect", connect_bodies, connects_answered);
    for (const auto until = Clock::now() + kBoardCatchUp; Clock::now() < until;) {
        if (std::any_of(silent.begin(), silent.end(), [](const auto& b) { return !b->received().empty(); })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const StreamRun during_connects =
        stream_lines(io, options, token, device_id, board, numbered_lines("L1", phase_lines(kSilentPhaseSeconds)));
    const int connects_waiting = kSilentConnects - connects_answered.load();
    for (auto& board_gone : silent) board_gone->unplug();  // ends the probes
    for (auto& sender : connects) sender.join();

    // (b) A second board stops reading with long writes queued for it.
    qv::test::FakeBoard stalled;
    const Reply stalled_connected =
        control.send(wire::verb::post, "/tcode/connect", token, Json{{"port", stalled.name()}}.dump());
    if (stalled_connected.status != 200) throw std::runtime_error("the second board did not connect");
    stalled.stall();
    QueuedWrites stalled_writes(options, token, stalled.name());
    if (!stalled_writes.all_sent(kBoardCatchUp)) throw std::runtime_error("the stalled board's writes were not sent");
    for (const auto until = Clock::now() + kBoardCatchUp; Clock::now() < until && stalled.unread() == 0;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The stream starts once the helper has taken in the 400 requests: their arrival is a burst of
    // connections, not the stalled board's queue.
    const bool settled = helper_settled(options.helper_pid, kBoardCatchUp);
    const auto stall_stream_began = Clock::now();
    const StreamRun during_stall =
        stream_lines(io, options, token, device_id, board, numbered_lines("L2", phase_lines(kStalledPhaseSeconds)));
    const auto stall_stream_ended = Clock::now();
    const auto stalled_answers = stalled_writes.answered();
    stalled_writes.close();
    const auto answered_before = [&](Clock::time_point at) {
        return std::count_if(stalled_answers.begin(), stalled_answers.end(), [at](auto t) { return t < at; });
    };
    const auto stalled_waiting_at_start = kStalledWrites - answered_before(stall_stream_began);
    const auto stalled_waiting = kStalledWrites - answered_before(stall_stream_ended);

    // (c) Boards that stopped reading, each with writes under way, beside the healthy board.
    std::vector<std::pair<int, StreamRun>> beside_stalled;
    for (const int stalled_count : kStalledCounts) {
        beside_stalled.emplace_back(stalled_count, stream_beside_stalled_boards(io, control, options, token, device_id,
                                                                                board, stalled_count));
    }

    const Reply disconnected =
        control.send(wire::verb::post, "/tcode/disconnect", token, Json{{"deviceId", device_id}}.dump());

    const double idle_p99 = bench::percentile(idle_health.round_trips, 0.99);
    const double stream_p99 = bench::percentile(stream_health.round_trips, 0.99);
    const double write_p99 = bench::percentile(write_round_trips, 0.99);
    const std::size_t lost = count - delivery.matched;
    std::printf("%zu writes in %.2f s (%.1f/s on one keep-alive connection), %zu refused%s%s\n", count, streamed_s,
                static_cast<double>(count) / streamed_s, refused_writes, refused_writes ? ", first: " : "",
                first_refusal.c_str());
    std::printf("write round trip: p50 %.3f ms, p99 %.3f ms, max %.3f ms (target p99 < 2 ms: %s)\n",
                bench::percentile(write_round_trips, 0.5), write_p99, bench::percentile(write_round_trips, 1),
                write_p99 < 2 ? "met" : "missed");
    std::printf("GET /healthz idle (%zu requests, %zu failed): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                idle_health.round_trips.size(), idle_health.failed, bench::percentile(idle_health.round_trips, 0.5),
                idle_p99, bench::percentile(idle_health.round_trips, 1));
    std::printf("GET /healthz during the stream (%zu requests, %zu failed): p50 %.3f ms, p99 %.3f ms, max %.3f ms "
                "(target p99 within 1 ms of idle: %+.3f ms, %s)\n",
                stream_health.round_trips.size(), stream_health.failed,
                bench::percentile(stream_health.round_trips, 0.5), stream_p99,
                bench::percentile(stream_health.round_trips, 1), stream_p99 - idle_p99,
                stream_p99 - idle_p99 <= 1 ? "met" : "missed");
    std::printf("lines lost: %zu of %zu (%zu arrived out of order, %zu unexpected lines; target 0: %s)\n", lost,
                count, delivery.reordered, delivery.unexpected,
                lost == 0 && delivery.unexpected == 0 ? "met" : "missed");
    print_loaded("while 12 connects to silent ports wait", during_connects, write_p99);
    std::printf("  (%d of %d connects still waiting when the stream ended)\n", connects_waiting, kSilentConnects);
    print_loaded("while another board is stalled with 400 writes queued", during_stall, write_p99);
    std::printf("  (%ld of %d stalled writes waiting when the stream began, %ld when it ended%s)\n",
                static_cast<long>(stalled_waiting_at_start), kStalledWrites, static_cast<long>(stalled_waiting),
                settled ? "" : "; the helper was still busy when it began");
    for (const auto& [stalled_count, run] : beside_stalled) {
        std::printf("write round trip beside %d stalled boards, each with a write under way (%zu writes, %zu "
                    "refused): p50 %.3f ms, p99 %.3f ms, max %.3f ms; lines lost: %zu\n",
                    stalled_count, run.round_trips.size(), run.refused, bench::percentile(run.round_trips, 0.5),
                    bench::percentile(run.round_trips, 0.99), bench::percentile(run.round_trips, 1), run.lost);
    }
    std::printf("helper CPU: %.3f s over the %.2f s stream (%.1f%% of one core); %.3f s over the idle run\n",
                static_cast<double>(after_stream.cpu_ns - before_stream.cpu_ns) / 1e9, streamed_s,
                static_cast<double>(after_stream.cpu_ns - before_stream.cpu_ns) / 1e7 / streamed_s,
                static_cast<double>(after_idle.cpu_ns - before_idle.cpu_ns) / 1e9);
    // Both runs are of the same length with the same /healthz traffic: the difference is the writes'.
    const auto idle_switches = after_idle.switches - before_idle.switches;
    const auto stream_switches = after_stream.switches - before_stream.switches;
    std::printf("helper context switches: %lld in the idle run, %lld during the stream (%.1f more per write)\n",
                static_cast<long long>(idle_switches), static_cast<long long>(stream_switches),
                static_cast<double>(stream_switches - idle_switches) / static_cast<double>(count));
    std::printf("helper memory: resident %ld KiB before the stream, %ld KiB after it, peak %ld KiB\n",
                before_stream.rss_kib, after_stream.rss_kib, after_stream.peak_rss_kib);
    if (disconnected.status != 200) std::fprintf(stderr, "POST /tcode/disconnect answered %u\n", disconnected.status);
    std::fflush(stdout);

    // (d) Last, as it ends the helper: the exit with every board stalled.
    const double exit_s = exit_seconds_with_full_boards(control, options, token, kExitBoards);
    std::printf("exit with %d full boards connected: %.3f s from SIGTERM to the end of the process\n", kExitBoards,
                exit_s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return bench::client_main<Options>(argc, argv, "serial_write_client",
                                       "--helper-pid PID [--bridge-port P] [--rate N] [--seconds S]\n"
                                       "   or: serial_write_client --queue-writes N --device-id ID [--bridge-port P]",
                                       parse_options, run);
}
