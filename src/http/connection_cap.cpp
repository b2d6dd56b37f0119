/*
 * Counts a listener's live connections in a shared atomic and rations reports of refused ones.
 * take_connection_slot checks the count against the cap, raises it and hands out a move-only
 * ConnectionSlot, which lowers it once when released. count_refusal and refusal_report_text
 * together turn a run of refusals into one line per interval.
 */
#include "http/connection_cap.hpp"

#include <utility>

namespace qv::http {

ConnectionSlot::ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> live) : live_(std::move(live)) {}

// The slot being assigned over gives its place back first. The moved-from shared_ptr is left
// empty, so the other slot's destructor does nothing.
ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        release();
        live_ = std::move(other.live_);
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() { release(); }

// Resetting after the decrement makes a second release a no-op, so each slot returns at most one
// place; a default slot returns none.
void ConnectionSlot::release() {
    if (live_) live_->fetch_sub(1);
    live_.reset();
}

std::optional<ConnectionSlot> take_connection_slot(const std::shared_ptr<std::atomic<std::size_t>>& live,
                                                   std::optional<std::size_t> max_connections) {
    // With a cap of 2 and 2 live, the call is refused; with no cap, every call succeeds.
    if (max_connections && live->load() >= *max_connections) return std::nullopt;
    live->fetch_add(1);
    return ConnectionSlot(live);
}

// The first refusal always reports 1, since no report has been made yet. Example with a 10 s
// interval: refusals at 0, 3, 5 and 12 s return 1, nothing, nothing, then 3.
std::optional<std::size_t> count_refusal(RefusalTally& tally, std::chrono::steady_clock::time_point now,
                                         std::chrono::steady_clock::duration interval) {
    ++tally.unreported;
    if (tally.last_report && now - *tally.last_report < interval) return std::nullopt;
    tally.last_report = now;
    return std::exchange(tally.unreported, 0);
}

std::string refusal_report_text(std::size_t max_connections, std::size_t refused, bool first,
                                std::chrono::steady_clock::duration interval) {
    std::string text = "connection limit of " + std::to_string(max_connections) + " reached, ";
    if (first) {
        // duration_cast truncates, so a 1500 ms interval shows as 1 s.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
        return text + "refusing new connections (counted, reported at most every " + std::to_string(seconds) +
               " s)";
    }
    return text + "refused " + std::to_string(refused) + (refused == 1 ? " connection" : " connections") +
           " since the last report";
}

}  // namespace qv::http
