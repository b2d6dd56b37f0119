/*
 * Decodes a PNG file into an RgbaImage for the tests, accepting only 8-bit RGBA without interlace.
 * It walks the chunks in order, checks each CRC with zlib, takes the size from IHDR, joins every
 * IDAT payload and stops at IEND. Then it inflates the joined data in one call and reverses the
 * per-row filters into the pixel buffer. Any deviation returns a short error string instead of an
 * image.
 */
#include "png_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace qv::test {
namespace {

// Big-endian 32-bit read, the byte order PNG uses for lengths, sizes and CRCs.
std::uint32_t read_u32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// Picks whichever neighbour is closest to left + up - up_left, breaking ties in the order left,
// up, up-left; left 10, up 20, up_left 15 give estimate 15 and distances 5, 5, 0, so up_left wins.
std::uint8_t paeth(int left, int up, int up_left) {
    const int estimate = left + up - up_left;
    const int to_left = std::abs(estimate - left);
    const int to_up = std::abs(estimate - up);
    const int to_up_left = std::abs(estimate - up_left);
    if (to_left <= to_up && to_left <= to_up_left) return static_cast<std::uint8_t>(left);
    if (to_up <= to_up_left) return static_cast<std::uint8_t>(up);
    return static_cast<std::uint8_t>(up_left);
}

}  // namespace

std::variant<RgbaImage, std::string> read_rgba_png(const std::vector<std::uint8_t>& file) {
    constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), file.begin())) {
        return std::string("no PNG signature");
    }
    RgbaImage image;
    std::vector<std::uint8_t> compressed;
    bool ended = false;
    std::size_t at = kSignature.size();
    while (!ended) {
        // Each chunk needs 12 bytes of framing (length, type, CRC); the subtraction cannot wrap
        // because at never passes file.size().
        if (file.size() - at < 12) return std::string("truncated chunk");
        const std::uint32_t length = read_u32(&file[at]);
        // Written as a subtraction rather than at + 12 + length so a huge length field cannot
        // overflow the check.
        if (file.size() - at - 12 < length) return std::string("truncated chunk data");
        const std::string_view type(reinterpret_cast<const char*>(&file[at + 4]), 4);
        const std::uint8_t* data = &file[at + 8];
        // The CRC covers the type and data bytes but not the length field.
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), &file[at + 4], length + 4);
        if (crc != read_u32(data + length)) return "bad CRC in chunk " + std::string(type);
        if (type == "IHDR") {
            if (length != 13) return std::string("bad IHDR length");
            image.width = static_cast<int>(read_u32(data));
            image.height = static_cast<int>(read_u32(data + 4));
            // Bytes 8 to 12 of the header must give bit depth 8, colour type 6, and zero
            // compression, filter and interlace methods.
            if (data[8] != 8 || data[9] != 6 || data[10] != 0 || data[11] != 0 || data[12] != 0) {
                return std::string("not 8-bit RGBA without interlace");
            }
        } else if (type == "IDAT") {
            compressed.insert(compressed.end(), data, data + length);
        } else if (type == "IEND") {
            // Chunk types other than these three are skipped after their CRC check.
            ended = true;
        }
        at += 12 + length;
    }
    // Data past IEND is refused, and a file without IHDR leaves the size at zero, which the next
    // check catches.
    if (at != file.size()) return std::string("bytes after IEND");
    if (image.width < 1 || image.height < 1) return std::string("no IHDR");

    const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
    // Each row inflates to one filter byte plus width*4 bytes; a 2x2 image expects 2*(8+1) = 18
    // bytes.
    uLongf raw_size = static_cast<uLongf>((stride + 1) * static_cast<std::size_t>(image.height));
    std::vector<std::uint8_t> raw(raw_size);
    const uLongf expected = raw_size;
    // uncompress updates raw_size, so comparing it to the original size refuses data that inflates
    // short.
    if (uncompress(raw.data(), &raw_size, compressed.data(), static_cast<uLong>(compressed.size())) != Z_OK ||
        raw_size != expected) {
        return std::string("IDAT does not inflate to the image size");
    }
    image.pixels.resize(stride * static_cast<std::size_t>(image.height));
    for (std::size_t row = 0; row < static_cast<std::size_t>(image.height); ++row) {
        const std::uint8_t filter = raw[row * (stride + 1)];
        const std::uint8_t* in = &raw[row * (stride + 1) + 1];
        std::uint8_t* out = &image.pixels[row * stride];
        // The row above is read from already decoded output, because filters predict from
        // reconstructed bytes; the first row has none and uses zeros.
        const std::uint8_t* above = row > 0 ? out - stride : nullptr;
        for (std::size_t i = 0; i < stride; ++i) {
            // The left neighbour is the same channel one pixel, four bytes, back; before the first
            // pixel it counts as zero.
            const int left = i >= 4 ? out[i - 4] : 0;
            const int up = above ? above[i] : 0;
            const int up_left = (above && i >= 4) ? above[i - 4] : 0;
            int predicted = 0;
            switch (filter) {
                case 0: predicted = 0; break;
                case 1: predicted = left; break;
                case 2: predicted = up; break;
                case 3: predicted = (left + up) / 2; break;
                case 4: predicted = paeth(left, up, up_left); break;
                default: return "unknown filter " + std::to_string(filter);
            }
            // The cast wraps the sum modulo 256, as PNG filtering requires.
            out[i] = static_cast<std::uint8_t>(in[i] + predicted);
        }
    }
    return image;
}

}  // namespace qv::test
