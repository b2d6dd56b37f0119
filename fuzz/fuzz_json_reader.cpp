// The strict JSON reader against nlohmann's own parser: the same verdict and the same value,
// except where the reader is stricter on purpose (a byte-order mark, nesting beyond the bound).
// The duplicate keys it reports are exactly the top-level keys that occur more than once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "support/fuzz_check.hpp"

namespace {

using nlohmann::json;
using qv::fuzz::expect;

// Walks the text with nlohmann's event parser, keeping only the deepest nesting and how often
// each top-level key occurs.
struct Census {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::map<std::string, int> top_level_keys;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        if (depth == 1) ++top_level_keys[k];
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool open() {
        deepest = std::max(deepest, ++depth);
        return true;
    }
    bool close() {
        --depth;
        return true;
    }
};

bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

bool ends_with_position(std::string_view message) {
    auto at = message.rfind(" at line ");
    auto column = message.rfind(" column ");
    if (at == std::string_view::npos || column == std::string_view::npos || column < at) return false;
    auto digits = message.substr(column + 8);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = qv::json::read(text);

    if (const auto* error = std::get_if<qv::json::ReadError>(&result)) {
        expect(ends_with_position(error->message), "an error ends with its position", error->message);
        // Replies carry the message as UTF-8 text.
        expect(qv::fuzz::valid_utf8(error->message), "an error message is valid UTF-8", error->message);
    }

    Census census;
    const bool nlohmann_accepts = json::sax_parse(text, &census, json::input_format_t::json, true);
    const bool should_accept = nlohmann_accepts && !starts_with_bom(text) && census.deepest <= qv::json::kDefaultMaxDepth;
    const auto* doc = std::get_if<qv::json::Document>(&result);
    expect((doc != nullptr) == should_accept, doc ? "accepted what it should refuse" : "refused what it should accept");
    if (!doc) return 0;

    // Both accept and the nesting is bounded, so comparing (which recurses) is safe.
    const json expected = json::parse(text);
    expect(doc->value == expected, "the same value as nlohmann's parse");

    std::vector<std::string> repeated;
    for (const auto& [key, count] : census.top_level_keys) {
        if (count > 1) repeated.push_back(key);
    }
    std::vector<std::string> reported = doc->duplicate_top_level_keys;
    std::sort(reported.begin(), reported.end());
    expect(reported == repeated, "duplicate keys: each repeated top-level key, once");

    // Reading only the first value stops before what follows it.
    const std::string followed = std::string(text) + " ]";
    const auto first = qv::json::read(followed, qv::json::ReadOptions{.whole_text = false});
    const auto* first_doc = std::get_if<qv::json::Document>(&first);
    expect(first_doc != nullptr && first_doc->value == expected, "the first value is read alone");
    return 0;
}
