#include "devices/serial_identify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

struct ReplyCase {
    std::string reply;
    bool tcode;
};

TEST(SerialIdentify, KeywordsAnywhereInAnyCase) {
    const std::vector<ReplyCase> cases = {
        {"TCode v0.3\r\n", true},
        {"T-Code v0.2\n", true},
        {"OSR2+ ready\n", true},
        {"my sr6 build\n", true},
        {"glossr\n", true},          // "ssr" inside a longer word
        {"crossroads\n", true},      // "osr" inside a longer word
        {"TVIBE\n", true},
        {"hello printer\n", false},
        {"", false},
        {"\xFF\xFEtcode", true},     // invalid bytes do not hide a keyword
        {"t code\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_tcode_reply(c.reply), c.tcode) << c.reply;
}

struct LineCase {
    std::string reply;
    std::size_t min_length;
    std::string line;
};

TEST(SerialIdentify, InfoLineIsTheFirstLongEnoughLineWithoutLeadingDs) {
    const std::vector<LineCase> cases = {
        {"TCode 0.3\r\n", 1, "TCode 0.3"},
        {"\r\n  \n  OSR2+ v3  \r\nsecond\n", 1, "OSR2+ v3"},
        {"D0\n", 1, "0"},
        {"DD0 x\n", 1, "0 x"},
        {"D\nTCode\n", 1, ""},         // a lone "D" qualifies and leaves nothing
        {"D\nTCode\n", 2, "TCode"},     // the deep probe skips one-character lines
        {"d0 tcode\n", 1, "d0 tcode"},  // only upper-case D is removed
        {"D0 SR6 D\n", 1, "0 SR6 D"},   // nothing after the leading Ds is removed
        {"", 1, ""},
        {"\n\n", 1, ""},
        {"last line without feed", 1, "last line without feed"},
        {"\xE2\x80\x83TCode\xE2\x80\x83\n", 1, "TCode"},  // Unicode white space is trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(reply_device_line(c.reply, c.min_length), c.line) << c.reply;
}

struct AxesCase {
    std::string name;
    std::vector<std::string> axes;
};

TEST(SerialIdentify, AxesFollowTheFirstMatchingName) {
    const std::vector<std::string> six = {"L0", "L1", "L2", "R0", "R1", "R2", "V0"};
    const std::vector<AxesCase> cases = {
        {"SR6", six},
        {"OSR6 v1", six},                  // holds "sr6"
        {"sr-6 custom", six},
        {"OSR2+", {"L0", "R0", "V0"}},
        {"osr-2", {"L0", "R0", "V0"}},
        {"SSR1", {"L0", "V0"}},
        {"TVibe 2", {"V0"}},
        {"TCode 0.3", {"L0", "V0"}},
        {"", {"L0", "V0"}},
    };
    for (const auto& c : cases) EXPECT_EQ(axes_for_device(c.name), c.axes) << c.name;
}

}  // namespace
}  // namespace qv
