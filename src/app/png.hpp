#pragma once
// PNG files of RGBA images (colour type 6, 8 bits a channel), for the installed icon set.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "app/icon.hpp"

namespace qv {

// The file's bytes, or why the image cannot be written (no pixels, a buffer of the wrong size, a
// compression failure).
std::variant<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image);

}  // namespace qv
