#pragma once
// A cap on how many connections one listener serves at once, so that a flood on one port leaves
// descriptors for the others. A connection over the cap is closed as soon as it is accepted.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv::http {

inline constexpr std::chrono::seconds kRefusalReportInterval{10};

struct ConnectionLimit {
    std::optional<std::size_t> max_connections;  // none: no cap
    // Hears of refused connections, at most once per `report_interval`, with how many there were.
    std::function<void(const std::string&)> report;
    std::chrono::steady_clock::duration report_interval = kRefusalReportInterval;
};

// A connection's place under its listener's cap, given back when the holder goes, however the
// connection ended.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> live);
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot();

private:
    void release();
    std::shared_ptr<std::atomic<std::size_t>> live_;
};

// Takes a place for one more connection, or nothing when `live` has reached the cap. Only the
// listener's accept loop takes places, so the check and the count cannot race.
std::optional<ConnectionSlot> take_connection_slot(const std::shared_ptr<std::atomic<std::size_t>>& live,
                                                   std::optional<std::size_t> max_connections);

// Refusals of one listener since its last report.
struct RefusalTally {
    std::size_t unreported = 0;
    std::optional<std::chrono::steady_clock::time_point> last_report;
};

// Counts one refusal at `now`. Returns the number to report now (this one and those held back), or
// nothing while the last report is less than `interval` old.
std::optional<std::size_t> count_refusal(RefusalTally& tally, std::chrono::steady_clock::time_point now,
                                         std::chrono::steady_clock::duration interval);

// The report line; the first report of a listener says that later ones are counted.
std::string refusal_report_text(std::size_t max_connections, std::size_t refused, bool first,
                                std::chrono::steady_clock::duration interval);

}  // namespace qv::http
