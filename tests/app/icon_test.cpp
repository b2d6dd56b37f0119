#include "app/icon.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <variant>

#include "app/png.hpp"
#include "png_reader.hpp"

namespace qv {
namespace {

struct Rgba {
    int r, g, b, a;
};

Rgba pixel_at(const RgbaImage& image, int x, int y) {
    const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// A point given in shares of the side, as the picture is laid out.
Rgba pixel_at_share(const RgbaImage& image, double x, double y) {
    return pixel_at(image, static_cast<int>(x * image.width), static_cast<int>(y * image.height));
}

class JoystickIconSizeTest : public ::testing::TestWithParam<int> {};

TEST_P(JoystickIconSizeTest, TransparentCornersRedBallBlackBase) {
    const int size = GetParam();
    const RgbaImage icon = draw_joystick_icon(size);
    ASSERT_EQ(icon.width, size);
    ASSERT_EQ(icon.height, size);
    ASSERT_EQ(icon.pixels.size(), static_cast<std::size_t>(size) * size * 4);

    for (const auto& [x, y] : {std::pair{0, 0}, {size - 1, 0}, {0, size - 1}, {size - 1, size - 1}}) {
        EXPECT_EQ(pixel_at(icon, x, y).a, 0) << x << "," << y;
    }
    const Rgba ball = pixel_at_share(icon, 0.5, 0.3);
    EXPECT_EQ(ball.a, 255);
    EXPECT_GT(ball.r, 180);
    EXPECT_LT(ball.g, 60);
    EXPECT_LT(ball.b, 60);
    // The stick between ball and base, and the base itself: opaque and dark.
    for (const double y : {0.62, 0.82}) {
        const Rgba black = pixel_at_share(icon, 0.5, y);
        EXPECT_EQ(black.a, 255) << y;
        EXPECT_LT(black.r + black.g + black.b, 3 * 40) << y;
    }
    // Beside the stick, between ball and base, the background shows.
    EXPECT_EQ(pixel_at_share(icon, 0.25, 0.62).a, 0);
}

INSTANTIATE_TEST_SUITE_P(EverySize, JoystickIconSizeTest, ::testing::ValuesIn(ICON_SIZES));

TEST(JoystickIconTest, DefaultWindowIconIs32By32) {
    const RgbaImage& icon = default_window_icon();
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    EXPECT_EQ(icon.pixels.size(), 4096U);
    EXPECT_EQ(icon.pixels, draw_joystick_icon(32).pixels);
    EXPECT_EQ(ICON_SIZES.front(), DEFAULT_WINDOW_ICON_SIZE);
}

TEST(JoystickIconTest, NoSizeNoPixels) {
    for (const int size : {0, -1}) {
        const RgbaImage icon = draw_joystick_icon(size);
        EXPECT_EQ(icon.width, 0);
        EXPECT_TRUE(icon.pixels.empty());
    }
}

// Edge pixels that only one shape covers keep that shape's colour at full strength: with
// premultiplied alpha they would darken towards black as their alpha falls.
TEST(JoystickIconTest, EdgesAreAntiAliasedWithStraightAlpha) {
    for (const int size : {32, 256}) {
        const RgbaImage icon = draw_joystick_icon(size);
        const Rgba red = pixel_at_share(icon, 0.5, 0.3);
        const Rgba black = pixel_at_share(icon, 0.5, 0.82);
        int partial_red = 0;
        int partial_black = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const Rgba p = pixel_at(icon, x, y);
                if (p.a == 0 || p.a == 255) continue;
                // Above the ball's centre only the ball is drawn; below the base's centre only the base.
                const bool in_ball_only = y < size * 3 / 10;
                const bool in_base_only = y > size * 82 / 100;
                if (!in_ball_only && !in_base_only) continue;
                const Rgba expected = in_ball_only ? red : black;
                EXPECT_EQ(p.r, expected.r) << size << ": " << x << "," << y << " alpha " << p.a;
                EXPECT_EQ(p.g, expected.g) << size << ": " << x << "," << y;
                EXPECT_EQ(p.b, expected.b) << size << ": " << x << "," << y;
                ++(in_ball_only ? partial_red : partial_black);
            }
        }
        // A hard-edged picture would have none; a circle's edge crosses several pixels per row.
        EXPECT_GE(partial_red, size / 2) << size;
        EXPECT_GE(partial_black, size / 4) << size;
    }
}

TEST(PngEncoderTest, RoundTripGivesTheSamePixels) {
    for (const int size : ICON_SIZES) {
        const RgbaImage icon = draw_joystick_icon(size);
        const auto png = encode_png(icon);
        ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(png)) << std::get<std::string>(png);
        const auto decoded = test::read_rgba_png(std::get<std::vector<std::uint8_t>>(png));
        ASSERT_TRUE(std::holds_alternative<RgbaImage>(decoded)) << std::get<std::string>(decoded);
        const auto& image = std::get<RgbaImage>(decoded);
        EXPECT_EQ(image.width, size);
        EXPECT_EQ(image.height, size);
        EXPECT_EQ(image.pixels, icon.pixels) << size;
    }
}

TEST(PngEncoderTest, ImagesWithoutMatchingPixelsAreRefused) {
    const RgbaImage cases[] = {
        RgbaImage{},
        RgbaImage{.width = 2, .height = 2, .pixels = std::vector<std::uint8_t>(15)},
        RgbaImage{.width = 2, .height = 0, .pixels = {}},
    };
    for (const RgbaImage& image : cases) {
        const auto png = encode_png(image);
        ASSERT_TRUE(std::holds_alternative<std::string>(png)) << image.width << "x" << image.height;
        EXPECT_FALSE(std::get<std::string>(png).empty());
    }
}

}  // namespace
}  // namespace qv
