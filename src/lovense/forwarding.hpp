#pragma once
// The one way Lovense levels leave the emulator: through the governor, then live to the registered
// Quest-bridge session or, with none, into LOVENSE_QUEUE for the web app's GET /lovense-poll.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "http/message.hpp"

namespace qv {

inline constexpr std::size_t LOVENSE_QUEUE_LIMIT = 11;

// One level for the web app; "action" and "lovense" are fixed.
struct VibrateCommand {
    std::int64_t intensity = 0;  // 0..100, as the governor returned it
};

// {"action":"vibrate","intensity":N,"lovense":true}
nlohmann::json vibrate_command_json(const VibrateCommand& command);

struct LovenseQueue {
    std::mutex mutex;
    std::deque<VibrateCommand> commands;  // oldest first, at most LOVENSE_QUEUE_LIMIT
};

LovenseQueue& LOVENSE_QUEUE();

// Never waits for the network; callable from any thread.
void forward_intensity(std::int64_t level);

// GET /lovense-poll: drains the queue into {"commands":[...]}.
http::Response lovense_poll(http::Request& request);

void reset_lovense_queue_for_tests();

}  // namespace qv
