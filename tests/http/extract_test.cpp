/*
 * Tests the request extractors: read_json_record fits a JSON body to a RecordSpec, read_text_body
 * and read_raw_body return the body, and read_query_record fits the query string. Each gives
 * either the values or a ready text/plain error Response inside an OrReply. The tables pin the
 * statuses and texts: 415 for a wrong content type, judged first; 413 for an oversized body; 400
 * with a position for unreadable JSON; 422 for a wrong shape. form_decode and fit_record are
 * tested alone, and the last tests go through a test::TestServer to show the server's body limit
 * and the extractor's one together.
 */
#include "http/extract.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <variant>

#include "http/router.hpp"
#include "json/reader.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace qv::http {
namespace {

// Each spec names the record, as quoted in shape messages, and lists its fields in order; that
// order fixes a field's position in the array form and its index in RecordValues.
const RecordSpec kLanMode{"LanModeBody", {{"enabled", FieldKind::boolean}}};
const RecordSpec kDebugLogging{"DebugLoggingBody", {{"minutes", FieldKind::unsigned_integer}}};
const RecordSpec kWrite{"WriteBody", {{"deviceId", FieldKind::text}, {"command", FieldKind::text}}};
const RecordSpec kWriteQuery{"WriteQuery", {{"deviceId", FieldKind::text}, {"cmd", FieldKind::text}}};
// The third value false makes fresh optional: it may be missing, unlike every field of the other
// specs.
const RecordSpec kPortsQuery{"PortsQuery", {{"fresh", FieldKind::text, false}}};

// Start of every 400 reply for JSON text that cannot be read.
constexpr const char* kParsePrefix = "Failed to parse the request body as JSON: ";
// Start of every 422 reply for JSON that reads but does not fit the spec.
constexpr const char* kShapePrefix = "Failed to deserialize the JSON body into the target type: ";
// The whole body of every 413 reply, from the extractors and from the server alike.
constexpr const char* kTooLarge = "Failed to buffer the request body: length limit exceeded";

// With no content type the request has no Content-Type header at all, which differs from an empty
// one.
Request body_request(std::optional<std::string> content_type, std::string body) {
    Request request;
    request.method = "POST";
    request.target = "/";
    if (content_type) request.headers.add("Content-Type", *content_type);
    request.body = std::move(body);
    return request;
}

// Only the target matters to read_query_record here.
Request query_request(std::string target) {
    Request request;
    request.method = "GET";
    request.target = std::move(target);
    return request;
}

// Null when the extractor produced values, otherwise the error reply.
template <class T>
const Response* reply_of(const OrReply<T>& result) {
    return std::get_if<Response>(&result);
}

void expect_plain_text(const Response& reply) {
    // Every error reply is text/plain with the charset kTextPlain names.
    EXPECT_EQ(reply.headers.get("content-type"), std::optional<std::string_view>(kTextPlain));
}

// ---- JSON records --------------------------------------------------------------------------

struct JsonRow {
    const char* name;
    const RecordSpec* spec;
    std::optional<std::string> content_type;
    std::string body;
    int status;            // 200: the record is read
    std::string expected;  // reply body; for status 400 only its start
};

// The bare media type; the rows vary its case, spacing and parameters.
const std::string kJson = "application/json";

void PrintTo(const JsonRow& row, std::ostream* os) { *os << row.name; }

class HttpExtractJsonTest : public ::testing::TestWithParam<JsonRow> {};

TEST_P(HttpExtractJsonTest, Reply) {
    const auto& row = GetParam();
    auto result = read_json_record(body_request(row.content_type, row.body), *row.spec);
    const Response* reply = reply_of(result);
    // Status 200 rows must come back as values. In the table a too-long array is refused as
    // unreadable text (400) but a too-short one as a wrong shape (422), and an integer past the
    // u64 range, like 18446744073709551616, is read as floating point and refused as such.
    if (row.status == 200) {
        EXPECT_EQ(reply, nullptr) << (reply ? reply->body : "");
        return;
    }
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->status, row.status);
    expect_plain_text(*reply);
    // Only the start is compared for 400, as the rest names where reading stopped.
    if (row.status == 400) {
        EXPECT_EQ(reply->body.rfind(row.expected, 0), 0u) << reply->body;
        // Faults of the JSON text say where they were found.
        EXPECT_TRUE(reply->body.find(" at line ") != std::string::npos) << reply->body;
    } else {
        // Every other status must match the whole body.
        EXPECT_EQ(reply->body, row.expected);
    }
}

std::string deep(std::size_t levels) {
    // levels nested empty arrays, so deep(2) is "[[]]". Placed inside an object, which adds a
    // level: deep(127) makes 128 levels and is read, deep(128) makes 129 and hits the recursion
    // limit.
    return std::string(levels, '[') + std::string(levels, ']');
}

// The content-type rows show the media type compared without case, spaces trimmed, parameters
// after ';' ignored and any "+json" suffix accepted, while text/json, application/x-json and
// application/jsonx get 415. Only the first JSON value is read, so trailing text, even invalid
// bytes or a second object of the wrong shape, is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpExtractJsonTest,
    ::testing::Values(
        // Content type
        JsonRow{"json", &kLanMode, kJson, R"({"enabled":true})", 200, ""},
        JsonRow{"json_charset", &kLanMode, "application/json; charset=utf-8", R"({"enabled":true})", 200, ""},
        JsonRow{"json_upper_case", &kLanMode, "Application/JSON", R"({"enabled":true})", 200, ""},
        JsonRow{"json_spaces", &kLanMode, " application/json ;charset=utf-8", R"({"enabled":true})", 200, ""},
        JsonRow{"plus_json", &kLanMode, "application/vnd.api+json", R"({"enabled":true})", 200, ""},
        JsonRow{"plus_json_params", &kLanMode, "application/merge-patch+json; q=1", R"({"enabled":true})", 200, ""},
        JsonRow{"no_type", &kLanMode, std::nullopt, R"({"enabled":true})", 415,
                "Expected request with `Content-Type: application/json`"},
        JsonRow{"text_plain", &kLanMode, "text/plain", R"({"enabled":true})", 415,
                "Expected request with `Content-Type: application/json`"},
        JsonRow{"text_json", &kLanMode, "text/json", R"({"enabled":true})", 415,
                "Expected request with `Content-Type: application/json`"},
        JsonRow{"json_prefix_only", &kLanMode, "application/jsonx", R"({"enabled":true})", 415,
                "Expected request with `Content-Type: application/json`"},
        JsonRow{"x_json", &kLanMode, "application/x-json", R"({"enabled":true})", 415,
                "Expected request with `Content-Type: application/json`"},
        JsonRow{"empty_type", &kLanMode, "", R"({"enabled":true})", 415,
                "Expected request with `Content-Type: application/json`"},
        // The content type is judged before the body: even an empty one gets 415.
        JsonRow{"no_type_empty_body", &kLanMode, std::nullopt, "", 415,
                "Expected request with `Content-Type: application/json`"},
        // Broken JSON
        JsonRow{"empty_body", &kLanMode, kJson, "", 400, kParsePrefix},
        JsonRow{"blank_body", &kLanMode, kJson, "  \n", 400, kParsePrefix},
        JsonRow{"unclosed", &kLanMode, kJson, R"({"enabled":true)", 400, kParsePrefix},
        JsonRow{"bad_literal", &kLanMode, kJson, R"({"enabled":tru})", 400, kParsePrefix},
        JsonRow{"bom", &kLanMode, kJson, "\xEF\xBB\xBF{\"enabled\":true}", 400, kParsePrefix},
        JsonRow{"too_deep", &kLanMode, kJson, "{\"enabled\":true,\"x\":" + deep(128) + "}", 400,
                kParsePrefix + std::string("recursion limit exceeded")},
        JsonRow{"deep_at_limit", &kLanMode, kJson, "{\"enabled\":true,\"x\":" + deep(127) + "}", 200, ""},
        JsonRow{"array_too_long", &kLanMode, kJson, "[true,false]", 400, kParsePrefix},
        JsonRow{"array_too_long_two", &kWrite, kJson, R"(["a","b","c"])", 400, kParsePrefix},
        // Only the first value is read.
        JsonRow{"text_after_value", &kLanMode, kJson, "{\"enabled\":true} tail \xff{{{", 200, ""},
        JsonRow{"second_object", &kDebugLogging, kJson, R"({"minutes":5}{"minutes":"x"})", 200, ""},
        // Wrong shape
        JsonRow{"missing", &kLanMode, kJson, "{}", 422, kShapePrefix + std::string("missing field `enabled`")},
        JsonRow{"other_case_key", &kLanMode, kJson, R"({"Enabled":true})", 422,
                kShapePrefix + std::string("missing field `enabled`")},
        JsonRow{"missing_first_of_two", &kWrite, kJson, "{}", 422,
                kShapePrefix + std::string("missing field `deviceId`")},
        JsonRow{"missing_second_of_two", &kWrite, kJson, R"({"deviceId":"COM3"})", 422,
                kShapePrefix + std::string("missing field `command`")},
        JsonRow{"duplicate", &kLanMode, kJson, R"({"enabled":true,"enabled":true})", 422,
                kShapePrefix + std::string("duplicate field `enabled`")},
        JsonRow{"duplicate_second_field", &kWrite, kJson, R"({"deviceId":"a","command":"b","command":"c"})",
                422, kShapePrefix + std::string("duplicate field `command`")},
        JsonRow{"array_too_short", &kLanMode, kJson, "[]", 422,
                kShapePrefix + std::string("invalid length 0, expected struct LanModeBody with 1 element")},
        JsonRow{"array_too_short_two", &kWrite, kJson, R"(["COM3"])", 422,
                kShapePrefix + std::string("invalid length 1, expected struct WriteBody with 2 elements")},
        JsonRow{"top_level_integer", &kLanMode, kJson, "5", 422,
                kShapePrefix + std::string("invalid type: integer `5`, expected struct LanModeBody")},
        JsonRow{"top_level_string", &kWrite, kJson, R"("x")", 422,
                kShapePrefix + std::string("invalid type: string \"x\", expected struct WriteBody")},
        JsonRow{"top_level_null", &kLanMode, kJson, "null", 422,
                kShapePrefix + std::string("invalid type: null, expected struct LanModeBody")},
        JsonRow{"string_for_boolean", &kLanMode, kJson, R"({"enabled":"true"})", 422,
                kShapePrefix + std::string("enabled: invalid type: string \"true\", expected a boolean")},
        JsonRow{"number_for_boolean", &kLanMode, kJson, R"({"enabled":1})", 422,
                kShapePrefix + std::string("enabled: invalid type: integer `1`, expected a boolean")},
        JsonRow{"null_for_boolean", &kLanMode, kJson, R"({"enabled":null})", 422,
                kShapePrefix + std::string("enabled: invalid type: null, expected a boolean")},
        JsonRow{"negative_minutes", &kDebugLogging, kJson, R"({"minutes":-1})", 422,
                kShapePrefix + std::string("minutes: invalid value: integer `-1`, expected u64")},
        JsonRow{"fraction_minutes", &kDebugLogging, kJson, R"({"minutes":1.5})", 422,
                kShapePrefix + std::string("minutes: invalid type: floating point `1.5`, expected u64")},
        JsonRow{"exponent_minutes", &kDebugLogging, kJson, R"({"minutes":1e3})", 422,
                kShapePrefix + std::string("minutes: invalid type: floating point `1000.0`, expected u64")},
        JsonRow{"wrong_type_in_array", &kWrite, kJson, R"(["COM3",5])", 422,
                kShapePrefix + std::string("command: invalid type: integer `5`, expected a string")},
        JsonRow{"object_for_text", &kWrite, kJson, R"({"deviceId":{},"command":"x"})", 422,
                kShapePrefix + std::string("deviceId: invalid type: map, expected a string")},
        // Accepted shapes
        JsonRow{"array_form", &kLanMode, kJson, "[true]", 200, ""},
        JsonRow{"array_form_two", &kWrite, kJson, R"([ "COM3" , "L0\n" ])", 200, ""},
        JsonRow{"unknown_keys", &kLanMode, kJson, R"({"extra":[1,{}],"enabled":false,"more":null})", 200, ""},
        JsonRow{"unknown_key_twice", &kLanMode, kJson, R"({"x":1,"x":2,"enabled":false})", 200, ""},
        JsonRow{"nested_duplicate", &kLanMode, kJson, R"({"enabled":true,"x":{"a":1,"a":2}})", 200, ""},
        JsonRow{"max_minutes", &kDebugLogging, kJson, R"({"minutes":18446744073709551615})", 200, ""},
        JsonRow{"minutes_overflow", &kDebugLogging, kJson, R"({"minutes":18446744073709551616})", 422,
                kShapePrefix + std::string("minutes: invalid type: floating point `1.8446744073709552e+19`, "
                                           "expected u64")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpExtractJsonValuesTest, FieldsComeBackInDeclaredOrder) {
    auto object = read_json_record(body_request(kJson, R"({"command":"L0","deviceId":"COM3"})"), kWrite);
    ASSERT_FALSE(reply_of(object));
    // The body lists command before deviceId, yet index 0 is deviceId: values come back in the
    // spec's order, not the body's.
    EXPECT_EQ(std::get<RecordValues>(object).text(0), "COM3");
    EXPECT_EQ(std::get<RecordValues>(object).text(1), "L0");

    // The array form fills the fields by position, giving the same values.
    auto array = read_json_record(body_request(kJson, R"(["COM3","L0"])"), kWrite);
    ASSERT_FALSE(reply_of(array));
    EXPECT_EQ(std::get<RecordValues>(array).text(0), "COM3");
    EXPECT_EQ(std::get<RecordValues>(array).text(1), "L0");

    auto flag = read_json_record(body_request(kJson, "[false]"), kLanMode);
    ASSERT_FALSE(reply_of(flag));
    EXPECT_FALSE(std::get<RecordValues>(flag).flag(0));

    // 18446744073709551615, the largest unsigned 64-bit value, arrives exactly rather than through
    // floating point.
    auto count = read_json_record(body_request(kJson, R"({"minutes":18446744073709551615})"), kDebugLogging);
    ASSERT_FALSE(reply_of(count));
    EXPECT_EQ(std::get<RecordValues>(count).count(0), 18446744073709551615ull);
}

TEST(HttpExtractJsonValuesTest, TooLongArrayNamesWhereTheExtraValueStarts) {
    auto result = read_json_record(body_request(kJson, "[true, \n  false]"), kLanMode);
    ASSERT_TRUE(reply_of(result));
    EXPECT_EQ(reply_of(result)->status, 400);
    EXPECT_TRUE(reply_of(result)->body.ends_with(" at line 2 column 3")) << reply_of(result)->body;

    // Commas inside nested values and strings are not element separators.
    auto nested = read_json_record(body_request(kJson, R"(["a,]",["x","y"],{"k":"v,w"}])"), kWrite);
    ASSERT_TRUE(reply_of(nested));
    EXPECT_EQ(reply_of(nested)->status, 400);
    // Column 18 is where the third element, the object, begins: "a,]" spans columns 2 to 6 and the
    // nested array 8 to 16, so the commas inside them did not count.
    EXPECT_TRUE(reply_of(nested)->body.ends_with(" at line 1 column 18")) << reply_of(nested)->body;
}

// ---- JSON faults quoted in the reply -------------------------------------------------------

// nlohmann's own decoder, independent of the extractor's.
bool is_valid_utf8(const std::string& text) {
    // With nlohmann's default strict handling, dump() throws type_error on invalid UTF-8, so a
    // normal return means valid text; the empty check cannot fail, as a dumped string keeps its
    // quotes.
    try {
        return !nlohmann::json(text).dump().empty();
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

struct QuotedFaultRow {
    const char* name;
    // Sent with kLanMode; each body makes the reader stop partway.
    std::string body;
    std::string quoted;  // the reply's "last read" part, as UTF-8
};

void PrintTo(const QuotedFaultRow& row, std::ostream* os) { *os << row.name; }

class HttpExtractQuotedFaultTest : public ::testing::TestWithParam<QuotedFaultRow> {};

// The reader quotes the bytes where it stopped; the text/plain reply says charset=utf-8, so bytes
// that are not UTF-8 come back as U+FFFD and valid text comes back as it was sent.
TEST_P(HttpExtractQuotedFaultTest, ReplyIsValidUtf8) {
    const auto& row = GetParam();
    auto result = read_json_record(body_request(kJson, row.body), kLanMode);
    ASSERT_TRUE(reply_of(result));
    const Response& reply = *reply_of(result);
    EXPECT_EQ(reply.status, 400);
    expect_plain_text(reply);
    EXPECT_TRUE(is_valid_utf8(reply.body)) << reply.body;
    EXPECT_EQ(reply.body.rfind(kParsePrefix, 0), 0u) << reply.body;
    // The quote ends where the reader stopped, and the column follows it.
    EXPECT_NE(reply.body.find("; last read: '" + row.quoted + "' at line 1 column "), std::string::npos)
        << reply.body;
}

// Expected quotes keep valid bytes and put one replacement character for each invalid part.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpExtractQuotedFaultTest,
    ::testing::Values(
        QuotedFaultRow{"bad_byte_in_literal", "{\"enabled\":tru\xFF}", "\"enabled\":tru\xEF\xBF\xBD"},
        QuotedFaultRow{"bad_byte_in_string", "{\"enabled\":\"ab\xFF\"}", "\"ab\xEF\xBF\xBD"},
        QuotedFaultRow{"cut_sequence_in_string", "{\"enabled\":\"\xE2\x82\"}", "\"\xEF\xBF\xBD\""},
        // The reader stops after the first byte of a valid character that cannot start a value.
        QuotedFaultRow{"first_byte_of_a_character", "{\"enabled\":\xC3\xA9}", "\"enabled\":\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpExtractParseMessageTest, ValidMessageIsPassedOnByteForByte) {
    // Valid multi-byte text followed by an escape the reader refuses, so the reader's own message
    // quotes only valid text.
    const std::string body = "{\"enabled\":\"\xC3\xA9\xE2\x82\xAC\\q\"}";
    // whole_text off, as the extractor reads only the first value; the reply must then equal the
    // prefix plus this message unchanged.
    auto parsed = qv::json::read(body, {.whole_text = false});
    ASSERT_TRUE(std::holds_alternative<qv::json::ReadError>(parsed));
    auto result = read_json_record(body_request(kJson, body), kLanMode);
    ASSERT_TRUE(reply_of(result));
    EXPECT_EQ(reply_of(result)->body, kParsePrefix + std::get<qv::json::ReadError>(parsed).message);
}

// ---- Body size and read faults, shared by every body reader ----------------------------------

TEST(HttpExtractBodyLimitTest, TwoMebibytesAreReadOneByteMoreIsNot) {
    // Valid JSON padded with trailing spaces to exactly kDefaultBodyLimit bytes, so only its size
    // could make a reader refuse it.
    std::string at_limit = R"({"enabled":true})";
    at_limit.resize(kDefaultBodyLimit, ' ');
    EXPECT_FALSE(reply_of(read_json_record(body_request(kJson, at_limit), kLanMode)));
    EXPECT_FALSE(reply_of(read_text_body(body_request(std::nullopt, at_limit))));
    EXPECT_FALSE(reply_of(read_raw_body(body_request(std::nullopt, at_limit))));

    // One byte over the limit.
    std::string over = at_limit + " ";
    auto json = read_json_record(body_request(kJson, over), kLanMode);
    auto text = read_text_body(body_request(std::nullopt, over));
    auto raw = read_raw_body(body_request(std::nullopt, over));
    // All three readers refuse it alike: 413 with the same text and content type.
    for (const Response* reply : {reply_of(json), reply_of(text), reply_of(raw)}) {
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->status, 413);
        EXPECT_EQ(reply->body, kTooLarge);
        expect_plain_text(*reply);
    }
    // The content type is still judged first.
    auto untyped = read_json_record(body_request("text/plain", over), kLanMode);
    ASSERT_TRUE(reply_of(untyped));
    EXPECT_EQ(reply_of(untyped)->status, 415);
}

TEST(HttpExtractBodyLimitTest, BodyThatTheServerCouldNotReadIsRefused) {
    // The body is empty; only body_error tells the readers the server failed to read it.
    Request over = body_request(kJson, "");
    // The length-limit error becomes 413; any other text, as in broken, gives 400 with that text
    // after "Failed to buffer the request body: ".
    over.body_error = std::string(kLengthLimitExceeded);
    Request broken = body_request(kJson, "");
    broken.body_error = "partial message";

    for (const auto& [request, status, body] :
         {std::tuple{over, 413, std::string(kTooLarge)},
          std::tuple{broken, 400, std::string("Failed to buffer the request body: partial message")}}) {
        auto json = read_json_record(request, kLanMode);
        auto text = read_text_body(request);
        auto raw = read_raw_body(request);
        for (const Response* reply : {reply_of(json), reply_of(text), reply_of(raw)}) {
            ASSERT_NE(reply, nullptr);
            EXPECT_EQ(reply->status, status);
            EXPECT_EQ(reply->body, body);
        }
    }
}

// ---- Text and raw bodies ------------------------------------------------------------------

struct TextRow {
    const char* name;
    std::string body;
    // Whether read_text_body must accept the bytes; read_raw_body accepts every row.
    bool valid;
};

void PrintTo(const TextRow& row, std::ostream* os) { *os << row.name; }

class HttpExtractTextTest : public ::testing::TestWithParam<TextRow> {};

TEST_P(HttpExtractTextTest, Utf8IsRequired) {
    const auto& row = GetParam();
    auto result = read_text_body(body_request(std::nullopt, row.body));
    if (row.valid) {
        ASSERT_FALSE(reply_of(result)) << reply_of(result)->body;
        // The text comes back byte for byte, NUL included.
        EXPECT_EQ(std::get<std::string>(result), row.body);
    } else {
        ASSERT_TRUE(reply_of(result));
        EXPECT_EQ(reply_of(result)->status, 400);
        // Only the start is fixed; the rest describes the fault.
        EXPECT_EQ(reply_of(result)->body.rfind("Request body didn't contain valid UTF-8: ", 0), 0u)
            << reply_of(result)->body;
        expect_plain_text(*reply_of(result));
    }
    // Raw bodies take any bytes.
    auto raw = read_raw_body(body_request(std::nullopt, row.body));
    ASSERT_FALSE(reply_of(raw));
    EXPECT_EQ(std::get<std::string>(raw), row.body);
}

// Valid rows cover empty text, a NUL byte and characters of each length; invalid rows cover stray,
// cut, overlong, surrogate, out-of-range and five-byte forms, as their names say.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpExtractTextTest,
    ::testing::Values(TextRow{"empty", "", true}, TextRow{"ascii_with_newline", "hello\nworld", true},
                      TextRow{"nul_byte", std::string("a\0b", 3), true},
                      TextRow{"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
                      TextRow{"highest_code_point", "\xF4\x8F\xBF\xBF", true},
                      TextRow{"lone_continuation", "a\x80", false}, TextRow{"ff_byte", "\xFF", false},
                      TextRow{"truncated_at_end", "ok\xE2\x82", false},
                      TextRow{"bad_continuation", "\xE2\x28\xA1", false},
                      TextRow{"overlong_slash", "\xC0\xAF", false},
                      TextRow{"overlong_three_bytes", "\xE0\x80\xAF", false},
                      TextRow{"surrogate", "\xED\xA0\x80", false},
                      TextRow{"above_unicode", "\xF4\x90\x80\x80", false},
                      TextRow{"five_byte_form", "\xF8\x88\x80\x80\x80", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Query records ------------------------------------------------------------------------

struct QueryRow {
    const char* name;
    const RecordSpec* spec;
    std::string target;
    std::vector<std::optional<std::string>> values;  // empty: refused with `refusal`
    std::string refusal;
};

void PrintTo(const QueryRow& row, std::ostream* os) { *os << row.name; }

class HttpExtractQueryTest : public ::testing::TestWithParam<QueryRow> {};

TEST_P(HttpExtractQueryTest, Values) {
    const auto& row = GetParam();
    auto result = read_query_record(query_request(row.target), *row.spec);
    // An empty values list marks a row that must be refused with 400.
    if (row.values.empty()) {
        ASSERT_TRUE(reply_of(result));
        EXPECT_EQ(reply_of(result)->status, 400);
        EXPECT_EQ(reply_of(result)->body, "Failed to deserialize query string: " + row.refusal);
        expect_plain_text(*reply_of(result));
        return;
    }
    ASSERT_FALSE(reply_of(result)) << reply_of(result)->body;
    const auto& record = std::get<RecordValues>(result);
    // One value per spec field, in spec order.
    ASSERT_EQ(record.values.size(), row.values.size());
    for (std::size_t i = 0; i < row.values.size(); ++i) {
        // optional_text gives nullopt for an absent optional field and the decoded text otherwise.
        EXPECT_EQ(record.optional_text(i), row.values[i]) << "field " << i;
    }
}

using V = std::vector<std::optional<std::string>>;

// Keys and values are both form-decoded before use. A key without '=' gets an empty value, later
// '=' signs stay in the value, empty parts and unknown keys are skipped, and invalid escapes are
// kept as written. A key that decodes to a field already seen is a duplicate, and a present but
// empty optional field is "" rather than absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpExtractQueryTest,
    ::testing::Values(
        QueryRow{"plain", &kWriteQuery, "/tcode/write?deviceId=COM3&cmd=L050", V{"COM3", "L050"}, ""},
        QueryRow{"form_decoded", &kWriteQuery, "/w?deviceId=COM%203&cmd=L0+50%25%0A", V{"COM 3", "L0 50%\n"}, ""},
        QueryRow{"encoded_plus", &kWriteQuery, "/w?deviceId=a%2Bb&cmd=%2b", V{"a+b", "+"}, ""},
        QueryRow{"encoded_key", &kWriteQuery, "/w?device%49d=a&c%6Dd=b", V{"a", "b"}, ""},
        QueryRow{"key_without_equals", &kWriteQuery, "/w?deviceId&cmd=", V{"", ""}, ""},
        QueryRow{"equals_in_value", &kWriteQuery, "/w?deviceId=a=b&cmd=c", V{"a=b", "c"}, ""},
        QueryRow{"empty_parts", &kWriteQuery, "/w?&&deviceId=a&&cmd=b&", V{"a", "b"}, ""},
        QueryRow{"unknown_keys_twice", &kWriteQuery, "/w?x=1&x=2&deviceId=a&cmd=b", V{"a", "b"}, ""},
        QueryRow{"bad_escapes_kept", &kWriteQuery, "/w?deviceId=%zz%&cmd=%4", V{"%zz%", "%4"}, ""},
        QueryRow{"utf8_escapes", &kWriteQuery, "/w?deviceId=%C3%A9&cmd=%E2%82%AC", V{"\xC3\xA9", "\xE2\x82\xAC"}, ""},
        QueryRow{"invalid_utf8_replaced", &kWriteQuery, "/w?deviceId=%FF&cmd=a%C3", V{"\xEF\xBF\xBD", "a\xEF\xBF\xBD"}, ""},
        QueryRow{"missing_first", &kWriteQuery, "/w?cmd=x", V{}, "missing field `deviceId`"},
        QueryRow{"missing_both", &kWriteQuery, "/w", V{}, "missing field `deviceId`"},
        QueryRow{"missing_second", &kWriteQuery, "/w?deviceId=a", V{}, "missing field `cmd`"},
        QueryRow{"other_case_key", &kWriteQuery, "/w?DeviceId=a&cmd=b", V{}, "missing field `deviceId`"},
        QueryRow{"duplicate", &kWriteQuery, "/w?deviceId=a&cmd=b&deviceId=a", V{}, "duplicate field `deviceId`"},
        QueryRow{"duplicate_encoded", &kWriteQuery, "/w?cmd=a&c%6Dd=b&deviceId=x", V{}, "duplicate field `cmd`"},
        QueryRow{"optional_absent", &kPortsQuery, "/tcode/ports", V{std::nullopt}, ""},
        QueryRow{"optional_empty_query", &kPortsQuery, "/tcode/ports?", V{std::nullopt}, ""},
        QueryRow{"optional_without_value", &kPortsQuery, "/tcode/ports?fresh", V{""}, ""},
        QueryRow{"optional_value", &kPortsQuery, "/tcode/ports?fresh=1", V{"1"}, ""},
        QueryRow{"optional_duplicate", &kPortsQuery, "/tcode/ports?fresh=1&fresh=1", V{}, "duplicate field `fresh`"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DecodeRow {
    // in is the encoded text, out the exact bytes form_decode must return.
    std::string in;
    std::string out;
};

// Prints the input quoted, as these rows have no name.
void PrintTo(const DecodeRow& row, std::ostream* os) { *os << '"' << row.in << '"'; }

class HttpFormDecodeTest : public ::testing::TestWithParam<DecodeRow> {};

// Invalid UTF-8 is replaced as standard lossy decoders do: one U+FFFD per maximal invalid part.
TEST_P(HttpFormDecodeTest, Decodes) { EXPECT_EQ(form_decode(GetParam().in), GetParam().out) << GetParam().in; }

// The replacement character as the decoder writes it, once per invalid part.
const std::string kR = "\xEF\xBF\xBD";

// '+' becomes a space; a '%' not followed by two hex digits is kept as written, so "%%41" keeps
// the first '%' and decodes the rest to "%A". The decoded bytes are then checked as UTF-8, and the
// kR values in each row count its maximal invalid parts.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpFormDecodeTest,
    ::testing::Values(DecodeRow{"", ""}, DecodeRow{"a+b", "a b"}, DecodeRow{"%41%62", "Ab"},
                      DecodeRow{"%", "%"}, DecodeRow{"%4", "%4"}, DecodeRow{"%%41", "%A"},
                      DecodeRow{"%4G", "%4G"}, DecodeRow{"%00", std::string(1, '\0')},
                      DecodeRow{"\xC3\xA9", "\xC3\xA9"}, DecodeRow{"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
                      DecodeRow{"a%FFb", "a" + kR + "b"}, DecodeRow{"%80%80", kR + kR},
                      DecodeRow{"%E2%82", kR}, DecodeRow{"%E2%82(", kR + "("},
                      DecodeRow{"%F0%9F%98", kR}, DecodeRow{"%C0%AF", kR + kR},
                      DecodeRow{"%ED%A0%80", kR + kR + kR}, DecodeRow{"%F4%90%80%80", kR + kR + kR + kR},
                      DecodeRow{"%E0%80%AF", kR + kR + kR}, DecodeRow{"%F8%88%80%80%80", kR + kR + kR + kR + kR},
                      DecodeRow{"%C3%A9%E9", "\xC3\xA9" + kR}));

// ---- Fitting parsed values -----------------------------------------------------------------

TEST(HttpFitRecordTest, OptionalFieldsMayBeAbsentRequiredOnesNever) {
    // b is the only optional field and sits between two required ones.
    const RecordSpec spec{"Mixed", {{"a", FieldKind::text}, {"b", FieldKind::text, false}, {"c", FieldKind::text}}};

    // The second argument lists keys the parser saw more than once; none here.
    auto object = fit_record(nlohmann::json::parse(R"({"a":"x","c":"z"})"), {}, spec);
    ASSERT_TRUE(std::holds_alternative<RecordValues>(object));
    // The absent optional field is nullopt while the required field after it is still read.
    EXPECT_EQ(std::get<RecordValues>(object).optional_text(1), std::nullopt);
    EXPECT_EQ(std::get<RecordValues>(object).text(2), "z");

    // A short array must not leave the required third field without a value.
    auto short_array = fit_record(nlohmann::json::parse(R"(["x"])"), {}, spec);
    ASSERT_TRUE(std::holds_alternative<RecordFault>(short_array));
    // A one-element array fills only a; the message names all three elements, so an optional field
    // does not shorten the array form.
    EXPECT_EQ(std::get<RecordFault>(short_array).message, "invalid length 1, expected struct Mixed with 3 elements");
    EXPECT_FALSE(std::get<RecordFault>(short_array).malformed);

    auto full = fit_record(nlohmann::json::parse(R"(["x","y","z"])"), {}, spec);
    ASSERT_TRUE(std::holds_alternative<RecordValues>(full));
    // With three elements the optional field is read from the middle position.
    EXPECT_EQ(std::get<RecordValues>(full).optional_text(1), std::optional<std::string>("y"));
}

TEST(HttpFitRecordTest, DuplicatesMatterOnlyForTheRecordsFields) {
    auto value = nlohmann::json::parse(R"({"deviceId":"a","command":"b"})");
    // command is a field of kWrite, so listing it as duplicated refuses the record; other is not a
    // field.
    auto refused = fit_record(value, {"other", "command"}, kWrite);
    ASSERT_TRUE(std::holds_alternative<RecordFault>(refused));
    EXPECT_EQ(std::get<RecordFault>(refused).message, "duplicate field `command`");
    // With only an unknown key listed, the record fits.
    EXPECT_TRUE(std::holds_alternative<RecordValues>(fit_record(value, {"other"}, kWrite)));
}

// ---- Over the wire: the server's own read limit --------------------------------------------

class HttpExtractServerTest : public ::testing::Test {
protected:
    // Answers with the extractor's error reply as it is, or with "on" or "off" from the boolean
    // field.
    static Service json_echo() {
        Router router;
        router.post("/json", sync_service([](Request& request) {
            auto result = read_json_record(request, kLanMode);
            if (auto* reply = std::get_if<Response>(&result)) return std::move(*reply);
            return text_response(200, std::get<RecordValues>(result).flag(0) ? "on" : "off");
        }));
        return std::move(router).into_service();
    }
};

TEST_F(HttpExtractServerTest, DeclaredLengthOverTheServerLimitGets413) {
    test::TestServer server(json_echo());
    test::RawConnection connection(server.port());
    // Only headers are sent, declaring a length over the server's limit; the reply comes without
    // any body being written.
    ASSERT_TRUE(connection.write(
        "POST /json HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "content-length: 4194305\r\n\r\n"));
    auto reply = connection.read_reply();
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, kTooLarge);
    // The body was never read, so the connection cannot go on.
    EXPECT_TRUE(connection.closed_by_peer(std::chrono::milliseconds(2000)));
}

TEST_F(HttpExtractServerTest, DeclaredLengthOverTheServerLimitWithExpectGets413WithoutContinue) {
    test::TestServer server(json_echo());
    // raw_exchange returns every byte received, so a 100 Continue ahead of the 413 would show.
    std::string received = test::raw_exchange(
        server.port(),
        "POST /json HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "expect: 100-continue\r\ncontent-length: 5000000\r\n\r\n");
    EXPECT_EQ(received.rfind("HTTP/1.1 413", 0), 0u) << received;
    // No 100 Continue: the client is never invited to send the oversized body.
    EXPECT_EQ(received.find("100 Continue"), std::string::npos) << received;
}

TEST_F(HttpExtractServerTest, ChunkedBodyOverTheServerLimitGets413) {
    ServerLimits limits;
    // A server limit below kDefaultBodyLimit, so a chunked body crosses it with no declared
    // length.
    limits.body_limit = 1000;
    test::TestServer server(json_echo(), limits);
    std::string chunk(600, ' ');
    // Chunk sizes are hexadecimal: 258 is 600, so the two chunks carry 1200 bytes, over the 1000
    // allowed, which the server finds only while reading.
    auto reply = test::http_request(server.port(), "POST", "/json",
                                    {{"content-type", "application/json"}, {"transfer-encoding", "chunked"}},
                                    "258\r\n" + chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n");
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, kTooLarge);
}

TEST_F(HttpExtractServerTest, BodyBetweenTheTwoLimitsIsReadAndRefusedByTheExtractor) {
    // The server's default limits let a body one byte over kDefaultBodyLimit through to the
    // handler.
    test::TestServer server(json_echo());
    std::string body = R"({"enabled":true})";
    // The server reads it, and read_json_record refuses it with the same 413 text the server uses.
    body.resize(kDefaultBodyLimit + 1, ' ');
    auto refused = test::http_request(server.port(), "POST", "/json", {{"content-type", "application/json"}}, body);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, kTooLarge);

    // Cut back to exactly the limit; the trailing spaces keep it valid JSON.
    body.resize(kDefaultBodyLimit);
    auto accepted = test::http_request(server.port(), "POST", "/json", {{"content-type", "application/json"}}, body);
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, "on");
}

}  // namespace
}  // namespace qv::http
