/*
 * Builds a minimal PNG in memory. It checks the RGBA buffer against the image size, puts a filter
 * byte before each row, and deflates the rows with zlib. It then writes the signature and the
 * IHDR, IDAT and IEND chunks. Errors come back as text instead of bytes.
 */
#include "app/png.hpp"

#include <zlib.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace qv {
namespace {

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Writes the value big-endian, as PNG requires: 13 becomes 00 00 00 0D.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Length, type, data, and a CRC over type and data.
void append_chunk(std::vector<std::uint8_t>& out, std::string_view type, const std::vector<std::uint8_t>& data) {
    append_u32(out, static_cast<std::uint32_t>(data.size()));
    // The CRC starts at the type, so the length written above stays outside it.
    const std::size_t type_at = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, out.data() + type_at, static_cast<uInt>(out.size() - type_at));
    append_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::variant<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image) {
    if (image.width < 1 || image.height < 1) return std::string("the image has no pixels");
    // A 16 by 16 icon has 64 bytes a row and must supply 1024 bytes. Its filtered data is 16 rows
    // of 65 bytes, 1040 bytes in all.
    const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
    if (image.pixels.size() != row_bytes * static_cast<std::size_t>(image.height)) {
        return std::string("the pixel buffer does not match the image size");
    }

    // Every row takes filter 0 (none): the icons are small, and the decoder's work stays trivial.
    std::vector<std::uint8_t> raw;
    raw.reserve((row_bytes + 1) * static_cast<std::size_t>(image.height));
    for (int row = 0; row < image.height; ++row) {
        raw.push_back(0);
        const auto begin = image.pixels.begin() + static_cast<std::ptrdiff_t>(row * row_bytes);
        raw.insert(raw.end(), begin, begin + static_cast<std::ptrdiff_t>(row_bytes));
    }
    // compressBound is the worst case for this input, so compress2 cannot run out of room. Its
    // zlib stream is what IDAT holds, and compressed_size is then cut to the bytes written.
    uLongf compressed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> compressed(compressed_size);
    const int status =
        compress2(compressed.data(), &compressed_size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
    if (status != Z_OK) return "compression failed: " + std::string(zError(status));
    compressed.resize(compressed_size);

    std::vector<std::uint8_t> header;
    append_u32(header, static_cast<std::uint32_t>(image.width));
    append_u32(header, static_cast<std::uint32_t>(image.height));
    // Bit depth 8, colour type 6 (RGBA), deflate, adaptive filtering, no interlace.
    header.insert(header.end(), {8, 6, 0, 0, 0});

    constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> file(kSignature.begin(), kSignature.end());
    append_chunk(file, "IHDR", header);
    append_chunk(file, "IDAT", compressed);
    append_chunk(file, "IEND", {});
    return file;
}

}  // namespace qv
