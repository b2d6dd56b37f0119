#pragma once
// What every fuzz target needs: a failed expectation that stops the run with the input kept, an
// independent UTF-8 check, an independent JSON parse, and a process that logs nowhere.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv::fuzz {

// Prints what failed and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

inline void expect(bool holds, std::string_view what, std::string_view detail = {}) {
    if (!holds) fail(what, detail);
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), written apart from
// the helper's own decoders so that it can judge them.
bool valid_utf8(std::string_view text);

// No C0 control, DEL, C1 control (in UTF-8) or Unicode line separator: nothing that could start
// a line or steer a terminal.
bool no_terminal_control(std::string_view text);

// nlohmann's own parse of the whole text; nothing when it refuses it.
std::optional<nlohmann::json> reparse(std::string_view text);

// Log lines go nowhere: not to standard output (libFuzzer reports on standard error) and not to a
// log file, which a long run would grow without end.
void quiet_logs();

}  // namespace qv::fuzz
