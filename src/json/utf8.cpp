/*
 * Decodes and checks UTF-8 strictly and mends text that is not valid. decode_at reads one
 * character or one maximal invalid subpart and always moves forward at least one byte.
 * first_invalid, is_valid and lossy all walk the text with it. append encodes one code point, and
 * is_white_space tests a code point against a fixed list.
 */
#include "json/utf8.hpp"

namespace qv::utf8 {

// Checks the second byte against a range that depends on the lead byte, and checks later bytes
// against 0x80..0xBF. On a failure it returns the bytes read so far as the invalid length.
// Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 with length 2. E0 80 stops at 0x80 < 0xA0 and
// returns length 1, so the 80 is then read as an invalid part of its own.
Step decode_at(std::string_view bytes, std::size_t pos) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = at(pos);
    if (lead < 0x80) return {lead, 1};

    std::size_t need = 0;
    char32_t code = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // Leads 0x80..0xC1 and 0xF5..0xFF fall to the else branch as one invalid byte. C0 and C1 could
    // only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return {std::nullopt, 1};
    }

    std::size_t length = 1;
    for (std::size_t k = 0; k < need; ++k) {
        const std::size_t i = pos + length;
        // A sequence cut short by the end of the text counts as one invalid part: E2 82 at the end
        // gives length 2.
        if (i >= bytes.size()) return {std::nullopt, length};
        const unsigned char byte = at(i);
        const unsigned char lo = k == 0 ? low : 0x80;
        const unsigned char hi = k == 0 ? high : 0xBF;
        if (byte < lo || byte > hi) return {std::nullopt, length};
        code = (code << 6) | (byte & 0x3F);
        ++length;
    }
    return {code, length};
}

std::optional<std::size_t> first_invalid(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Step step = decode_at(bytes, pos);
        if (!step.code) return pos;
        pos += step.length;
    }
    return std::nullopt;
}

bool is_valid(std::string_view bytes) { return !first_invalid(bytes).has_value(); }

// Copies the valid prefix in one piece and then decodes the rest step by step. Each invalid
// subpart becomes one U+FFFD, so E0 80 turns into two replacement characters.
std::string lossy(std::string_view bytes) {
    const std::optional<std::size_t> bad = first_invalid(bytes);
    if (!bad) return std::string(bytes);
    std::string text(bytes.substr(0, *bad));
    text.reserve(bytes.size() + 16);
    for (std::size_t pos = *bad; pos < bytes.size();) {
        const Step step = decode_at(bytes, pos);
        if (step.code) {
            text.append(bytes.substr(pos, step.length));
        } else {
            text += kReplacementCharacter;
        }
        pos += step.length;
    }
    return text;
}

// Example: U+20AC gives E2 82 AC, since 0x20AC >> 12 = 2, (0x20AC >> 6) & 0x3F = 2 and 0x20AC &
// 0x3F = 0x2C.
void append(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace qv::utf8
