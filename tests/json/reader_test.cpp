#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace qv::json {
namespace {

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

const Document* document(const std::variant<Document, ReadError>& result) {
    return std::get_if<Document>(&result);
}

std::string error_text(const std::variant<Document, ReadError>& result) {
    const auto* error = std::get_if<ReadError>(&result);
    return error ? error->message : std::string("<no error>");
}

const std::regex kPositionSuffix(".* at line [0-9]+ column [0-9]+$");

struct RefusedCase {
    const char* name;
    std::string text;
    ReadOptions options;
};

void PrintTo(const RefusedCase& row, std::ostream* os) { *os << row.name; }

class JsonReaderRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Every refusal names the reader's fault and where it was found.
TEST_P(JsonReaderRefusedTest, RefusedWithAPosition) {
    const auto& row = GetParam();
    auto result = read(row.text, row.options);
    ASSERT_FALSE(document(result)) << row.name;
    EXPECT_TRUE(std::regex_match(error_text(result), kPositionSuffix)) << error_text(result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReaderRefusedTest,
    ::testing::Values(
        RefusedCase{"empty", "", {}},
        RefusedCase{"only_space", " \n\t ", {}},
        RefusedCase{"bom", "\xEF\xBB\xBF{}", {}},
        RefusedCase{"bom_not_first_value", "\xEF\xBB\xBF{}", {.whole_text = false}},
        RefusedCase{"unclosed_object", "{\"a\":1", {}},
        RefusedCase{"bad_literal", "{\"a\":tru}", {}},
        RefusedCase{"trailing_comma", "[1,]", {}},
        RefusedCase{"single_quotes", "{'a':1}", {}},
        RefusedCase{"text_after_value", "{} x", {}},
        RefusedCase{"second_value", "{}{}", {}},
        RefusedCase{"invalid_utf8_in_string", "\"\xff\"", {}},
        RefusedCase{"too_deep", nested_arrays(kDefaultMaxDepth + 1), {}},
        RefusedCase{"too_deep_first_value", nested_arrays(kDefaultMaxDepth + 1) + "junk",
                    {.whole_text = false}},
        RefusedCase{"too_deep_small_limit", "{\"a\":[{}]}", {.whole_text = true, .max_depth = 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonReaderTest, ByteOrderMarkIsRefusedAtTheFirstColumn) {
    EXPECT_EQ(error_text(read("\xEF\xBB\xBF{}")), "expected value at line 1 column 1");
    // A BOM later in the text is just a bad byte, not silently skipped either.
    EXPECT_FALSE(document(read(" \xEF\xBB\xBF{}")));
}

TEST(JsonReaderTest, DepthLimitIsInclusive) {
    auto at_limit = read(nested_arrays(kDefaultMaxDepth));
    ASSERT_TRUE(document(at_limit)) << error_text(at_limit);
    EXPECT_TRUE(document(at_limit)->value.is_array());

    auto over = read(nested_arrays(kDefaultMaxDepth + 1));
    EXPECT_EQ(error_text(over).rfind("recursion limit exceeded", 0), 0u) << error_text(over);

    // Objects count like arrays, and the record's own object is one level.
    std::string deep_object = "{\"a\":" + nested_arrays(kDefaultMaxDepth - 1) + "}";
    EXPECT_TRUE(document(read(deep_object)));
    std::string too_deep_object = "{\"a\":" + nested_arrays(kDefaultMaxDepth) + "}";
    EXPECT_FALSE(document(read(too_deep_object)));
}

TEST(JsonReaderTest, DepthErrorPointsAtTheBracketOverTheLimit) {
    // 128 brackets are fine; the 129th, in column 129 of line 2, is one too many.
    std::string text = "\n" + nested_arrays(kDefaultMaxDepth + 1);
    EXPECT_EQ(error_text(read(text)), "recursion limit exceeded at line 2 column 129");
    // Brackets inside strings (escaped quote included) do not count: the outer array and 128
    // more from column 10.
    std::string with_string = "[\"[[\\\"[\"," + nested_arrays(kDefaultMaxDepth) + "]";
    EXPECT_EQ(error_text(read(with_string)), "recursion limit exceeded at line 1 column 137");
}

TEST(JsonReaderTest, SyntaxErrorReportsLineAndColumnOfTheFault) {
    // The bad literal starts in column 5 of line 2.
    std::string message = error_text(read("{\n\"a\":x}"));
    EXPECT_TRUE(message.ends_with(" at line 2 column 5")) << message;
}

TEST(JsonReaderTest, DuplicateTopLevelKeysAreListedOnceEach) {
    auto result = read(R"({"a":1,"b":2,"a":3,"c":{"x":1,"x":2},"b":4,"a":5})");
    ASSERT_TRUE(document(result)) << error_text(result);
    EXPECT_EQ(document(result)->duplicate_top_level_keys, (std::vector<std::string>{"a", "b"}));
    // A repeat inside a member's object is not a top-level duplicate; it names its member.
    EXPECT_EQ(document(result)->value["c"]["x"], 2);
    EXPECT_EQ(document(result)->members_with_duplicate_keys, (std::vector<std::string>{"c"}));
}

TEST(JsonReaderTest, MembersWhoseObjectRepeatsAKeyAreListedOnceEach) {
    struct Row {
        const char* text;
        std::vector<std::string> members;
    };
    const Row rows[] = {
        {R"({"d":{"a":1,"b":2,"a":3,"b":4,"a":5}})", {"d"}},
        {R"({"x":{"a":1},"d":{"a":1,"a":2},"e":{"b":1,"b":2}})", {"d", "e"}},
        // The same member given twice lists it once; its top-level repeat is reported apart.
        {R"({"d":{"a":1,"a":2},"d":{"b":1,"b":2}})", {"d"}},
        // Only the member's own object counts, not objects deeper down or inside arrays.
        {R"({"d":{"e":{"a":1,"a":2}},"l":[{"a":1,"a":2}]})", {}},
        {R"([{"a":1,"a":2}])", {}},
        // After a member's object closes, a repeat in the next member's object is that member's.
        {R"({"d":{"a":1},"e":[1],"f":{"a":1,"a":2}})", {"f"}},
        {R"({"":{"a":1,"a":2}})", {""}},
    };
    for (const Row& row : rows) {
        auto result = read(row.text);
        ASSERT_TRUE(document(result)) << row.text << ": " << error_text(result);
        EXPECT_EQ(document(result)->members_with_duplicate_keys, row.members) << row.text;
    }
}

TEST(JsonReaderTest, NoDuplicatesReportedForArraysOrDistinctKeys) {
    auto array = read(R"([{"a":1,"a":2},{"a":3}])");
    ASSERT_TRUE(document(array));
    EXPECT_TRUE(document(array)->duplicate_top_level_keys.empty());
    auto object = read(R"({"a":1,"A":2,"b":{"a":1}})");
    ASSERT_TRUE(document(object));
    EXPECT_TRUE(document(object)->duplicate_top_level_keys.empty());
}

// A 2 MiB body (the largest a request may carry) of `distinct` keys, each written `copies` times:
// the first copy lists every key, the next repeats them in the same order with other values.
std::string large_object(std::size_t copies, std::size_t& distinct) {
    constexpr std::size_t kBodyBytes = 2 * 1024 * 1024;
    constexpr std::size_t kMemberBytes = sizeof("\"k0000000\":0,") - 1;
    distinct = (kBodyBytes - 2) / (copies * kMemberBytes);
    std::string body = "{";
    char member[48];  // room for any two numbers
    for (std::size_t copy = 0; copy < copies; ++copy) {
        for (std::size_t i = 0; i < distinct; ++i) {
            std::snprintf(member, sizeof member, "%s\"k%07zu\":%zu", body.size() > 1 ? "," : "", i, copy);
            body += member;
        }
    }
    return body + "}";
}

std::string key_name(std::size_t index) {
    char key[24];
    std::snprintf(key, sizeof key, "k%07zu", index);
    return key;
}

TEST(JsonReaderLargeObjectTest, DistinctKeysOfATwoMebibyteBodyAreAllKept) {
    std::size_t distinct = 0;
    auto result = read(large_object(1, distinct));
    ASSERT_TRUE(document(result)) << error_text(result);
    EXPECT_EQ(document(result)->value.size(), distinct);
    EXPECT_TRUE(document(result)->duplicate_top_level_keys.empty());
    EXPECT_EQ(document(result)->value[key_name(distinct - 1)], 0);
}

TEST(JsonReaderLargeObjectTest, EveryKeyOfATwoMebibyteBodyThatComesTwiceIsListedOnceInOrder) {
    std::size_t distinct = 0;
    auto result = read(large_object(3, distinct));
    ASSERT_TRUE(document(result)) << error_text(result);
    const auto& doc = *document(result);
    EXPECT_EQ(doc.value.size(), distinct);
    ASSERT_EQ(doc.duplicate_top_level_keys.size(), distinct);
    for (std::size_t i : {std::size_t{0}, distinct / 2, distinct - 1}) {
        EXPECT_EQ(doc.duplicate_top_level_keys[i], key_name(i));
        EXPECT_EQ(doc.value[key_name(i)], 2) << "the last value of a key is kept";
    }
}

TEST(JsonReaderTest, WholeTextOptionDecidesAboutWhatFollowsTheValue) {
    EXPECT_TRUE(document(read(" {\"a\":1} \r\n\t")));
    EXPECT_FALSE(document(read("{\"a\":1} x")));

    ReadOptions first_value{.whole_text = false};
    for (const std::string& text : {std::string("{\"a\":1} x"), std::string("{\"a\":1}}"),
                                    std::string("{\"a\":1}{\"b\":2}"),
                                    std::string("{\"a\":1}\xff\xfe[[[")}) {
        auto result = read(text, first_value);
        ASSERT_TRUE(document(result)) << text << ": " << error_text(result);
        EXPECT_EQ(document(result)->value, nlohmann::json::parse(R"({"a":1})")) << text;
    }
    // The first value itself must still be complete.
    EXPECT_FALSE(document(read("{\"a\":", first_value)));
}

TEST(JsonReaderTest, ValuesKeepTheirKinds) {
    auto result = read(R"({"u":18446744073709551615,"i":-1,"f":1.5,"e":1e3,"s":"x","n":null})");
    ASSERT_TRUE(document(result)) << error_text(result);
    const auto& value = document(result)->value;
    EXPECT_TRUE(value["u"].is_number_unsigned());
    EXPECT_EQ(value["u"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE(value["i"].is_number_integer() && !value["i"].is_number_unsigned());
    EXPECT_TRUE(value["f"].is_number_float());
    EXPECT_TRUE(value["e"].is_number_float());
    EXPECT_TRUE(value["n"].is_null());
    EXPECT_EQ(value_of(result), &value);
    EXPECT_EQ(value_of(read("{")), nullptr);
}

}  // namespace
}  // namespace qv::json
