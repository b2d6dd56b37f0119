#pragma once
// Stands in for the web app's /game-link link without a socket: whatever send_to_browser hands
// over lands in a queue the test reads.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/outgoing_queue.hpp"
#include "link/game_link_state.hpp"

namespace qv::test {

class BrowserStandIn {
public:
    BrowserStandIn() { link(); }
    ~BrowserStandIn() { unlink(); }
    BrowserStandIn(const BrowserStandIn&) = delete;
    BrowserStandIn& operator=(const BrowserStandIn&) = delete;

    // The texts sent since the last call; the link stays in place for what follows.
    std::vector<std::string> take() {
        unlink();  // the receiver then ends after what is queued
        std::vector<std::string> texts;
        for (;;) {
            auto next = boost::asio::co_spawn(io_, queue_->receiver.next(), boost::asio::use_future);
            io_.restart();
            io_.run();
            auto text = next.get();
            if (!text) break;
            texts.push_back(std::move(*text));
        }
        link();
        return texts;
    }

    // No web app linked until the next take().
    void unlink() {
        std::optional<QueueSender> dropped;
        with_game_link([&](GameLinkState& state) { dropped.swap(state.browser); });
    }

private:
    void link() {
        queue_.emplace(make_outgoing_queue(io_.get_executor()));
        with_game_link([&](GameLinkState& state) { state.browser = std::move(queue_->sender); });
    }

    boost::asio::io_context io_;
    std::optional<OutgoingQueue> queue_;
};

}  // namespace qv::test
