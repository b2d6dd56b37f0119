#pragma once
// The machine's serial ports as the port library lists them, or a replacement list for tests
// (which must never touch the machine's own ports).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv {

struct UsbPortIds {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::optional<std::string> product_text;
};

struct SerialPortEntry {
    std::string name;
    std::optional<UsbPortIds> usb;  // USB ports only
};

// The ports, or the library's error text.
using SerialEnumeration = std::variant<std::vector<SerialPortEntry>, std::string>;

SerialEnumeration enumerate_serial_ports();

void set_serial_enumerator_for_tests(std::function<SerialEnumeration()> enumerate);
void reset_serial_enumerator_for_tests();

}  // namespace qv
