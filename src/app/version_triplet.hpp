#pragma once
// The release check's version numbers: exactly three dot-separated 32-bit numbers, each with an
// optional "+" and any leading zeros. Unlike the build's semantic version, nothing may follow.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

struct VersionTriplet {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    // Major, then minor, then patch, numerically.
    friend constexpr auto operator<=>(const VersionTriplet&, const VersionTriplet&) = default;
};

std::optional<VersionTriplet> parse_version_triplet(std::string_view text);

}  // namespace qv
