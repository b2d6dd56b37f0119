// The configuration file's reader and writer: whatever the reader accepts, written and read again,
// is the same record, in the five-line form; and any record written is read back unchanged.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config.hpp"
#include "support/fuzz_check.hpp"

namespace {

using qv::fuzz::expect;

void check_round_trip(const qv::HelperConfig& config) {
    const std::string text = qv::serialize_config(config);
    expect(std::count(text.begin(), text.end(), '\n') == 4 && text.back() != '\n', "the file has five lines", text);
    const auto again = qv::parse_config(text);
    expect(again.has_value(), "a written file is read back", text);
    expect(*again == config, "a written file is read back unchanged", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qv::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool()) {
        const std::string text = input.ConsumeRemainingBytesAsString();
        if (auto config = qv::parse_config(text)) {
            expect(qv::fuzz::valid_utf8(config->token), "a token read is valid UTF-8", config->token);
            check_round_trip(*config);
        }
        return 0;
    }
    qv::HelperConfig config;
    config.lan_mode = input.ConsumeBool();
    config.debug_log_until = input.ConsumeIntegral<std::uint64_t>();
    config.token = input.ConsumeRemainingBytesAsString();
    // The file holds text: a token is only ever valid UTF-8 (generated hex, or read from JSON).
    if (qv::fuzz::valid_utf8(config.token)) check_round_trip(config);
    return 0;
}
