/*
 * Lists the machine's serial ports through libserialport, or through a test replacement held in a
 * guarded setting when one is set. Each port gives its name and, for a USB port whose vendor and
 * product ids can be read, those ids and the product string if there is one. A failed list call
 * yields the library's last error message instead of entries.
 */
#include "devices/serial_enumeration.hpp"

#include <libserialport.h>

#include "core/guarded_setting.hpp"


namespace qv {
namespace {

std::string library_error_text() {
    char* message = sp_last_error_message();
    std::string text = message ? message : "unknown error";
    sp_free_error_message(message);
    return text;
}

SerialEnumeration list_with_library() {
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) return library_error_text();
    std::vector<SerialPortEntry> entries;
    // The library's list ends at a null pointer.
    for (sp_port** port = ports; *port; ++port) {
        SerialPortEntry entry;
        if (const char* name = sp_get_port_name(*port)) entry.name = name;
        int vendor = 0;
        int product = 0;
        if (sp_get_port_transport(*port) == SP_TRANSPORT_USB &&
            sp_get_port_usb_vid_pid(*port, &vendor, &product) == SP_OK) {
            UsbPortIds usb{static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product), std::nullopt};
            if (const char* text = sp_get_port_usb_product(*port)) usb.product_text = text;
            entry.usb = std::move(usb);
        }
        entries.push_back(std::move(entry));
    }
    // Every string was copied into the entries before this point, because the port structures and
    // their strings belong to the list freed here.
    sp_free_port_list(ports);
    return entries;
}

GuardedSetting<std::function<SerialEnumeration()>>& replacement() {
    static GuardedSetting<std::function<SerialEnumeration()>> setting;
    return setting;
}

}  // namespace

SerialEnumeration enumerate_serial_ports() {
    auto enumerate = replacement().get();
    // An empty function, which is what the reset stores, falls back to the library.
    return enumerate ? enumerate() : list_with_library();
}

void set_serial_enumerator_for_tests(std::function<SerialEnumeration()> enumerate) {
    replacement().set(std::move(enumerate));
}

void reset_serial_enumerator_for_tests() { set_serial_enumerator_for_tests({}); }

}  // namespace qv
