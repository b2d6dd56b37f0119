/*
 * Gives fuzz targets their verdicts: the byte checks and the independent JSON parse return plain
 * booleans or optionals, which a target hands to expect, so that any false outcome reaches fail
 * and aborts the run. quiet_logs changes process-wide state (an environment variable and standard
 * output), so it belongs once at the start of a run.
 */
#include "support/fuzz_check.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace qv::fuzz {

void fail(std::string_view what, std::string_view detail) {
    // The views need not end in a null byte, so each one is printed with an explicit length
    // through %.*s.
    std::fprintf(stderr, "fuzz expectation failed: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) {
        std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
    }
    std::abort();
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        // Fewer than extra + 1 bytes left means a cut-off sequence: a lone 0xC3 as the last byte
        // gives size - i = 1, which is not above extra = 1.
        if (text.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Lead bytes from 0xC2 upward already rule out overlong two-byte forms; here E0 80 80
        // decodes to 0 and is refused as an overlong three-byte form.
        if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000)) return false;
        // F4 90 80 80 decodes to 0x110000 and is refused, as is ED A0 80, which decodes to the
        // surrogate 0xD800.
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

bool no_terminal_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return false;
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (b == 0xC2 && next >= 0x80 && next <= 0x9F) return false;
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return false;
    }
    return true;
}

std::optional<nlohmann::json> reparse(std::string_view text) {
    // A null callback and false for allow_exceptions make a malformed text give a discarded value
    // instead of a thrown exception.
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

void quiet_logs() {
    // A folder below /dev/null can never be made, so the logger opens no file.
    ::setenv("LOCALAPPDATA", "/dev/null/qv-fuzz", 1);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
}

}  // namespace qv::fuzz
