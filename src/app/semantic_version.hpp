/*
 * The parser peels the text from the right. It takes the build after the first '+', then the
 * pre-release after the first '-' of what remains, then exactly three dot-separated numbers. Any
 * part that fails makes the whole parse return nullopt. The views in the result point into the
 * caller's text.
 */
#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) parsed in constant expressions, so
// that the build refuses a version text that does not parse.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace qv {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string_view prerelease;  // without its "-"; empty when absent
    std::string_view build;       // without its "+"; empty when absent

    // The defaulted comparison compares the views by content, the build included.
    friend constexpr bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

namespace semver_detail {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number without leading zeros that fits 64 bits.
constexpr std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The overflow test runs before multiplying: value*10+digit fits only while value is at
        // most (max-digit)/10. So a twenty-digit number above 2^64-1 is refused at its last digit.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Dot-separated, non-empty identifiers; numeric ones of a pre-release carry no leading zero.
constexpr bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
    if (text.empty()) return false;
    while (true) {
        const auto dot = text.find('.');
        const auto piece = text.substr(0, dot);
        if (piece.empty()) return false;
        bool numeric = true;
        for (const char c : piece) {
            if (!is_identifier_char(c)) return false;
            numeric = numeric && is_digit(c);
        }
        // Build identifiers may keep leading zeros: "build.01" passes as a build, but "rc.01"
        // fails as a pre-release.
        if (numeric_without_leading_zero && numeric && piece.size() > 1 && piece.front() == '0') {
            return false;
        }
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace semver_detail

constexpr std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    using namespace semver_detail;
    SemanticVersion version;
    // Cutting the build off first lets it contain '-': "1.0.0+a-b" has build "a-b" and no
    // pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = text.substr(plus + 1);
        if (!valid_identifiers(version.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (const auto minus = text.find('-'); minus != std::string_view::npos) {
        version.prerelease = text.substr(minus + 1);
        if (!valid_identifiers(version.prerelease, true)) return std::nullopt;
        text = text.substr(0, minus);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const auto number = parse_number(text.substr(0, dot));
        if (!number) return std::nullopt;
        *parts[i] = *number;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return version;
}

}  // namespace qv
