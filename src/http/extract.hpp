#pragma once
// Readers of request bodies and query strings into records. A request that cannot be read gets
// the reply the reader returns in place of the record: 415, 413, 400 or 422 with a plain-text reason.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/message.hpp"

namespace qv::http {

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

template <class T>
using OrReply = std::variant<T, Response>;

enum class FieldKind { boolean, unsigned_integer, text };

struct FieldSpec {
    std::string name;
    FieldKind kind = FieldKind::text;
    bool required = true;
};

// A record as the readers see it: its name ("LanModeBody") and its fields in declared order.
struct RecordSpec {
    std::string name;
    std::vector<FieldSpec> fields;
};

using FieldValue = std::variant<bool, std::uint64_t, std::string>;

struct RecordValues {
    std::vector<std::optional<FieldValue>> values;  // one per field, in declared order

    bool flag(std::size_t i) const { return std::get<bool>(*values.at(i)); }
    std::uint64_t count(std::size_t i) const { return std::get<std::uint64_t>(*values.at(i)); }
    const std::string& text(std::size_t i) const { return std::get<std::string>(*values.at(i)); }
    std::optional<std::string> optional_text(std::size_t i) const;
};

// JSON body: content type, size limit, well-formed JSON (the first value; what follows is not
// looked at), then the record's shape. Objects and arrays of the fields in order are accepted.
OrReply<RecordValues> read_json_record(const Request& request, const RecordSpec& spec);

// Form-decoded query string ("+" is a space; keys without "=" have the empty value).
OrReply<RecordValues> read_query_record(const Request& request, const RecordSpec& spec);

// Whole body as UTF-8 text.
OrReply<std::string> read_text_body(const Request& request);

// Whole body as bytes.
OrReply<std::string> read_raw_body(const Request& request);

// Fitting a parsed JSON value to a record, for callers that read JSON from elsewhere. The error
// text is the reader's message ("missing field `enabled`", ...); `malformed` marks faults that count
// as broken JSON rather than a wrong shape (an array longer than the record).
struct RecordFault {
    std::string message;
    bool malformed = false;
};
std::variant<RecordValues, RecordFault> fit_record(const nlohmann::json& value,
                                                   const std::vector<std::string>& duplicate_keys,
                                                   const RecordSpec& spec);

// Form decoding of one query component, as browsers encode forms.
std::string form_decode(std::string_view component);

}  // namespace qv::http
