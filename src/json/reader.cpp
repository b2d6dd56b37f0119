#include "json/reader.hpp"

#include <algorithm>
#include <optional>

namespace qv::json {
namespace {

using nlohmann::json;

// Builds the document like nlohmann's DOM parser, with a depth bound and duplicate tracking.
class BoundedBuilder {
public:
    explicit BoundedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
    bool string(json::string_t& v) { return put(json(std::move(v))); }
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        json& object = *stack_.back();
        if (stack_.size() == 1 && object.contains(k) &&
            std::find(duplicates_.begin(), duplicates_.end(), k) == duplicates_.end()) {
            duplicates_.push_back(k);
        }
        pending_key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        error_position_ = position;
        error_text_ = e.what();
        return false;
    }

    bool too_deep() const { return too_deep_; }
    std::optional<std::size_t> error_position() const { return error_position_; }
    const std::string& error_text() const { return error_text_; }
    Document take() { return Document{std::move(root_), std::move(duplicates_)}; }

private:
    bool put(json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
        } else {
            parent[pending_key_] = std::move(v);
        }
        return true;
    }

    bool open(json&& container) {
        if (stack_.size() >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        json* slot = nullptr;
        if (stack_.empty()) {
            root_ = std::move(container);
            slot = &root_;
        } else {
            json& parent = *stack_.back();
            if (parent.is_array()) {
                parent.push_back(std::move(container));
                slot = &parent.back();
            } else {
                slot = &(parent[pending_key_] = std::move(container));
            }
        }
        stack_.push_back(slot);
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::size_t max_depth_;
    json root_;
    std::vector<json*> stack_;
    std::string pending_key_;
    std::vector<std::string> duplicates_;
    bool too_deep_ = false;
    std::optional<std::size_t> error_position_;
    std::string error_text_;
};

std::string line_and_column(std::string_view text, std::size_t position) {
    // nlohmann reports the position one past the offending character (1-based count of chars read).
    std::size_t end = std::min(position, text.size());
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Bytes of a well-formed UTF-8 sequence starting at `at`, or 0.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (byte(i) < (i == 1 ? low : 0x80) || byte(i) > (i == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

// nlohmann quotes the bytes it read last, as they came; replies carry the message as UTF-8 text.
std::string with_invalid_bytes_replaced(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_sequence_at(text, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string describe(const std::string& what) {
    // nlohmann's texts look like "[json.exception.parse_error.101] parse error at line 1, column 2:
    // syntax error while parsing value - unexpected end of input; ...". Keep the part after the colon.
    auto colon = what.find(": ");
    std::string core = colon == std::string::npos ? what : what.substr(colon + 2);
    if (core.empty()) core = "invalid JSON";
    return with_invalid_bytes_replaced(core);
}

// Offset just past the bracket that opens nesting level `max_depth` + 1. The text parsed cleanly
// up to that bracket, so only strings need care.
std::size_t past_bracket_over(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return i + 1;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return text.size();
}

}  // namespace

std::variant<Document, ReadError> read(std::string_view text, ReadOptions options) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return ReadError{"expected value " + line_and_column(text, 1)};
    }
    BoundedBuilder builder(options.max_depth);
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                        nlohmann::json::input_format_t::json, options.whole_text);
    if (ok) return builder.take();
    if (builder.too_deep()) {
        return ReadError{"recursion limit exceeded " +
                         line_and_column(text, past_bracket_over(text, options.max_depth))};
    }
    std::size_t position = builder.error_position().value_or(text.size());
    return ReadError{describe(builder.error_text()) + " " + line_and_column(text, position)};
}

}  // namespace qv::json
