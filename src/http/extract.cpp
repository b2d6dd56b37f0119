/*
 * Turns requests into RecordValues, or into a ready error Response. A JSON body passes a
 * content-type check, the shared size and buffering faults and the JSON reader. fit_record then
 * maps an object by key, or an array by position, onto the spec's fields. Query strings are split
 * on '&', form-decoded and matched by key. The text and raw readers share the same size check.
 * Messages name the field or record at fault.
 */
#include "http/extract.hpp"

#include <algorithm>
#include <cctype>

#include "json/reader.hpp"
#include "json/utf8.hpp"

namespace qv::http {
namespace {

using nlohmann::json;

// Bytes go through unsigned char before tolower, since a negative char argument is undefined
// behaviour.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Uses the part before any ';', trimmed and lowercased, so "Application/JSON; charset=utf-8"
// passes. Suffix types such as "application/problem+json" pass too, but a bare "application/+json"
// fails the size check.
bool is_json_content_type(const Request& request) {
    auto value = request.headers.get("content-type");
    if (!value) return false;
    std::string mime = lower(trim(value->substr(0, value->find(';'))));
    auto slash = mime.find('/');
    if (slash == std::string::npos || mime.substr(0, slash) != "application") return false;
    std::string_view subtype = std::string_view(mime).substr(slash + 1);
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// Size and read faults shared by every body reader.
std::optional<Response> body_fault(const Request& request) {
    // A fault recorded while buffering wins over the size check. kLengthLimitExceeded gives 413;
    // any other fault gives 400 with its text.
    if (request.body_error) {
        if (*request.body_error == kLengthLimitExceeded) {
            return text_response(413, "Failed to buffer the request body: length limit exceeded");
        }
        return text_response(400, "Failed to buffer the request body: " + *request.body_error);
    }
    // Checked even when buffering reported no fault, so any body over kDefaultBodyLimit (2 MiB)
    // gets 413.
    if (request.body.size() > kDefaultBodyLimit) {
        return text_response(413, "Failed to buffer the request body: length limit exceeded");
    }
    return std::nullopt;
}

// Strings are shown through dump, so quotes and escapes appear as JSON writes them.
std::string describe_value(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_unsigned:
        case json::value_t::number_integer: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string expected_of(FieldKind kind) {
    switch (kind) {
        case FieldKind::boolean: return "a boolean";
        case FieldKind::unsigned_integer: return "u64";
        case FieldKind::text: return "a string";
    }
    return "a value";
}

// Nothing is coerced: a string "true" is no boolean and a numeric string is no number.
// is_number_unsigned holds only for values stored unsigned, so negative and fractional numbers
// never fit unsigned_integer.
std::optional<FieldValue> convert(const json& v, FieldKind kind) {
    switch (kind) {
        case FieldKind::boolean:
            if (v.is_boolean()) return FieldValue(v.get<bool>());
            break;
        case FieldKind::unsigned_integer:
            if (v.is_number_unsigned()) return FieldValue(v.get<std::uint64_t>());
            break;
        case FieldKind::text:
            if (v.is_string()) return FieldValue(v.get<std::string>());
            break;
    }
    return std::nullopt;
}

std::string array_description(const RecordSpec& spec) {
    std::size_t n = spec.fields.size();
    return "struct " + spec.name + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Only a signed integer reaches here for an unsigned field, since unsigned ones convert. So -1 for
// a field named count reads "count: invalid value: integer `-1`, expected u64".
std::variant<RecordValues, RecordFault> wrong_type(const FieldSpec& field, const json& v) {
    std::string what = v.is_number_integer() && field.kind == FieldKind::unsigned_integer
                           ? "invalid value: "
                           : "invalid type: ";
    return RecordFault{field.name + ": " + what + describe_value(v) + ", expected " + expected_of(field.kind)};
}

std::variant<RecordValues, RecordFault> fit_object(const json& value,
                                                   const std::vector<std::string>& duplicates,
                                                   const RecordSpec& spec) {
    // Duplicates are checked before anything else, and only for keys that name fields. A repeated
    // unknown key passes, while a repeated field fails ahead of any missing or type fault.
    for (const auto& field : spec.fields) {
        if (std::find(duplicates.begin(), duplicates.end(), field.name) != duplicates.end()) {
            return RecordFault{"duplicate field `" + field.name + "`"};
        }
    }
    RecordValues out;
    for (const auto& field : spec.fields) {
        // Keys outside the spec are ignored, and fields are visited in declared order, so the
        // first missing or mistyped field is the one reported.
        auto found = value.find(field.name);
        if (found == value.end()) {
            if (field.required) return RecordFault{"missing field `" + field.name + "`"};
            // An absent optional field keeps its slot as nullopt, so indexes into values always
            // match spec.fields.
            out.values.emplace_back(std::nullopt);
            continue;
        }
        auto converted = convert(*found, field.kind);
        if (!converted) return wrong_type(field, *found);
        out.values.push_back(std::move(converted));
    }
    return out;
}

std::variant<RecordValues, RecordFault> fit_array(const json& value, const RecordSpec& spec) {
    // Marked malformed, so read_json_record answers 400 with a position instead of 422.
    if (value.size() > spec.fields.size()) {
        return RecordFault{"trailing elements: expected " + array_description(spec), true};
    }
    // Every field past the given values must be optional, not only the next one.
    auto unfilled = spec.fields.begin() + static_cast<std::ptrdiff_t>(value.size());
    // With fields a (required), b (optional) and c (required), the array [x] fails as "invalid
    // length 1": c is required even though b is not.
    if (std::any_of(unfilled, spec.fields.end(), [](const FieldSpec& f) { return f.required; })) {
        return RecordFault{"invalid length " + std::to_string(value.size()) + ", expected " +
                           array_description(spec)};
    }
    RecordValues out;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (i >= value.size()) {
            out.values.emplace_back(std::nullopt);
            continue;
        }
        auto converted = convert(value[i], spec.fields[i].kind);
        if (!converted) return wrong_type(spec.fields[i], value[i]);
        out.values.push_back(std::move(converted));
    }
    return out;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Called only after is_hex, so a letter here is a to f in either case; 'B' gives 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Where the value at `index` of the top-level array in `text` starts, as "at line L column C".
// The text parsed as JSON up to there, so only strings need care.
std::string array_element_position(std::string_view text, std::size_t index) {
    // read_json_record passes the field count as the index, so the position reported is that of
    // the first trailing element.
    std::size_t depth = 0;
    std::size_t separators = 0;
    bool in_string = false;
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Columns count bytes from 1, so a multibyte UTF-8 character advances the column by more
        // than one.
        if (c == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
        if (in_string) {
            // Skipping the byte after a backslash keeps an escaped quote from ending the string.
            if (c == '\\') {
                ++i;  // an escaped character is never a line break
                ++column;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (depth == 1 && separators == index && !space) break;
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ',' && depth == 1) {
            ++separators;
        }
    }
    return "at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::optional<std::string> RecordValues::optional_text(std::size_t i) const {
    // values.at throws std::out_of_range on a bad index, and std::get throws
    // std::bad_variant_access when the field holds no string.
    const auto& v = values.at(i);
    if (!v) return std::nullopt;
    return std::get<std::string>(*v);
}

std::variant<RecordValues, RecordFault> fit_record(const json& value,
                                                   const std::vector<std::string>& duplicate_keys,
                                                   const RecordSpec& spec) {
    if (value.is_object()) return fit_object(value, duplicate_keys, spec);
    if (value.is_array()) return fit_array(value, spec);
    // A bare 5 fails as "invalid type: integer `5`, expected struct " followed by the spec's name.
    return RecordFault{"invalid type: " + describe_value(value) + ", expected struct " + spec.name};
}

OrReply<RecordValues> read_json_record(const Request& request, const RecordSpec& spec) {
    if (!is_json_content_type(request)) {
        return text_response(415, "Expected request with `Content-Type: application/json`");
    }
    if (auto fault = body_fault(request)) return std::move(*fault);
    auto parsed = qv::json::read(request.body, qv::json::ReadOptions{.whole_text = false});
    if (auto* error = std::get_if<qv::json::ReadError>(&parsed)) {
        return text_response(400, "Failed to parse the request body as JSON: " + error->message);
    }
    auto& doc = std::get<qv::json::Document>(parsed);
    auto fitted = fit_record(doc.value, doc.duplicate_top_level_keys, spec);
    if (auto* fault = std::get_if<RecordFault>(&fitted)) {
        // Only an array longer than the record is malformed; every other shape fault gives 422.
        if (fault->malformed) {
            return text_response(400, "Failed to parse the request body as JSON: " + fault->message + " " +
                                          array_element_position(request.body, spec.fields.size()));
        }
        return text_response(422, "Failed to deserialize the JSON body into the target type: " + fault->message);
    }
    return std::get<RecordValues>(std::move(fitted));
}

// '+' becomes a space. A '%' is decoded only when two hex digits follow, so "%zz" or a trailing
// "%2" stay literal. Decoded bytes are never rescanned, and invalid UTF-8 goes through
// utf8::lossy.
std::string form_decode(std::string_view component) {
    std::string bytes;
    bytes.reserve(component.size());
    for (std::size_t i = 0; i < component.size(); ++i) {
        char c = component[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < component.size() && is_hex(component[i + 1]) && is_hex(component[i + 2])) {
            bytes += static_cast<char>(hex_value(component[i + 1]) * 16 + hex_value(component[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return utf8::lossy(bytes);
}

OrReply<RecordValues> read_query_record(const Request& request, const RecordSpec& spec) {
    std::string_view query = request.query().value_or("");
    RecordValues out;
    out.values.resize(spec.fields.size());
    auto refuse = [](const std::string& message) {
        return text_response(400, "Failed to deserialize query string: " + message);
    };
    while (!query.empty()) {
        auto amp = query.find('&');
        // When no '&' is left, amp is npos and substr takes the rest of the query as the last
        // part.
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty parts, as from "a=1&&b=2", are skipped.
        if (part.empty()) continue;
        auto eq = part.find('=');
        std::string key = form_decode(part.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1));
        for (std::size_t i = 0; i < spec.fields.size(); ++i) {
            if (spec.fields[i].name != key) continue;
            // A field given twice is refused even when both values are equal.
            if (out.values[i]) return refuse("duplicate field `" + key + "`");
            // Every value is stored as text whatever the field's FieldKind, so only text() and
            // optional_text() read query records.
            out.values[i] = FieldValue(std::move(value));
            break;
        }
    }
    // Required fields are checked only after the whole query is read, so a duplicate is reported
    // ahead of a missing field.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (!out.values[i] && spec.fields[i].required) {
            return refuse("missing field `" + spec.fields[i].name + "`");
        }
    }
    return out;
}

OrReply<std::string> read_text_body(const Request& request) {
    if (auto fault = body_fault(request)) return std::move(*fault);
    // The index of the first bad byte goes into the message; the body is never repaired, only
    // accepted or refused.
    if (auto bad = utf8::first_invalid(request.body)) {
        return text_response(400, "Request body didn't contain valid UTF-8: invalid utf-8 sequence from index " +
                                      std::to_string(*bad));
    }
    return request.body;
}

// Only size and buffering faults apply; the bytes are returned unchecked.
OrReply<std::string> read_raw_body(const Request& request) {
    if (auto fault = body_fault(request)) return std::move(*fault);
    return request.body;
}

}  // namespace qv::http
