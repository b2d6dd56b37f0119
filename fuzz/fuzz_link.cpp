// The Buttplug and web-app message handlers, fed frames in any order as their sessions would
// feed them: every frame a game client gets is a JSON array of one-key messages, each
// well-formed message gets exactly one reply carrying its Id, in order, and every message to the
// web app is a JSON object. The messages that start servers are left out: a fuzz run listens on
// no port.

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "bridge/browser_dispatch.hpp"
#include "link/browser_messages.hpp"
#include "link/buttplug_messages.hpp"
#include "link/game_link_state.hpp"
#include "http/outgoing_queue.hpp"
#include "support/fuzz_check.hpp"

namespace {

using nlohmann::json;
using qv::fuzz::expect;
namespace asio = boost::asio;

// The number of game clients registered at the start of each run, with ids 0 and 1; only their
// queues are drained and checked at the end.
constexpr std::uint64_t kClients = 2;
// An id outside 0..kClients-1, so it is never registered; messages sent as this client are handled
// but never add an expected reply.
constexpr std::uint64_t kUnknownClient = 7;

// One io_context shared by every run, created on the heap and never deleted here, so it is not
// destroyed at program exit.
asio::io_context& io() {
    static auto* context = new asio::io_context;
    return *context;
}

// run() leaves the context stopped once it runs out of work, and later run() calls would then
// return at once; restart() clears that so each call runs the newly queued work.
void run_io() {
    io().restart();
    io().run();
}

bool starts_a_server(const std::string& type) {
    return type == "enable" || type == "tcode-enable" || type == "handy-emu-enable";
}

// Checked once for each message rather than once per run, so the expectation follows the
// registrations at the moment that message is handled.
bool is_registered(std::uint64_t id) {
    return qv::with_game_link([&](qv::GameLinkState& state) { return state.game_clients.contains(id); });
}

// Gives the body's "Id" only when the body is an object and Id is an unsigned number; otherwise it
// gives 0. For example, {"Id":-1} or {"Id":1.5} gives 0. Requests and replies both go through
// this, so a missing Id on each side compares equal.
std::uint64_t id_of(const json& body) {
    if (!body.is_object()) return 0;
    auto found = body.find("Id");
    return found != body.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

// Appends every text the receiver yields, in order, and returns when next() yields nothing; out
// must outlive the coroutine, which holds because run_io finishes before the vectors are read.
qv::Task<void> drain(qv::QueueReceiver receiver, std::vector<std::string>& out) {
    while (auto text = co_await receiver.next()) out.push_back(std::move(*text));
}

// A DeviceAdded or DeviceRemoved frame is not caused by any request, so it is skipped. Every other
// frame counts as one reply, and the Id of its first message is recorded. The whole sequence must
// then equal the Ids recorded when the messages were handled.
void check_game_frames(const std::vector<std::string>& frames, const std::vector<std::uint64_t>& expected_ids) {
    std::vector<std::uint64_t> reply_ids;
    for (const auto& frame : frames) {
        expect(qv::fuzz::valid_utf8(frame), "a frame is valid UTF-8", frame);
        const auto value = qv::fuzz::reparse(frame);
        expect(value && value->is_array() && !value->empty(), "a frame is a non-empty JSON array", frame);
        for (const auto& message : *value) {
            expect(message.is_object() && message.size() == 1, "a message has exactly one key", frame);
        }
        // The first element is a one-key object; begin() gives that key's value, which carries the
        // Id, and key() gives the message name.
        const auto& first = *value->front().begin();
        const std::string name = value->front().begin().key();
        if (name == "DeviceAdded" || name == "DeviceRemoved") continue;  // broadcasts
        reply_ids.push_back(id_of(first));
    }
    expect(reply_ids == expected_ids, "one reply per well-formed message, with its Id, in order");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qv::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both resets clear global state, so nothing registered or seen in an earlier run affects this
    // one.
    qv::reset_game_link_for_tests();
    qv::reset_seen_messages_for_tests();

    std::vector<qv::QueueReceiver> game_receivers;
    qv::OutgoingQueue browser = qv::make_outgoing_queue(io().get_executor());
    // The browser sender goes into the shared state for the handlers to use; the receiver is kept
    // for the final drain.
    qv::with_game_link([&](qv::GameLinkState& state) { state.browser = std::move(browser.sender); });
    for (std::uint64_t id = 0; id < kClients; ++id) {
        qv::OutgoingQueue queue = qv::make_outgoing_queue(io().get_executor());
        game_receivers.push_back(std::move(queue.receiver));
        qv::with_game_link([&](qv::GameLinkState& state) {
            // next_client_id ends at kClients, one past the highest id registered.
            state.game_clients.insert_or_assign(id, std::move(queue.sender));
            state.next_client_id = id + 1;
        });
    }

    std::vector<std::vector<std::uint64_t>> expected_ids(kClients);
    FuzzedDataProvider input(data, size);
    while (input.remaining_bytes() > 0) {
        const bool from_game = input.ConsumeBool();
        // When the bool is true the message comes from the unknown client; otherwise it comes from
        // client 0 or 1.
        const std::uint64_t client = input.ConsumeBool() ? kUnknownClient : input.ConsumeIntegralInRange<std::uint64_t>(0, kClients - 1);
        const std::string text = input.ConsumeRandomLengthString(2048);
        auto parsed = qv::json::read(text);
        auto* doc = std::get_if<qv::json::Document>(&parsed);
        if (!doc) continue;  // both sessions drop what is not JSON
        if (from_game) {
            // A game frame that is not an array is dropped before any handler sees it.
            if (!doc->value.is_array()) continue;
            for (auto& message : doc->value) {
                auto well_formed = qv::parse_buttplug_message(message);
                // The Id is recorded before the message is handled and only if the parse succeeds
                // for a registered client, so expected_ids keeps the order in which replies must
                // appear.
                if (well_formed && client < kClients && is_registered(client)) {
                    expected_ids[client].push_back(id_of(well_formed->second));
                }
                // Every message is handled, including those that fail to parse, so the error paths
                // run too; only the counted ones must produce counted replies.
                qv::handle_buttplug_message(client, std::move(message));
            }
            continue;
        }
        const std::string type = qv::browser_message_type(doc->value);
        if (starts_a_server(type)) {
            (void)qv::browser_message_port(doc->value, qv::kDefaultButtplugPort);
            continue;
        }
        // Any exception escaping the handler becomes a fuzz failure. run_io right after means each
        // web-app message finishes before the next input step begins.
        asio::co_spawn(io(), qv::handle_browser_message(std::move(doc->value)), [](std::exception_ptr failure) {
            if (failure) qv::fuzz::fail("a web-app message handler threw");
        });
        run_io();
    }

    // Dropping the senders lets each writer see the end of what was queued.
    qv::reset_game_link_for_tests();
    std::vector<std::string> to_browser;
    std::vector<std::vector<std::string>> to_games(kClients);
    asio::co_spawn(io(), drain(std::move(browser.receiver), to_browser), asio::detached);
    for (std::uint64_t id = 0; id < kClients; ++id) {
        asio::co_spawn(io(), drain(std::move(game_receivers[id]), to_games[id]), asio::detached);
    }
    // This runs the detached drains to completion, so to_browser and to_games hold everything that
    // was queued.
    run_io();

    for (std::uint64_t id = 0; id < kClients; ++id) check_game_frames(to_games[id], expected_ids[id]);
    for (const auto& message : to_browser) {
        expect(qv::fuzz::valid_utf8(message), "a message to the web app is valid UTF-8", message);
        const auto value = qv::fuzz::reparse(message);
        expect(value && value->is_object(), "a message to the web app is a JSON object", message);
    }
    return 0;
}
