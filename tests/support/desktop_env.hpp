#pragma once
// The helper is a desktop program: a test that starts it passes on the desktop session it runs in
// (CTest runs those tests under Xvfb and a private D-Bus session), and the sanitizer settings.

#include <cstdlib>
#include <string>
#include <vector>

namespace qv::test {

inline void append_desktop_session(std::vector<std::string>& env) {
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "ASAN_OPTIONS",
                             "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
}

}  // namespace qv::test
