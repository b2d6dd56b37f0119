// Request targets, query values and bodies as the bridge reads them: decoded values and texts are
// valid UTF-8, the pieces of a target put back together give the target, no token survives in
// the form that log lines show, outside text in a log line holds no control character, and every
// refusal is UTF-8 text.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.hpp"
#include "core/text_forms.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"
#include "support/fuzz_check.hpp"

namespace {

using qv::fuzz::expect;
using qv::fuzz::no_terminal_control;
using qv::fuzz::valid_utf8;
namespace http = qv::http;

// Maps each byte to the code point of the same value. A byte below 0x80 stays as it is; a higher
// byte becomes 0xC0|b>>6 then 0x80|b&0x3F, so 0xE9 becomes C3 A9.
std::string latin1_as_utf8(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// Escapes every byte, ASCII included, as %XX in upper case; "ab" becomes "%61%62".
std::string percent_encoded(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

void check_target(std::string_view target) {
    const std::string_view path = qv::target_path(target);
    const auto query = qv::target_query(target);
    // An empty target, or one starting with '?', takes no path, so only the query must give it
    // back; for example, "/a?b=1" is rebuilt as "/a" + "?b=1".
    const std::string rebuilt = std::string(target.starts_with('?') || target.empty() ? "" : path) +
                                (query ? "?" + std::string(*query) : "");
    expect(rebuilt == target, "path and query give back the target", target);
    if (!query) return;

    const std::vector<std::string_view> parts = qv::split_query(*query);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "&" : "") + std::string(parts[i]);
    expect(joined == *query, "the parts of a query give back the query", *query);

    // Only parts starting with "token=" are checked, and each must be exactly token=REDACTED.
    const std::string shown = qv::shown_path(target);
    const auto shown_query = qv::target_query(shown);
    expect(shown_query.has_value(), "a shown target keeps its query", shown);
    for (auto part : qv::split_query(*shown_query)) {
        if (part.starts_with("token=")) expect(part == "token=REDACTED", "no token in a shown target", shown);
    }
    for (auto part : parts) {
        // percent_decode_query_value may give nothing, and only a value it gives is checked;
        // form_decode always gives a string.
        const auto decoded = qv::percent_decode_query_value(part);
        if (decoded) expect(valid_utf8(*decoded), "a decoded query value is valid UTF-8", part);
        expect(valid_utf8(http::form_decode(part)), "a form-decoded component is valid UTF-8", part);
    }
}

void check_texts(std::string_view bytes, std::size_t limit) {
    // Because every byte is escaped, each %XX must decode as one Latin-1 code point; byte FF
    // becomes "%FF", which decodes to C3 BF.
    const auto decoded = qv::percent_decode_query_value(percent_encoded(bytes));
    expect(decoded == latin1_as_utf8(bytes), "percent-encoded bytes decode as Latin-1");

    const std::string preview = qv::body_preview(bytes, limit);
    expect(valid_utf8(preview), "a body preview is valid UTF-8", preview);
    expect(preview.find('\n') == std::string::npos, "a body preview is one line", preview);
    if (bytes.empty()) expect(preview.empty(), "an empty body has no preview");
    // A non-empty preview is wrapped in double quotes, the form fuzz_outside_text strips before
    // comparing.
    if (!bytes.empty()) expect(preview.size() >= 2 && preview.front() == '"' && preview.back() == '"', "a preview is quoted");

    const std::string debug = qv::debug_form(std::string(bytes));
    expect(valid_utf8(debug), "a debug form is valid UTF-8", debug);
    // Every byte must be at least 0x20 and not DEL, so bytes at 0x80 and above, which UTF-8 needs,
    // are allowed.
    for (char c : debug) {
        const auto b = static_cast<unsigned char>(c);
        expect(b >= 0x20 && b != 0x7F, "a debug form holds no control character", debug);
    }
    // Quoting is checked only on input that is already valid UTF-8.
    if (valid_utf8(bytes)) expect(valid_utf8(qv::quoted_text(bytes)), "quoting keeps UTF-8 valid");

    for (const std::string& shown : {qv::bounded_outside_text(bytes), preview}) {
        expect(no_terminal_control(shown), "outside text in a log line holds no control character", shown);
    }
}

void check_reply(const http::Response& reply) {
    // Every refusal from the readers must be a 4xx reply with a UTF-8 body.
    expect(reply.status >= 400 && reply.status < 500, "a refusal is a 4xx reply");
    expect(valid_utf8(reply.body), "a refusal is valid UTF-8", reply.body);
}

const http::RecordSpec& spec_of(int index) {
    using http::FieldKind;
    // The first two specs each have one field, a boolean and an unsigned integer. The third mixes
    // a text field with an unsigned and a boolean field.
    static const http::RecordSpec kSpecs[] = {
        {"LanModeBody", {{"enabled", FieldKind::boolean, true}}},
        {"DebugLoggingBody", {{"minutes", FieldKind::unsigned_integer, true}}},
        {"Mixed", {{"name", FieldKind::text, true}, {"count", FieldKind::unsigned_integer, false},
                   {"on", FieldKind::boolean, false}}},
    };
    return kSpecs[index];
}

void check_readers(FuzzedDataProvider& input) {
    // The empty entry means no Content-Type header is sent at all, and "text/plain" is not JSON.
    static const char* const kTypes[] = {"application/json", "application/json; charset=utf-8",
                                         "text/plain", "application/vnd.x+json", ""};
    const http::RecordSpec& spec = spec_of(input.ConsumeIntegralInRange<int>(0, 2));
    http::Request request;
    request.method = "POST";
    const char* type = kTypes[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kTypes) - 1)];
    if (*type != '\0') request.headers.add("Content-Type", type);
    // The "/x?" prefix means the target always has a query for read_query_record.
    request.target = "/x?" + input.ConsumeRandomLengthString(256);
    request.body = input.ConsumeRemainingBytesAsString();

    auto record = http::read_json_record(request, spec);
    if (auto* reply = std::get_if<http::Response>(&record)) {
        check_reply(*reply);
    } else {
        const auto& values = std::get<http::RecordValues>(record).values;
        // On success there is one optional value per field, in the spec's order.
        expect(values.size() == spec.fields.size(), "one value per field");
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (spec.fields[i].required) expect(values[i].has_value(), "a required field has a value");
            if (values[i] && spec.fields[i].kind == http::FieldKind::text) {
                expect(valid_utf8(std::get<std::string>(*values[i])), "a text field is valid UTF-8");
            }
        }
    }

    auto query = http::read_query_record(request, spec);
    if (auto* reply = std::get_if<http::Response>(&query)) {
        check_reply(*reply);
    } else {
        for (const auto& value : std::get<http::RecordValues>(query).values) {
            // std::get<std::string> throws for any other alternative, so this also requires every
            // query value to be held as text, whatever the field's kind.
            if (value) expect(valid_utf8(std::get<std::string>(*value)), "a query field is valid UTF-8");
        }
    }

    auto text = http::read_text_body(request);
    if (auto* reply = std::get_if<http::Response>(&text)) {
        check_reply(*reply);
        // A body above kDefaultBodyLimit may be refused for its size alone, so the UTF-8 condition
        // is checked only at or under the limit.
        if (request.body.size() <= http::kDefaultBodyLimit) {
            expect(!valid_utf8(request.body), "only a body that is not UTF-8 is refused as text");
        }
    } else {
        // An accepted text body is returned unchanged.
        expect(std::get<std::string>(text) == request.body, "a text body is the body");
        expect(valid_utf8(request.body), "a text body is valid UTF-8");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The first byte picks one of the three checks, and the rest of the input goes to that check.
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            check_target(input.ConsumeRemainingBytesAsString());
            break;
        case 1: {
            const auto limit = input.ConsumeIntegralInRange<std::size_t>(0, 600);
            check_texts(input.ConsumeRemainingBytesAsString(), limit);
            break;
        }
        default:
            check_readers(input);
            break;
    }
    return 0;
}
