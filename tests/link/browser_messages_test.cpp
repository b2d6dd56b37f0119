/*
 * Checks the message helpers between the web app and the helper: the builders whose compact JSON
 * text goes onto the link, and the readers that take the type, a port and toy fields out of a
 * parsed message. Each table row pairs an input with the exact expected output, and incoming text
 * is parsed by the same strict reader the link uses, through test::parsed. The rows pin the edge
 * rules: which JSON kinds count, which fall back to a default or an empty value, and how
 * out-of-range numbers are reduced.
 */
#include "devices/device_messages.hpp"
#include "link/browser_messages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/parsed_json.hpp"

namespace qv {
namespace {

using Json = nlohmann::json;

// The messages as the link reads them: parsed by the same strict reader.
using test::parsed;

// --- helper to web app: the exact text that goes onto the link ---

struct BuiltCase {
    const char* name;
    Json message;
    std::string text;
};

class BrowserMessageBuiltTest : public ::testing::TestWithParam<BuiltCase> {};

// Comparing text, not values, pins key order, number formatting and the presence of null members.
TEST_P(BrowserMessageBuiltTest, WritesTheExactCompactText) {
    EXPECT_EQ(json::compact(GetParam().message), GetParam().text);
}

// An enable without an error reports listening with a null error, port 0 included; with an error
// text, even an empty one, it is not listening and the error is prefixed with "port_in_use: ". A
// disable reports port 0 and has no error member. Relayed data has its keys sorted, so "Id" moves
// after "DeviceIndex", and a non-object body is carried as is. Axis positions are written as the
// double a float widens to, whole values keep ".0", a missing duration is null, and a stop has no
// dur_ms member.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrowserMessageBuiltTest,
    ::testing::Values(
        BuiltCase{"enable_ok", enable_status(kServerStatus, 12345, std::nullopt),
                  R"({"error":null,"listening":true,"port":12345,"type":"server-status"})"},
        BuiltCase{"enable_port_zero", enable_status(kHandyEmuStatus, 0, std::nullopt),
                  R"({"error":null,"listening":true,"port":0,"type":"handy-emu-status"})"},
        BuiltCase{"enable_failed", enable_status(kTcodeStatus, 4464, std::string("Address already in use")),
                  R"({"error":"port_in_use: Address already in use","listening":false,"port":4464,"type":"tcode-status"})"},
        // A bind error without a text is still a failure.
        BuiltCase{"enable_failed_empty_error", enable_status(kServerStatus, 1, std::string()),
                  R"({"error":"port_in_use: ","listening":false,"port":1,"type":"server-status"})"},
        BuiltCase{"disable_buttplug", disable_status(kServerStatus),
                  R"({"listening":false,"port":0,"type":"server-status"})"},
        BuiltCase{"disable_tcode", disable_status(kTcodeStatus),
                  R"({"listening":false,"port":0,"type":"tcode-status"})"},
        BuiltCase{"disable_handy", disable_status(kHandyEmuStatus),
                  R"({"listening":false,"port":0,"type":"handy-emu-status"})"},
        BuiltCase{"buttplug_relay",
                  buttplug_cmd("ScalarCmd", Json::parse(R"({"Id":7,"DeviceIndex":0,"Scalars":[{"Index":0,"Scalar":0.5,"ActuatorType":"Vibrate"}]})")),
                  R"({"cmd":"ScalarCmd","data":{"DeviceIndex":0,"Id":7,"Scalars":[{"ActuatorType":"Vibrate","Index":0,"Scalar":0.5}]},"type":"buttplug-cmd"})"},
        BuiltCase{"buttplug_relay_non_object_data", buttplug_cmd("VibrateCmd", Json::array({1, 2.5, "x"})),
                  R"({"cmd":"VibrateCmd","data":[1,2.5,"x"],"type":"buttplug-cmd"})"},
        BuiltCase{"stop_all_devices", stop_all_devices_cmd(),
                  R"({"cmd":"StopAllDevices","data":{"Id":0},"type":"buttplug-cmd"})"},
        BuiltCase{"tcode_axis_single_precision", tcode_axis_cmd("L0", 33.33f, 500u),
                  R"({"axis":"L0","dur_ms":500,"pos_pct":33.33000183105469,"type":"tcode-cmd"})"},
        BuiltCase{"tcode_axis_whole_keeps_point", tcode_axis_cmd("V0", 50.0f, std::nullopt),
                  R"({"axis":"V0","dur_ms":null,"pos_pct":50.0,"type":"tcode-cmd"})"},
        BuiltCase{"tcode_axis_bounds", tcode_axis_cmd("R0", 0.0f, 4294967295u),
                  R"({"axis":"R0","dur_ms":4294967295,"pos_pct":0.0,"type":"tcode-cmd"})"},
        BuiltCase{"tcode_axis_top", tcode_axis_cmd("L0", 100.0f, 0u),
                  R"({"axis":"L0","dur_ms":0,"pos_pct":100.0,"type":"tcode-cmd"})"},
        BuiltCase{"tcode_stop", tcode_stop_cmd(), R"({"axis":"STOP","pos_pct":0.0,"type":"tcode-cmd"})"},
        BuiltCase{"handy_stop", handy_stop_cmd(), R"({"kind":"stop","type":"handy-cmd","value":0})"},
        // Small unsigned values are numbers, never characters.
        BuiltCase{"handy_velocity", handy_velocity_cmd(65, 10, 90),
                  R"({"kind":"velocity","slide_max":90,"slide_min":10,"type":"handy-cmd","value":65})"},
        BuiltCase{"handy_velocity_bounds", handy_velocity_cmd(0, 0, 100),
                  R"({"kind":"velocity","slide_max":100,"slide_min":0,"type":"handy-cmd","value":0})"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- web app to helper ---

struct TypeCase {
    const char* name;
    std::string text;
    std::string type;
};

class BrowserMessageTypeTest : public ::testing::TestWithParam<TypeCase> {};

// The type is text only when the message is an object whose type member is a string; every other
// shape gives the empty string.
TEST_P(BrowserMessageTypeTest, ReadsTheTypeOrNothing) {
    EXPECT_EQ(browser_message_type(parsed(GetParam().text)), GetParam().type);
}

// Case and unknown names are kept as sent, escapes are turned into their characters, and arrays,
// scalars and a non-string type all give "".
INSTANTIATE_TEST_SUITE_P(
    Cases, BrowserMessageTypeTest,
    ::testing::Values(TypeCase{"known", R"({"type":"enable","port":1})", "enable"},
                      TypeCase{"case_kept", R"({"type":"Enable"})", "Enable"},
                      TypeCase{"unknown_kept", R"({"type":"no-such thing"})", "no-such thing"},
                      TypeCase{"empty_text", R"({"type":""})", ""},
                      TypeCase{"escaped", R"({"type":"a\"b\u00e9"})", "a\"b\xC3\xA9"},
                      TypeCase{"missing", R"({"port":1})", ""},
                      TypeCase{"number", R"({"type":5})", ""},
                      TypeCase{"null", R"({"type":null})", ""},
                      TypeCase{"boolean", R"({"type":true})", ""},
                      TypeCase{"array_type", R"({"type":["enable"]})", ""},
                      TypeCase{"object_type", R"({"type":{"type":"enable"}})", ""},
                      TypeCase{"array_message", R"(["enable"])", ""},
                      TypeCase{"array_of_object", R"([{"type":"enable"}])", ""},
                      TypeCase{"string_message", R"("enable")", ""},
                      TypeCase{"number_message", "5", ""},
                      TypeCase{"null_message", "null", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct PortCase {
    const char* name;
    std::string text;
    // Value returned whenever the rule refuses the port member.
    std::uint16_t default_port;
    std::uint16_t port;
};

class BrowserMessagePortTest : public ::testing::TestWithParam<PortCase> {};

// A port member counts only as a non-negative integer; its low 16 bits are used. Anything else, a
// missing member or a non-object message gives the default.
TEST_P(BrowserMessagePortTest, FollowsThePortRule) {
    EXPECT_EQ(browser_message_port(parsed(GetParam().text), GetParam().default_port), GetParam().port);
}

// Worked values: 65536 gives 0, 70000 - 65536 = 4464, and 18446744073709551615 (2^64 - 1) has all
// low 16 bits set, giving 65535. -0 is refused like -1, and 8080.0 and 1e3 are refused although
// their values are whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrowserMessagePortTest,
    ::testing::Values(PortCase{"plain", R"({"type":"enable","port":8080})", 12345, 8080},
                      PortCase{"zero_stays_zero", R"({"port":0})", 12345, 0},
                      PortCase{"highest", R"({"port":65535})", 12345, 65535},
                      PortCase{"low_bits_wrap_to_zero", R"({"port":65536})", 12345, 0},
                      PortCase{"low_bits", R"({"port":70000})", 12345, 4464},
                      PortCase{"low_bits_of_largest", R"({"port":18446744073709551615})", 12345, 65535},
                      PortCase{"missing", R"({"type":"enable"})", 12345, 12345},
                      PortCase{"missing_other_default", R"({"type":"handy-emu-enable"})", 8090, 8090},
                      PortCase{"negative", R"({"port":-1})", 12345, 12345},
                      PortCase{"negative_zero", R"({"port":-0})", 12500, 12500},
                      PortCase{"fraction_whole", R"({"port":8080.0})", 12345, 12345},
                      PortCase{"fraction", R"({"port":8080.5})", 12345, 12345},
                      PortCase{"exponent", R"({"port":1e3})", 12345, 12345},
                      PortCase{"string", R"({"port":"8080"})", 12345, 12345},
                      PortCase{"null", R"({"port":null})", 12345, 12345},
                      PortCase{"boolean", R"({"port":true})", 12345, 12345},
                      PortCase{"array", R"({"port":[8080]})", 12345, 12345},
                      PortCase{"non_object_message", R"([{"port":8080}])", 12500, 12500}),
    [](const auto& info) { return std::string(info.param.name); });

struct ToyAddedCase {
    const char* name;
    std::string text;
    std::string backend_key;
    Json descriptor;
};

class ToyAddedReadTest : public ::testing::TestWithParam<ToyAddedCase> {};

// A missing or non-string backend_key gives ""; a missing descriptor gives an empty object, while
// a present one is taken as it is, null or text included.
TEST_P(ToyAddedReadTest, FillsDefaults) {
    ToyAdded toy = read_toy_added(parsed(GetParam().text));
    EXPECT_EQ(toy.backend_key, GetParam().backend_key);
    EXPECT_EQ(toy.descriptor, GetParam().descriptor) << toy.descriptor.dump();
}

// A message that is not an object gives both defaults.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToyAddedReadTest,
    ::testing::Values(
        ToyAddedCase{"both", R"({"type":"toy-added","backend_key":"lush-1","descriptor":{"DeviceName":"Lush"}})",
                     "lush-1", Json{{"DeviceName", "Lush"}}},
        ToyAddedCase{"neither", R"({"type":"toy-added"})", "", Json::object()},
        ToyAddedCase{"key_not_a_string", R"({"type":"toy-added","backend_key":5,"descriptor":[1]})", "",
                     Json::array({1})},
        ToyAddedCase{"key_null", R"({"backend_key":null})", "", Json::object()},
        // A descriptor that is present is taken as it is, even when it is not an object.
        ToyAddedCase{"descriptor_null", R"({"backend_key":"k","descriptor":null})", "k", Json(nullptr)},
        ToyAddedCase{"descriptor_text", R"({"backend_key":"k","descriptor":"x"})", "k", Json("x")},
        ToyAddedCase{"non_object_message", R"(["toy-added"])", "", Json::object()}),
    [](const auto& info) { return std::string(info.param.name); });

struct ToyRemovedCase {
    const char* name;
    std::string text;
    // Empty when the message carries no string key.
    std::optional<std::string> backend_key;
};

class ToyRemovedReadTest : public ::testing::TestWithParam<ToyRemovedCase> {};

// Only a string backend_key counts, the empty string included; a number, null, array or non-object
// message gives no key.
TEST_P(ToyRemovedReadTest, NeedsAStringKey) {
    EXPECT_EQ(read_toy_removed(parsed(GetParam().text)), GetParam().backend_key);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToyRemovedReadTest,
    ::testing::Values(ToyRemovedCase{"key", R"({"type":"toy-removed","backend_key":"lush-1"})", "lush-1"},
                      ToyRemovedCase{"empty_key", R"({"backend_key":""})", ""},
                      ToyRemovedCase{"missing", R"({"type":"toy-removed"})", std::nullopt},
                      ToyRemovedCase{"number", R"({"backend_key":1})", std::nullopt},
                      ToyRemovedCase{"null", R"({"backend_key":null})", std::nullopt},
                      ToyRemovedCase{"array", R"({"backend_key":["lush-1"]})", std::nullopt},
                      ToyRemovedCase{"non_object_message", R"(["lush-1"])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
