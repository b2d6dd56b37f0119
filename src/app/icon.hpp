#pragma once
// The program's icon, an arcade joystick (red ball on a short black stick over a black base, on a
// transparent background), drawn at any size rather than shipped as image files.

#include <array>
#include <cstdint>
#include <vector>

namespace qv {

// 8-bit RGBA, rows from the top left, straight (not premultiplied) alpha.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// Sizes of the installed icon set; the first is the default window icon.
inline constexpr std::array<int, 6> ICON_SIZES{32, 16, 24, 48, 64, 256};
inline constexpr int DEFAULT_WINDOW_ICON_SIZE = ICON_SIZES.front();

// A size x size picture; empty for a size below 1.
RgbaImage draw_joystick_icon(int size);

// The window's and the tray's icon, 32 x 32 (4,096 bytes), drawn on first use.
const RgbaImage& default_window_icon();

}  // namespace qv
