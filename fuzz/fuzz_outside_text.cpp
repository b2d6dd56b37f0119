// Outside text as a log line shows it: valid UTF-8 whatever the bytes, no character that a
// terminal acts on, and the form that body previews give the same bytes, cut between characters
// within kOutsideTextLimit and followed by the cut marker. The valid form that log_line gives any
// message: valid UTF-8 that keeps valid text as it is, cut between characters within its bound.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/logger.hpp"
#include "core/text_forms.hpp"
#include "json/utf8.hpp"
#include "support/fuzz_check.hpp"

namespace {

using qv::fuzz::expect;

// The longest form of one character: an escape such as \u001b.
constexpr std::size_t kLongestForm = 6;

void check_valid_form(const std::string& text) {
    std::string valid;
    const std::size_t taken = qv::append_valid_text(valid, text, qv::kOutsideTextLimit);
    expect(taken <= text.size(), "the valid form takes no more than the text", valid);
    expect(qv::fuzz::valid_utf8(valid), "the valid form is valid UTF-8", valid);
    expect(valid.size() <= qv::kOutsideTextLimit, "the valid form keeps within its bound", valid);
    expect(qv::utf8::lossy(text).starts_with(valid), "the valid form is the start of the lossy text", valid);
    // U+FFFD and the longest character take four bytes.
    expect(taken == text.size() || valid.size() + 4 > qv::kOutsideTextLimit, "the cut keeps every character that fits", valid);
    if (qv::fuzz::valid_utf8(text)) expect(valid == text.substr(0, taken), "valid text is kept as it is", valid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Padding in front brings a short input to the bound.
    const auto padding = input.ConsumeIntegralInRange<std::size_t>(0, qv::kOutsideTextLimit);
    const std::string text = std::string(padding, 'a') + input.ConsumeRemainingBytesAsString();
    check_valid_form(text);
    const std::string shown = qv::bounded_outside_text(text);

    expect(qv::fuzz::valid_utf8(shown), "outside text shows as valid UTF-8", shown);
    expect(qv::fuzz::no_terminal_control(shown), "outside text shows no control character", shown);

    const std::string preview = qv::body_preview(text, text.size());
    const std::string whole = preview.empty() ? preview : preview.substr(1, preview.size() - 2);
    if (whole.size() <= qv::kOutsideTextLimit) {
        expect(shown == whole, "outside text within the bound shows whole, as a body preview does", shown);
        return 0;
    }
    const std::string marker = "\xE2\x80\xA6 (" + std::to_string(text.size()) + " bytes)";
    expect(shown.size() > marker.size() && shown.ends_with(marker), "cut outside text ends in its marker", shown);
    const std::string kept = shown.substr(0, shown.size() - marker.size());
    expect(kept.size() <= qv::kOutsideTextLimit, "cut outside text keeps at most the bound", kept);
    expect(kept.size() + kLongestForm > qv::kOutsideTextLimit, "the cut keeps every character that fits", kept);
    expect(whole.starts_with(kept), "cut outside text is the start of its whole form", kept);
    return 0;
}
