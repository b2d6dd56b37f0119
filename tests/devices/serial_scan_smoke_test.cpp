/*
 * Runs one scan against a fake board handed in through a swapped enumerator, and checks that the
 * board is named from its reply and was sent only D0.
 */
#include <gtest/gtest.h>

#include "devices/serial_devices.hpp"
#include "devices/serial_identify.hpp"
#include "devices/serial_scan.hpp"
#include "support/fake_board.hpp"

namespace qv {
namespace {

TEST(SerialScanSmoke, FindsAnsweringBoard) {
    test::FakeBoard board;
    ASSERT_TRUE(board.ready());
    set_serial_enumerator_for_tests([&] { return SerialEnumeration(std::vector<SerialPortEntry>{board.entry()}); });
    auto ports = scan_serial_ports();
    // The enumerator is reset before any assertion, so a failed check leaves none behind for later
    // tests.
    reset_serial_enumerator_for_tests();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].name, "TCode v0.3");
    EXPECT_TRUE(ports[0].usable());
    EXPECT_EQ(board.received(), "D0\n");
}

}  // namespace
}  // namespace qv
