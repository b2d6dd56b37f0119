/*
 * Gives request targets and outside bytes the forms used in logs and debug output. It splits a
 * target into path and query, percent-decodes query values, redacts the token parameter, and
 * renders bytes in several forms: valid UTF-8 with controls escaped, valid UTF-8 as it is, a
 * quoted preview, or Some("...")/None. Decoding goes through utf8::decode_at, whose Step carries
 * an optional code point and a byte length; a missing code point is an invalid sequence and shows
 * as U+FFFD. The byte-bounded appenders return how many input bytes they consumed, so callers
 * compare that with the input size to learn whether the text was cut.
 */
#include "core/text_forms.hpp"

#include <algorithm>
#include <cstdint>

#include "json/utf8.hpp"

namespace qv {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";              // U+2026

// Returns -1 for any non-hex character, which makes percent_decode_query_value reject the whole
// value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Characters that the debug form writes as \u{..}: controls, separators other than the space,
// format characters, private-use characters and noncharacters. Exact for U+0000..U+00FF, which
// is all that decoded query values can hold; beyond that unassigned code points are not tracked.
bool is_printable(char32_t c) {
    // C0 controls, DEL, the C1 controls, U+00A0 and U+00AD are not printable; every other code
    // point below U+0100 is.
    if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
    if (c < 0x100) return true;
    if ((c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F) return false;
    if (c == 0x0890 || c == 0x0891 || c == 0x08E2 || c == 0x1680 || c == 0x180E) return false;
    if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
    if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
    if ((c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF0 && c <= 0xFFFB)) return false;
    // The mask catches the last two code points of every plane, e.g. U+FFFE, U+FFFF, U+1FFFE and
    // U+1FFFF.
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
    if (c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F)) return false;
    if ((c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A)) return false;
    if (c >= 0xE0000) return false;  // tags, variation selectors supplement, private use planes
    return true;
}

void append_hex(std::string& out, char32_t code) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string digits;
    // The do-while makes code 0 still give "0". Digits are prepended without padding, e.g. 0x1F
    // gives "1f".
    do {
        digits.insert(digits.begin(), kDigits[code & 0xF]);
        code >>= 4;
    } while (code != 0);
    out += digits;
}

}  // namespace

std::string_view target_path(std::string_view target) {
    // A target with no '?' is taken whole; "?a=1" has an empty path and so gives "/".
    const std::string_view path = target.substr(0, target.find('?'));
    return path.empty() ? std::string_view("/") : path;
}

std::optional<std::string_view> target_query(std::string_view target) {
    const std::size_t mark = target.find('?');
    // "/x?" gives an empty query, which differs from nullopt for no '?' at all.
    if (mark == std::string_view::npos) return std::nullopt;
    return target.substr(mark + 1);
}

std::vector<std::string_view> split_query(std::string_view query) {
    std::vector<std::string_view> parts;
    while (true) {
        // Example: "a=1&&b" gives "a=1", "" and "b"; an empty query gives one empty part.
        const std::size_t amp = query.find('&');
        parts.push_back(query.substr(0, amp));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return parts;
}

std::optional<std::string> percent_decode_query_value(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto byte = static_cast<unsigned char>(raw[i]);
        // A '%' followed by fewer than two characters, such as a trailing "%4", is kept literally,
        // but a full-length escape with a non-hex digit fails the whole decode.
        if (byte == '%' && raw.size() - i >= 3) {
            const int high = hex_value(raw[i + 1]);
            const int low = hex_value(raw[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // The decoded byte is appended as a code point from 0 to 255, so "%C3%A9" becomes
            // U+00C3 U+00A9, not one two-byte character.
            utf8::append(out, static_cast<char32_t>(high * 16 + low));
            i += 2;
        } else {
            // Raw bytes are widened the same way, so a raw non-ASCII byte also becomes a
            // U+0080..U+00FF character.
            utf8::append(out, byte);
        }
    }
    return out;
}

std::string redact_token_param(std::string_view part) {
    // Only a part starting exactly with "token=" is redacted; "Token=1" or "xtoken=1" stays as it
    // is.
    if (part.starts_with("token=")) return "token=REDACTED";
    return std::string(part);
}

std::string shown_path(std::string_view target) {
    std::string shown(target_path(target));
    const auto query = target_query(target);
    if (!query) return shown;
    shown += '?';
    bool first = true;
    // Parts are rejoined with '&' in their order, empty ones included, so only the token's value
    // changes.
    for (const auto part : split_query(*query)) {
        if (!first) shown += '&';
        first = false;
        shown += redact_token_param(part);
    }
    return shown;
}

std::string control_escape(char32_t code) {
    switch (code) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            break;
    }
    const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    if (!control && code != 0x2028 && code != 0x2029) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string escape = "\\u";
    // Four digits suffice, because only code points up to U+2029 reach this line.
    for (int shift = 12; shift >= 0; shift -= 4) escape += kDigits[(code >> shift) & 0xF];
    return escape;
}

std::size_t append_shown_text(std::string& out, std::string_view bytes, std::size_t limit) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const utf8::Step step = utf8::decode_at(bytes, pos);
        const std::string escape = step.code ? control_escape(*step.code) : std::string();
        const std::string_view form = !step.code       ? utf8::kReplacementCharacter
                                      : escape.empty() ? bytes.substr(pos, step.length)
                                                       : std::string_view(escape);
        // The right side is the room left, 0 once out is already past the limit. A form that does
        // not fit ends the loop, so the cut falls between characters, and pos reports how much was
        // consumed.
        if (form.size() > limit - std::min(limit, out.size())) break;
        out += form;
        pos += step.length;
    }
    return pos;
}

std::size_t append_valid_text(std::string& out, std::string_view bytes, std::size_t limit) {
    const std::size_t room = limit - std::min(limit, out.size());
    // Up to the first invalid sequence, or to a character that the bound cuts in two, the bytes
    // go as they are; the loop decodes only from there.
    const std::string_view head = bytes.substr(0, room);
    // Example: 10 bytes of room and 20 bytes of valid ASCII keep 10 bytes here; the loop then
    // finds the next character too big and returns 10.
    std::size_t pos = utf8::first_invalid(head).value_or(head.size());
    out.append(head.substr(0, pos));
    while (pos < bytes.size()) {
        const utf8::Step step = utf8::decode_at(bytes, pos);
        const std::string_view form = step.code ? bytes.substr(pos, step.length) : utf8::kReplacementCharacter;
        if (form.size() > limit - std::min(limit, out.size())) break;
        out += form;
        pos += step.length;
    }
    return pos;
}

std::string body_preview(std::string_view bytes, std::size_t limit) {
    if (bytes.empty()) return {};
    std::string out = "\"";
    // The limit bounds the input bytes shown, not the output, which escapes can make longer.
    append_shown_text(out, bytes.substr(0, limit), std::string::npos);
    // Example: a 100-byte body with limit 40 ends in "…[+60B]" before the closing quote.
    if (bytes.size() > limit) {
        out += kEllipsis;
        out += "[+";
        out += std::to_string(bytes.size() - limit);
        out += "B]";
    }
    out += '"';
    return out;
}

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    // Only the quote, the backslash and the tab are escaped; other control bytes and invalid UTF-8
    // pass through unchanged.
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string debug_form(const std::optional<std::string>& text) {
    if (!text) return "None";
    const std::string_view bytes = *text;
    std::string out = "Some(\"";
    for (std::size_t pos = 0; pos < bytes.size();) {
        const utf8::Step step = utf8::decode_at(bytes, pos);
        // An invalid sequence maps to 0xFFFD only so that it reaches the default branch, which
        // writes the replacement character for it.
        const char32_t code = step.code.value_or(0xFFFD);
        switch (code) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (!step.code) {
                    out += utf8::kReplacementCharacter;
                } else if (is_printable(code)) {
                    out.append(bytes.substr(pos, step.length));
                } else {
                    out += "\\u{";
                    append_hex(out, code);
                    out += '}';
                }
        }
        pos += step.length;
    }
    out += "\")";
    return out;
}

}  // namespace qv
