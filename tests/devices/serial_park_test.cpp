#include "devices/serial_park.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "devices/serial_port.hpp"

namespace qv {
namespace {

constexpr std::string_view kPark = "L0500\nV000\n";

// A real serial line as the park sees it: bytes written wait in the system's output queue until
// the line sends them to the board. A pseudo-terminal has no such queue, so this stands in for one.
struct QueuedLine {
    std::string on_line;          // what the board has received
    std::string queue;            // written, not yet sent
    std::size_t room = 1 << 16;   // bytes a write may still hand over
    bool sends = true;            // the line sends what is queued within the port's wait

    std::size_t queued_bytes() const { return queue.size(); }
    void discard_queued() { queue.clear(); }
    SerialSent send_last(std::string_view bytes) {
        const std::size_t taken = std::min(room, bytes.size());
        room -= taken;
        queue += bytes.substr(0, taken);
        if (sends) on_line += std::exchange(queue, {});
        std::optional<std::string> error;
        if (taken < bytes.size() || !queue.empty()) error = "the port did not send the whole command in time";
        return {taken, error};
    }
};

struct ParkRow {
    const char* label;
    std::string backlog;  // queued for the board before the park
    std::size_t room;
    bool sends;
    std::string on_line;  // what the board gets
    std::size_t taken;
};

void PrintTo(const ParkRow& row, std::ostream* out) { *out << row.label; }

class SerialParkTest : public ::testing::TestWithParam<ParkRow> {};

TEST_P(SerialParkTest, IsTheBoardsNextMotionOnALineOfItsOwn) {
    QueuedLine line{.on_line = "L0999I100\n",
                    .queue = GetParam().backlog,
                    .room = GetParam().room,
                    .sends = GetParam().sends};
    const ParkOutcome park = park_port(line, kPark);
    EXPECT_EQ(line.on_line, "L0999I100\n" + GetParam().on_line);
    EXPECT_EQ(park.taken, GetParam().taken);
    EXPECT_EQ(park.size, kPark.size());
    EXPECT_EQ(park.whole(), GetParam().taken == kPark.size());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SerialParkTest,
    ::testing::Values(
        ParkRow{"nothing_queued", "", 1 << 16, true, std::string(kPark), kPark.size()},
        // The stale commands go; the last of them may have been cut by the discard.
        ParkRow{"backlog_is_discarded", "L0100I100\nL0200I100\n", 1 << 16, true, "\n" + std::string(kPark),
                kPark.size()},
        ParkRow{"backlog_ending_inside_a_command", "L0100I100\nL02", 1 << 16, true, "\n" + std::string(kPark),
                kPark.size()},
        ParkRow{"line_takes_nothing", "", 0, true, "", 0},
        ParkRow{"line_takes_part", "", 7, true, "L0500\nV", 7},
        ParkRow{"fresh_line_and_part", "L0100I100\nL02", 4, true, "\nL05", 3},
        ParkRow{"queued_but_not_sent_in_time", "", 1 << 16, false, "", 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SerialParkLine, SaysWhenTheBoardDidNotTakeThePark) {
    EXPECT_EQ(disconnected_line("/dev/pts/7", {11, 11}), "[tcode-out] disconnected /dev/pts/7");
    EXPECT_EQ(disconnected_line("/dev/pts/7", {0, 11}),
              "[tcode-out] disconnected /dev/pts/7 (the board took none of the park command)");
    EXPECT_EQ(disconnected_line("/dev/pts/7", {1, 11}),
              "[tcode-out] disconnected /dev/pts/7 (the board took only 1 of the 11 bytes of the park command)");
    EXPECT_EQ(disconnected_line("COM\x1b[2J", {11, 11}), "[tcode-out] disconnected COM\\u001b[2J");
}

}  // namespace
}  // namespace qv
