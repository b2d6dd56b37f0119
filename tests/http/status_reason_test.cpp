/*
 * Checks standard_reason_phrase against a table of status codes. Registered codes map to their
 * exact phrase, including the newer names for 413, 416 and 422. Unused, unregistered, zero,
 * out-of-range and negative codes all map to kUnknown.
 */
#include "http/status_reason.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qv::http {
namespace {

// One row per status; the phrase is compared exactly, letter case included.
struct PhraseRow {
    int status;
    std::string_view phrase;
};

class StandardReasonPhraseTest : public ::testing::TestWithParam<PhraseRow> {};

TEST_P(StandardReasonPhraseTest, IsTheRegisteredPhrase) {
    EXPECT_EQ(standard_reason_phrase(GetParam().status), GetParam().phrase);
}

// The text expected for any status that has no registered phrase.
constexpr std::string_view kUnknown = "<unknown-status>";

// Rows sample every class from 1xx to 5xx, plus edge values just outside the range: 99, 600, 0 and
// a negative code.
INSTANTIATE_TEST_SUITE_P(
    Table, StandardReasonPhraseTest,
    ::testing::Values(
        PhraseRow{100, "Continue"}, PhraseRow{103, "Early Hints"}, PhraseRow{200, "OK"},
        PhraseRow{208, "Already Reported"}, PhraseRow{226, "IM Used"}, PhraseRow{301, "Moved Permanently"},
        PhraseRow{308, "Permanent Redirect"}, PhraseRow{404, "Not Found"},
        // Renamed by the current HTTP semantics.
        PhraseRow{413, "Content Too Large"}, PhraseRow{416, "Range Not Satisfiable"},
        PhraseRow{422, "Unprocessable Content"},
        PhraseRow{421, "Misdirected Request"}, PhraseRow{425, "Too Early"}, PhraseRow{431, "Request Header Fields Too Large"},
        PhraseRow{451, "Unavailable For Legal Reasons"}, PhraseRow{500, "Internal Server Error"},
        PhraseRow{508, "Loop Detected"}, PhraseRow{510, "Not Extended"},
        PhraseRow{511, "Network Authentication Required"},
        // Listed as unused.
        PhraseRow{306, kUnknown}, PhraseRow{418, kUnknown},
        // Common in the wild, but never registered.
        PhraseRow{444, kUnknown}, PhraseRow{499, kUnknown}, PhraseRow{520, kUnknown}, PhraseRow{599, kUnknown},
        PhraseRow{104, kUnknown}, PhraseRow{209, kUnknown}, PhraseRow{419, kUnknown}, PhraseRow{509, kUnknown},
        PhraseRow{0, kUnknown}, PhraseRow{99, kUnknown}, PhraseRow{600, kUnknown}, PhraseRow{-404, kUnknown}),
    [](const auto& info) {
        // gtest test names may hold only letters, digits and underscores, so a negative status is
        // spelled with Minus, e.g. -404 becomes Minus404; statuses must also be distinct for the
        // names to be unique.
        const int status = info.param.status;
        return (status < 0 ? "Minus" + std::to_string(-status) : std::to_string(status));
    });

}  // namespace
}  // namespace qv::http
