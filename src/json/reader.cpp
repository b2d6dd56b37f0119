#include "json/reader.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <unordered_set>

#include "json/utf8.hpp"

namespace qv::json {
namespace {

using nlohmann::json;

// The library's string hash is the same in every process, so a client could precompute repeated
// keys that all land in one bucket and make the duplicate check quadratic again. Mixing in a salt
// drawn once per process spreads them.
struct SaltedKeyHash {
    std::size_t operator()(const std::string& key) const {
        static const std::uint64_t salt = [] {
            std::random_device source;
            return (std::uint64_t{source()} << 32) ^ source();
        }();
        std::uint64_t h = std::hash<std::string>{}(key) ^ salt;
        h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
        h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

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

    // The member is made here and its value written in place, like nlohmann's own builder. The
    // object's map already tells whether the key came before.
    bool key(json::string_t& k) {
        auto& members = stack_.back()->get_ref<json::object_t&>();
        auto [member, first_occurrence] = members.try_emplace(std::move(k));
        if (!first_occurrence) {
            if (stack_.size() == 1) note_duplicate(member->first);
            if (stack_.size() == 2 && top_member_key_ != nullptr) note_member_with_duplicate();
        }
        member_key_ = &member->first;
        member_value_ = &member->second;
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
    Document take() {
        return Document{std::move(root_), std::move(duplicates_), std::move(members_with_duplicates_)};
    }

private:
    // One hash lookup per repeated key: its second occurrence lists it, later ones do not.
    void note_duplicate(const std::string& k) {
        if (listed_duplicates_.insert(k).second) duplicates_.push_back(k);
    }

    // The open object is the value of the top-level member `top_member_key_`.
    void note_member_with_duplicate() {
        if (top_member_listed_) return;
        top_member_listed_ = true;
        if (listed_members_.insert(*top_member_key_).second) members_with_duplicates_.push_back(*top_member_key_);
    }

    bool put(json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
        } else {
            *member_value_ = std::move(v);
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
                slot = &(*member_value_ = std::move(container));
            }
        }
        // A container opened as a top-level member's value: remember that member's name.
        if (stack_.size() == 1) {
            top_member_key_ = root_.is_object() ? member_key_ : nullptr;
            top_member_listed_ = false;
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
    json* member_value_ = nullptr;                 // value of the key just read, in its object
    const std::string* member_key_ = nullptr;      // that key, as stored in its object (map keys stay put)
    const std::string* top_member_key_ = nullptr;  // top-level member whose value is open, if any
    bool top_member_listed_ = false;
    std::vector<std::string> duplicates_;
    std::unordered_set<std::string, SaltedKeyHash> listed_duplicates_;
    std::vector<std::string> members_with_duplicates_;
    std::unordered_set<std::string, SaltedKeyHash> listed_members_;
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

std::string describe(const std::string& what) {
    // nlohmann's texts look like "[json.exception.parse_error.101] parse error at line 1, column 2:
    // syntax error while parsing value - unexpected end of input; ...". Keep the part after the colon.
    auto colon = what.find(": ");
    std::string core = colon == std::string::npos ? what : what.substr(colon + 2);
    if (core.empty()) core = "invalid JSON";
    // nlohmann quotes the bytes it read last, as they came; replies carry the message as UTF-8 text.
    return utf8::lossy(core);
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
