#pragma once
// UTF-8 as every reader of outside text sees it: strict decoding (no overlong forms, no surrogates,
// nothing above U+10FFFF), and U+FFFD for each maximal invalid subpart, as lossy decoders do.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::utf8 {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

struct Step {
    std::optional<char32_t> code;  // nothing: an invalid sequence
    std::size_t length = 0;        // of the character, or of the maximal invalid subpart (at least 1)
};

// The character that starts at `pos` (< bytes.size()).
Step decode_at(std::string_view bytes, std::size_t pos);

bool is_valid(std::string_view bytes);

// Where the first invalid sequence starts; nothing for valid text.
std::optional<std::size_t> first_invalid(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

void append(std::string& out, char32_t code);

// The White_Space property of Unicode.
bool is_white_space(char32_t code);

}  // namespace qv::utf8
