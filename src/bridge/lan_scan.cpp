/*
 * Scans the local /24 network for a host accepting the probe port. scan_handler lists the other
 * hosts numbered 1 to 254 and spawns one probe per host onto a shared strand. It then waits, in a
 * coroutine on the same strand, for the first hit in address order. Each probe races a TCP connect
 * against a timer, writes its outcome into its slot of the shared ScanState, and cancels the wake
 * timer to rouse the waiter. A process-wide seam can replace the local address source, the port
 * and the time limit.
 */
#include "bridge/lan_scan.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/guarded_setting.hpp"
#include "http/runtime.hpp"
#include "json/writer.hpp"

namespace qv {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

// A function-local static, so the slot is built on first use and shared by every scan.
GuardedSetting<LanScanSeam>& seam_slot() {
    static GuardedSetting<LanScanSeam> slot;
    return slot;
}

LanScanSeam current_seam() { return seam_slot().get(); }

// One scan's probe results. The probes and the waiting handler all run on the scan's own strand,
// so the state needs no lock; the timer wakes the handler when a probe ends.
struct ScanState {
    struct Slot {
        bool done = false;
        std::optional<std::string> hit;
    };
    ScanState(asio::any_io_executor strand, std::size_t probes) : slots(probes), wake(std::move(strand)) {}
    std::vector<Slot> slots;
    asio::steady_timer wake;
};

Task<bool> connect_attempt(tcp::socket& socket, tcp::endpoint endpoint) {
    // as_tuple turns a failed connect into an error code instead of an exception, so an
    // unreachable host simply yields false.
    auto [error] = co_await socket.async_connect(endpoint, kTupleAwaitable);
    co_return !error;
}

Task<void> time_limit(asio::steady_timer& timer) {
    auto [error] = co_await timer.async_wait(kTupleAwaitable);
    (void)error;
}

Task<void> run_probe(std::shared_ptr<ScanState> state, std::size_t index, Ipv4Address address, std::uint16_t port,
                     std::chrono::milliseconds time_limit) {
    std::optional<std::string> hit;
    try {
        hit = co_await probe_quest_port(address, port, time_limit);
    } catch (...) {
        hit.reset();  // a probe that fails counts as no hit
    }
    state->slots[index] = ScanState::Slot{true, std::move(hit)};
    // Cancelling ends the waiter's pending async_wait early; if the waiter is not suspended yet,
    // it sees done on its next check of this slot before waiting.
    state->wake.cancel();
}

// Waits for the probes in address order, so the lowest host that accepted wins even when a higher
// one answered first. Probes not yet waited for run on and are ignored.
Task<std::optional<std::string>> first_hit_in_order(std::shared_ptr<ScanState> state) {
    for (std::size_t i = 0; i < state->slots.size(); ++i) {
        while (!state->slots[i].done) {
            // Re-armed to never expire before each wait, so only a probe's cancel wakes it, and
            // the loop then rechecks the slot.
            state->wake.expires_at(asio::steady_timer::time_point::max());
            co_await state->wake.async_wait(kTupleAwaitable);
        }
        if (state->slots[i].hit) co_return state->slots[i].hit;
    }
    co_return std::nullopt;
}

http::Response scan_reply(const std::optional<std::string>& ip) {
    nlohmann::json body = nlohmann::json::object();
    body["ip"] = ip ? nlohmann::json(*ip) : nlohmann::json(nullptr);
    return http::json_response(200, json::compact(body));
}

}  // namespace

Task<std::optional<std::string>> probe_quest_port(Ipv4Address address, std::uint16_t port,
                                                  std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    tcp::socket socket(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4(address.octets), port);
    auto outcome = co_await (connect_attempt(socket, endpoint) || time_limit(timer));
    // Index 0 means the connect finished first, and its bool says whether it succeeded; a timeout
    // wins as index 1 and counts as no connection.
    const bool connected = outcome.index() == 0 && std::get<0>(outcome);
    boost::system::error_code ignored;
    socket.close(ignored);
    if (!connected) co_return std::nullopt;
    co_return address.to_string();
}

Task<http::Response> scan_handler(http::Request&) {
    const LanScanSeam seam = current_seam();
    const std::optional<Ipv4Address> local = seam.local_address ? seam.local_address() : local_ipv4();
    if (!local) co_return scan_reply(std::nullopt);

    std::vector<Ipv4Address> hosts;
    for (unsigned last = 1; last <= 254; ++last) {
        if (last == local->octets[3]) continue;
        Ipv4Address host = *local;
        host.octets[3] = static_cast<std::uint8_t>(last);
        hosts.push_back(host);
    }

    auto executor = co_await asio::this_coro::executor;
    asio::any_io_executor strand = asio::make_strand(executor);
    // Shared ownership: probes still running after the answer keep the state alive through their
    // own pointers.
    auto state = std::make_shared<ScanState>(strand, hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        spawn_detached(strand, run_probe(state, i, hosts[i], seam.probe_port, seam.probe_time_limit));
    }
    std::optional<std::string> hit =
        co_await asio::co_spawn(strand, first_hit_in_order(state), asio::use_awaitable);
    co_return scan_reply(hit);
}

void set_lan_scan_seam_for_tests(LanScanSeam seam) { seam_slot().set(std::move(seam)); }

void reset_lan_scan_seam_for_tests() { set_lan_scan_seam_for_tests(LanScanSeam{}); }

}  // namespace qv
