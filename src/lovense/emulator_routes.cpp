/*
 * Serves the emulated toy API's GET routes and turns their query values into 0..100 levels for
 * forward_intensity. Level routes read v from the query, scale the raw 0..20 value by five with
 * rounding, and clamp the result. /Function parses a comma-separated action list, and Stop
 * forwards 0. Toy-list routes return one fixed toy whose map is embedded as JSON text. Unmatched
 * requests are logged with a bounded body preview and answered with 404.
 */
#include "lovense/emulator_routes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/logger.hpp"
#include "core/text_forms.hpp"
#include "http/extract.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"
#include "lovense/forwarding.hpp"

namespace qv {

namespace {

// The single toy id, used both as the toy's id field and as its key in the toys map.
constexpr std::string_view kToyId = "qvlnk1";

// One code point decoded from valid UTF-8 at `pos`; nothing for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> code_point_at(std::string_view s, std::size_t pos) {
    const utf8::Step step = utf8::decode_at(s, pos);
    if (!step.code) return std::nullopt;
    return std::pair{*step.code, step.length};
}

std::string_view trim_unicode_space(std::string_view s) {
    while (!s.empty()) {
        auto first = code_point_at(s, 0);
        if (!first || !utf8::is_white_space(first->first)) break;
        s.remove_prefix(first->second);
    }
    while (!s.empty()) {
        // Step back over continuation bytes to the start of the last code point.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
        auto last = code_point_at(s, start);
        // Trimming stops when the tail is invalid, or when the decoded code point does not end
        // exactly at the string's end, so a malformed tail is kept.
        if (!last || start + last->second != s.size() || !utf8::is_white_space(last->first)) break;
        s.remove_suffix(last->second);
    }
    return s;
}

std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        // Every separator yields a piece, so "a,,b" gives "a", "" and "b", and an empty text gives
        // one empty piece.
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string escaped_quoted(const std::string& text) {
    std::string form = debug_form(text);  // Some("...")
    // debug_form wraps the quoted text in Some(...); dropping the first five characters and the
    // last one leaves only the quoted part.
    return form.substr(5, form.size() - 6);
}

std::string describe_query(const QueryMap& query) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : query) {
        if (!first) out += ", ";
        first = false;
        out += escaped_quoted(key) + ": " + escaped_quoted(value);
    }
    return out + "}";
}

http::Response toy_list_reply() { return http::json_response(200, json::compact(lovense_toy_list())); }

// The three level routes differ only in their log lines.
http::Response level_route(http::Request& request, std::string_view line_start, std::string_view line_end) {
    // A missing or malformed v gives raw 0, which sets the toy to level 0.
    const std::int64_t raw = read_level_param(read_query_map(request));
    log_line(std::string(line_start) + std::to_string(raw) + std::string(line_end));
    // scale_raw_level does not clamp, so raw 30 (giving 150) and raw -4 (giving -20) end here as
    // 100 and 0.
    forward_intensity(std::clamp<std::int64_t>(scale_raw_level(raw), 0, 100));
    return lovense_ok_reply();
}

}  // namespace

QueryMap read_query_map(const http::Request& request) {
    QueryMap map;
    const auto query = request.query();
    if (!query) return map;
    for (const std::string_view part : split_query(*query)) {
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        // A key with no "=" maps to an empty value, and a later repeat of a key overwrites the
        // earlier one.
        std::string value = eq == std::string_view::npos ? std::string() : http::form_decode(part.substr(eq + 1));
        map.insert_or_assign(http::form_decode(part.substr(0, eq)), std::move(value));
    }
    return map;
}

std::optional<std::int64_t> parse_strict_int64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulated on the negative side, which holds one value more than the positive side.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Checks that value * 10 - digit stays at or above the minimum before computing it. For
        // example, after 922337203685477580, a final digit 8 is allowed and reaches the minimum,
        // while 9 fails.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart, so "9223372036854775808" is rejected while
    // "-9223372036854775808" is accepted.
    if (value == kMin) return std::nullopt;
    return -value;
}

std::int64_t round_saturating(double value) {
    // NaN maps to 0 rather than to either end of the range.
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    // 2^63 is exactly representable; everything at or past it is out of range.
    if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (rounded < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

std::int64_t scale_raw_level(std::int64_t raw) {
    // Rounding absorbs double error; for example, raw 7 computes a value near 35 and rounds to 35.
    return round_saturating(static_cast<double>(raw) / 20.0 * 100.0);
}

std::int64_t read_level_param(const QueryMap& query) {
    auto found = query.find("v");
    // Lowercase wins when both keys are present.
    if (found == query.end()) found = query.find("V");
    if (found == query.end()) return 0;
    return parse_strict_int64(found->second).value_or(0);
}

FunctionAction parse_function_action(std::string_view action) {
    std::int64_t max = 0;
    bool matched = false;
    // Pieces are applied in order. For example, "Vibrate:10,Rotate:4,Stop" reaches 10, and then
    // Stop resets it, giving a match at level 0, while "Stop,Vibrate:4" gives level 20.
    for (const std::string_view raw_piece : split_at(action, ',')) {
        const std::string_view piece = trim_unicode_space(raw_piece);
        const std::size_t colon = piece.find(':');
        if (colon == std::string_view::npos) {
            if (piece == "Stop") {
                max = 0;
                matched = true;
            }
            continue;
        }
        const std::string_view name = piece.substr(0, colon);
        const auto value = parse_strict_int64(piece.substr(colon + 1));
        // Pieces with other names or non-integer values are skipped and do not set matched.
        if (!value || (name != "Vibrate" && name != "Rotate" && name != "Pump")) continue;
        // max starts at 0, so negative values never lower it.
        max = std::max(max, *value);
        matched = true;
    }
    // The level stays 0 when nothing matched, and callers check matched before forwarding.
    return FunctionAction{matched, scale_raw_level(max)};
}

nlohmann::ordered_json lovense_toy_list() {
    nlohmann::ordered_json toy;
    toy["battery"] = 100;
    toy["id"] = kToyId;
    toy["name"] = "max";
    toy["nickName"] = "Quorvalink";
    toy["status"] = "1";
    nlohmann::ordered_json toys;
    toys[std::string(kToyId)] = std::move(toy);

    nlohmann::ordered_json data;
    data["appType"] = "remote";
    data["platform"] = "mac";
    data["toys"] = json::compact(toys);  // a text that clients parse a second time

    nlohmann::ordered_json reply;
    reply["code"] = 200;
    reply["data"] = std::move(data);
    reply["type"] = "OK";
    return reply;
}

http::Response lovense_ok_reply() { return http::json_response(200, R"({"code":200,"type":"OK"})"); }

http::Response lovense_root(http::Request&) {
    log_line("[lovense] GET /, returning toy list (server identity)");
    return toy_list_reply();
}

http::Response lovense_get_toys(http::Request&) {
    log_line("[lovense] GET /GetToys, returning toy list");
    return toy_list_reply();
}

http::Response lovense_get_vibrate(http::Request& request) {
    return level_route(request, "[lovense] GET /Vibrate v=", " (raw=0-20)");
}

http::Response lovense_get_rotate(http::Request& request) {
    return level_route(request, "[lovense] GET /Rotate v=", "");
}

http::Response lovense_get_pump(http::Request& request) {
    return level_route(request, "[lovense] GET /Pump v=", "");
}

http::Response lovense_get_stop(http::Request&) {
    log_line("[lovense] GET /Stop");
    forward_intensity(0);
    return lovense_ok_reply();
}

http::Response lovense_get_function(http::Request& request) {
    const QueryMap query = read_query_map(request);
    const auto found = query.find("action");
    const std::string action = found == query.end() ? std::string() : found->second;
    log_line("[lovense] GET /Function action=\"" + bounded_outside_text(action) + "\"");
    const FunctionAction parsed = parse_function_action(action);
    // An action with no recognised piece forwards nothing, whereas Stop forwards 0.
    if (parsed.matched) forward_intensity(parsed.level);
    return lovense_ok_reply();
}

http::Response lovense_get_preset(http::Request& request) {
    // Preset only logs its query; no level is forwarded.
    log_line("[lovense] GET /Preset " + bounded_outside_text(describe_query(read_query_map(request))));
    return lovense_ok_reply();
}

http::Response lovense_fallback(http::Request& request) {
    auto body = http::read_raw_body(request);
    // A refusal from reading the body is returned as it is.
    if (auto* refusal = std::get_if<http::Response>(&body)) return std::move(*refusal);
    log_line("[lovense] UNMATCHED " + bounded_outside_text(request.method) + " " + bounded_outside_text(request.target) +
             " body=" + body_preview(std::get<std::string>(body), kFallbackPreviewLimit));
    return http::text_response(404, "not handled by Quorvalink Helper Lovense emulator");
}

}  // namespace qv
