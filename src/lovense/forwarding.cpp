/*
 * Delivers each level to the live session when one accepts it, and otherwise keeps it in a bounded
 * queue that /lovense-poll drains. forward_intensity first passes the level through
 * governor_note_command and then tries offer_to_active_ws. Only a failed offer reaches
 * LOVENSE_QUEUE. lovense_poll returns every queued command as a vibrate object and empties the
 * queue under the same lock.
 */
#include "lovense/forwarding.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/governor.hpp"
#include "core/logger.hpp"
#include "json/writer.hpp"
#include "lovense/active_ws.hpp"

namespace qv {

nlohmann::json vibrate_command_json(const VibrateCommand& command) {
    return nlohmann::json{{"action", "vibrate"}, {"intensity", command.intensity}, {"lovense", true}};
}

LovenseQueue& LOVENSE_QUEUE() {
    static LovenseQueue queue;
    return queue;
}

void forward_intensity(std::int64_t level) {
    // The governor's returned value replaces the requested level, and that value is what gets sent
    // and logged.
    level = governor_note_command(level);
    const VibrateCommand command{level};
    if (offer_to_active_ws(json::compact(vibrate_command_json(command)))) {
        log_line("[lovense] forwarded to active WS, intensity=" + std::to_string(level));
        return;
    }
    LovenseQueue& queue = LOVENSE_QUEUE();
    std::lock_guard lock(queue.mutex);
    // When the queue is full, the oldest command is dropped so that the newest levels survive.
    if (queue.commands.size() >= LOVENSE_QUEUE_LIMIT) queue.commands.pop_front();
    queue.commands.push_back(command);
    // Logged under the lock, so the line's depth is the depth this command saw.
    log_line("[lovense] no WS, queued for /lovense-poll, intensity=" + std::to_string(level) +
             ", queue depth=" + std::to_string(queue.commands.size()));
}

http::Response lovense_poll(http::Request&) {
    LovenseQueue& queue = LOVENSE_QUEUE();
    std::lock_guard lock(queue.mutex);
    nlohmann::json taken = nlohmann::json::array();
    for (const auto& command : queue.commands) taken.push_back(vibrate_command_json(command));
    queue.commands.clear();
    if (!taken.empty()) {
        log_line("[lovense] /lovense-poll drained " + std::to_string(taken.size()) + " command(s)");
    }
    return http::json_response(200, json::compact(nlohmann::json{{"commands", std::move(taken)}}));
}

void reset_lovense_queue_for_tests() {
    LovenseQueue& queue = LOVENSE_QUEUE();
    std::lock_guard lock(queue.mutex);
    queue.commands.clear();
}

}  // namespace qv
