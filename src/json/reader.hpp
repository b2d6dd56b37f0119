#pragma once
// Strict JSON reading for text that comes from files and the network.
//
// nlohmann's own parser skips a byte-order mark, silently keeps the last of duplicate keys and
// recurses without limit when values are copied or dumped. This reader refuses a BOM, bounds the
// nesting depth and reports the keys that occur more than once in the top-level object, and the
// top-level members whose object value repeats a key (one hash lookup per repeat, so the time
// stays linear), so that record readers can refuse them.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::json {

inline constexpr std::size_t kDefaultMaxDepth = 128;

struct ReadOptions {
    // true: only whitespace may follow the value. false: reading stops after the first value.
    bool whole_text = true;
    std::size_t max_depth = kDefaultMaxDepth;
};

struct ReadError {
    // Reader's description, ends with "at line L column C". It may quote bytes of the text as they
    // were, invalid UTF-8 included.
    std::string message;
};

struct Document {
    nlohmann::json value;
    std::vector<std::string> duplicate_top_level_keys;  // each key listed once
    // Top-level members whose value is an object naming a key more than once (a record's
    // sub-record); each member listed once. Deeper objects are not looked at.
    std::vector<std::string> members_with_duplicate_keys;
};

std::variant<Document, ReadError> read(std::string_view text, ReadOptions options = {});

// Convenience for callers that only care whether the text is one well-formed JSON value.
inline const nlohmann::json* value_of(const std::variant<Document, ReadError>& result) {
    const auto* doc = std::get_if<Document>(&result);
    return doc ? &doc->value : nullptr;
}

}  // namespace qv::json
