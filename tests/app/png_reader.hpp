#pragma once
// A small PNG reader for the tests: 8-bit RGBA, not interlaced, every chunk's CRC checked.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/icon.hpp"

namespace qv::test {

std::variant<RgbaImage, std::string> read_rgba_png(const std::vector<std::uint8_t>& file);

}  // namespace qv::test
