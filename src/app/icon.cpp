#include "app/icon.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace qv {
namespace {

struct Colour {
    float r, g, b;
};

constexpr Colour kBallRed{218.0F, 32.0F, 40.0F};
constexpr Colour kBlack{20.0F, 20.0F, 20.0F};

// Shapes in units of the icon's side (0..1, y downwards), as signed distances: negative inside.
float rounded_box_distance(float x, float y, float cx, float cy, float half_w, float half_h, float radius) {
    const float qx = std::abs(x - cx) - (half_w - radius);
    const float qy = std::abs(y - cy) - (half_h - radius);
    const float outside = std::hypot(std::max(qx, 0.0F), std::max(qy, 0.0F));
    return outside + std::min(std::max(qx, qy), 0.0F) - radius;
}

float circle_distance(float x, float y, float cx, float cy, float radius) {
    return std::hypot(x - cx, y - cy) - radius;
}

float base_distance(float x, float y) { return rounded_box_distance(x, y, 0.5F, 0.82F, 0.36F, 0.09F, 0.07F); }
// The stick's sides lie on pixel edges (it is centred on the even sizes' middle line), so that at
// 16 pixels it is two solid columns rather than a grey blur.
float stick_distance(float x, float y, float side) {
    const float half_width = std::max(1.0F, std::round(0.055F * side)) / side;
    return rounded_box_distance(x, y, 0.5F, 0.6F, half_width, 0.2F, 0.0F);
}
float ball_distance(float x, float y) { return circle_distance(x, y, 0.5F, 0.3F, 0.22F); }

// Share of a pixel that a shape covers, from its distance in pixels: a one-pixel ramp across the
// edge, which is what keeps the outline smooth at 16 pixels.
float coverage(float distance_px) { return std::clamp(0.5F - distance_px, 0.0F, 1.0F); }

struct Pixel {
    Colour colour{0.0F, 0.0F, 0.0F};
    float alpha = 0.0F;
};

// Straight-alpha "over": colours stay unscaled by their own alpha.
void paint_over(Pixel& below, Colour colour, float alpha) {
    const float out_alpha = alpha + below.alpha * (1.0F - alpha);
    if (out_alpha <= 0.0F) return;
    const float below_weight = below.alpha * (1.0F - alpha);
    auto mix = [&](float top, float bottom) { return (top * alpha + bottom * below_weight) / out_alpha; };
    below.colour = {mix(colour.r, below.colour.r), mix(colour.g, below.colour.g), mix(colour.b, below.colour.b)};
    below.alpha = out_alpha;
}

std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0F, 255.0F))); }

}  // namespace

RgbaImage draw_joystick_icon(int size) {
    RgbaImage image;
    if (size < 1) return image;
    image.width = size;
    image.height = size;
    image.pixels.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    const float side = static_cast<float>(size);
    for (int row = 0; row < size; ++row) {
        for (int column = 0; column < size; ++column) {
            const float x = (static_cast<float>(column) + 0.5F) / side;
            const float y = (static_cast<float>(row) + 0.5F) / side;
            Pixel pixel;
            paint_over(pixel, kBlack, coverage(base_distance(x, y) * side));
            paint_over(pixel, kBlack, coverage(stick_distance(x, y, side) * side));
            paint_over(pixel, kBallRed, coverage(ball_distance(x, y) * side));
            std::uint8_t* out =
                &image.pixels[(static_cast<std::size_t>(row) * static_cast<std::size_t>(size) + column) * 4];
            out[0] = to_byte(pixel.colour.r);
            out[1] = to_byte(pixel.colour.g);
            out[2] = to_byte(pixel.colour.b);
            out[3] = to_byte(pixel.alpha * 255.0F);
        }
    }
    return image;
}

const RgbaImage& default_window_icon() {
    static const RgbaImage icon = draw_joystick_icon(DEFAULT_WINDOW_ICON_SIZE);
    return icon;
}

}  // namespace qv
