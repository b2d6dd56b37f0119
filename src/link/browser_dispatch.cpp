#include "link/browser_dispatch.hpp"

#include "bridge/logger.hpp"
#include "link/browser_messages.hpp"

namespace qv {

Task<void> handle_browser_message(nlohmann::json message) {
    std::string type = browser_message_type(message);
    log_line("[buttplug] unknown browser msg type: " + type);
    co_return;
}

}  // namespace qv
