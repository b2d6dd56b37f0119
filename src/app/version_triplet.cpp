#include "app/version_triplet.hpp"

#include <charconv>
#include <system_error>

namespace qv {
namespace {

// from_chars on an unsigned type takes digits only (no sign, no blank) and reports a value past
// the type's range, so only the optional "+" needs handling here.
std::optional<std::uint32_t> parse_piece(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const char* end = piece.data() + piece.size();
    const auto [stop, error] = std::from_chars(piece.data(), end, value);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<VersionTriplet> parse_version_triplet(std::string_view text) {
    std::uint32_t numbers[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        const bool last = i == 2;
        // The first two pieces end at a dot; the third ends the text (a fourth, even empty, is refused).
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const auto number = parse_piece(text.substr(0, dot));
        if (!number) return std::nullopt;
        numbers[i] = *number;
        if (!last) text.remove_prefix(dot + 1);
    }
    return VersionTriplet{numbers[0], numbers[1], numbers[2]};
}

}  // namespace qv
