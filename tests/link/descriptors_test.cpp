#include "link/descriptors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/parsed_json.hpp"

namespace qv {
namespace {

using Json = nlohmann::json;

// Descriptors as the web app's frames deliver them: through the link's own reader.
using test::parsed;

// The worked example: two vibrators, a Rotate-type scalar, one linear axis, both newer-only keys.
const std::string kFull = R"({"DeviceName":"Toy","DeviceIndex":4,"DeviceDisplayName":"My toy",)"
                          R"("DeviceMessageTimingGap":50,"DeviceMessages":{"ScalarCmd":[)"
                          R"({"ActuatorType":"Vibrate","StepCount":20},{"ActuatorType":"Vibrate","StepCount":20},)"
                          R"({"ActuatorType":"Rotate","StepCount":24}],"LinearCmd":[{"StepCount":100}],"StopDeviceCmd":{}}})";

// Wraps `messages` in a descriptor that also carries the two keys older versions lack.
std::string with_messages(const std::string& messages) {
    return R"({"DeviceName":"D","DeviceIndex":1,"DeviceDisplayName":"d","DeviceMessageTimingGap":0,"DeviceMessages":)" +
           messages + "}";
}

// What older versions keep of `with_messages`: everything but the two keys, with new messages.
std::string older(const std::string& messages) {
    return R"({"DeviceIndex":1,"DeviceMessages":)" + messages + R"(,"DeviceName":"D"})";
}

struct DowngradeCase {
    const char* name;
    std::string descriptor;
    std::uint64_t version;
    std::string expected;  // compact text, keys sorted
};

// Test listings show the row's name instead of its bytes.
void PrintTo(const DowngradeCase& row, std::ostream* out) { *out << row.name; }

class DowngradeTest : public ::testing::TestWithParam<DowngradeCase> {};

TEST_P(DowngradeTest, RewritesForTheVersionAndLeavesTheInputAlone) {
    const auto& row = GetParam();
    const Json input = parsed(row.descriptor);
    const Json before = input;
    const Json out = downgrade_device_descriptor(input, row.version);
    EXPECT_EQ(json::compact(out), row.expected);
    EXPECT_EQ(input, before);
    // Rewriting again gives the same, and still leaves the input as it was.
    EXPECT_EQ(downgrade_device_descriptor(input, row.version), out);
    EXPECT_EQ(input, before);
}

const std::string kVibrateOnly = R"({"ScalarCmd":[{"ActuatorType":"Vibrate","StepCount":10}]})";
const std::string kOscillateOnly =
    R"({"ScalarCmd":[{"ActuatorType":"Oscillate","StepCount":5},{"ActuatorType":"Oscillate","StepCount":6}]})";
const std::string kMixed = R"({"ScalarCmd":[{"ActuatorType":"Oscillate","StepCount":5},)"
                           R"({"ActuatorType":"Vibrate","StepCount":7},{"ActuatorType":"Oscillate","StepCount":6}]})";
const std::string kRotateOnly = R"({"RotateCmd":[{"StepCount":12},{"StepCount":8}]})";
const std::string kEmptyArrays = R"({"LinearCmd":[],"RotateCmd":[],"ScalarCmd":[]})";
const std::string kOddFeatures =
    R"({"ScalarCmd":[{"StepCount":3},{"ActuatorType":5,"StepCount":4},7,{"ActuatorType":"vibrate","StepCount":9}]})";
const std::string kOddSteps =
    R"({"ScalarCmd":[{"ActuatorType":"Vibrate"},{"ActuatorType":"Vibrate","StepCount":2.5},)"
    R"({"ActuatorType":"Vibrate","StepCount":-1},{"ActuatorType":"Vibrate","StepCount":"20"},)"
    R"({"ActuatorType":"Vibrate","StepCount":0}],"LinearCmd":[{},{"StepCount":null}]})";
const std::string kSensorsAndOthers =
    R"({"SensorReadCmd":[{"SensorType":"Battery"}],"ScalarCmd":[{"ActuatorType":"Constrict","StepCount":10}],)"
    R"("StopDeviceCmd":{},"LinearCmd":{"StepCount":100}})";

// Not an object, or no usable "DeviceMessages": unchanged for every version, both keys included.
const std::string kNoMessages = R"({"DeviceDisplayName":"d","DeviceIndex":2,"DeviceMessageTimingGap":5})";
const std::string kArrayMessages =
    R"({"DeviceDisplayName":"d","DeviceIndex":2,"DeviceMessageTimingGap":5,"DeviceMessages":["StopDeviceCmd"]})";
const std::string kNullMessages =
    R"({"DeviceDisplayName":"d","DeviceIndex":2,"DeviceMessageTimingGap":5,"DeviceMessages":null})";

std::vector<DowngradeCase> downgrade_cases() {
    std::vector<DowngradeCase> rows = {
        // The worked example.
        {"full_v3", kFull, 3, json::compact(parsed(kFull))},
        {"full_v9", kFull, 9, json::compact(parsed(kFull))},
        {"full_v2", kFull, 2,
         R"({"DeviceIndex":4,"DeviceMessages":{"LinearCmd":{"FeatureCount":1,"StepCount":[100]},"StopDeviceCmd":{},)"
         R"("VibrateCmd":{"FeatureCount":2,"StepCount":[20,20]}},"DeviceName":"Toy"})"},
        {"full_v1", kFull, 1,
         R"({"DeviceIndex":4,"DeviceMessages":{"FleshlightLaunchFW12Cmd":{},"LinearCmd":{"FeatureCount":1},)"
         R"("SingleMotorVibrateCmd":{},"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":2}},"DeviceName":"Toy"})"},
        {"full_v0", kFull, 0,
         R"({"DeviceIndex":4,"DeviceMessages":["SingleMotorVibrateCmd","FleshlightLaunchFW12Cmd","StopDeviceCmd"],)"
         R"("DeviceName":"Toy"})"},
        // An empty message table still offers the stop.
        {"empty_v0", with_messages("{}"), 0, older(R"(["StopDeviceCmd"])")},
        {"empty_v1", with_messages("{}"), 1, older(R"({"StopDeviceCmd":{}})")},
        {"empty_v2", with_messages("{}"), 2, older(R"({"StopDeviceCmd":{}})")},
        {"empty_v3", with_messages("{}"), 3, json::compact(parsed(with_messages("{}")))},
        {"vibrate_v0", with_messages(kVibrateOnly), 0, older(R"(["SingleMotorVibrateCmd","StopDeviceCmd"])")},
        {"vibrate_v1", with_messages(kVibrateOnly), 1,
         older(R"({"SingleMotorVibrateCmd":{},"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":1}})")},
        {"vibrate_v2", with_messages(kVibrateOnly), 2,
         older(R"({"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":1,"StepCount":[10]}})")},
        // Oscillate features stand in for vibrators only when there is no Vibrate feature at all.
        {"oscillate_v2", with_messages(kOscillateOnly), 2,
         older(R"({"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":2,"StepCount":[5,6]}})")},
        {"oscillate_v0", with_messages(kOscillateOnly), 0, older(R"(["SingleMotorVibrateCmd","StopDeviceCmd"])")},
        {"mixed_v2", with_messages(kMixed), 2,
         older(R"({"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":1,"StepCount":[7]}})")},
        {"mixed_v1", with_messages(kMixed), 1,
         older(R"({"SingleMotorVibrateCmd":{},"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":1}})")},
        // No "ActuatorType", a non-text one, or a feature that is not an object: a vibrator. The
        // comparison is case-sensitive, so "vibrate" is not one.
        {"odd_features_v2", with_messages(kOddFeatures), 2,
         older(R"({"StopDeviceCmd":{},"VibrateCmd":{"FeatureCount":3,"StepCount":[3,4,100]}})")},
        // Missing, fractional, negative or text step counts are 100; 0 is a step count.
        {"odd_steps_v2", with_messages(kOddSteps), 2,
         older(R"({"LinearCmd":{"FeatureCount":2,"StepCount":[100,100]},"StopDeviceCmd":{},)"
               R"("VibrateCmd":{"FeatureCount":5,"StepCount":[100,100,100,100,0]}})")},
        // Empty arrays produce nothing, not even the Fleshlight entry.
        {"empty_arrays_v0", with_messages(kEmptyArrays), 0, older(R"(["StopDeviceCmd"])")},
        {"empty_arrays_v1", with_messages(kEmptyArrays), 1, older(R"({"StopDeviceCmd":{}})")},
        {"empty_arrays_v2", with_messages(kEmptyArrays), 2, older(R"({"StopDeviceCmd":{}})")},
        {"rotate_v0", with_messages(kRotateOnly), 0, older(R"(["StopDeviceCmd"])")},
        {"rotate_v1", with_messages(kRotateOnly), 1, older(R"({"RotateCmd":{"FeatureCount":2},"StopDeviceCmd":{}})")},
        {"rotate_v2", with_messages(kRotateOnly), 2,
         older(R"({"RotateCmd":{"FeatureCount":2,"StepCount":[12,8]},"StopDeviceCmd":{}})")},
        // Sensors, other actuator types and a LinearCmd that is not an array are carried nowhere.
        {"others_v1", with_messages(kSensorsAndOthers), 1, older(R"({"StopDeviceCmd":{}})")},
        {"others_v0", with_messages(kSensorsAndOthers), 0, older(R"(["StopDeviceCmd"])")},
    };
    const std::vector<std::pair<const char*, std::string>> unchanged = {
        {"null", "null"},         {"array", R"([{"DeviceMessages":{}}])"},
        {"text", R"("toy")"},     {"number", "7"},
        {"no_messages", kNoMessages}, {"array_messages", kArrayMessages},
        {"null_messages", kNullMessages},
    };
    static std::vector<std::string> names;  // the rows keep pointers into it
    names.reserve(unchanged.size() * 3);
    for (const auto& [name, text] : unchanged) {
        for (std::uint64_t version = 0; version < 3; ++version) {
            names.push_back(std::string("unchanged_") + name + "_v" + std::to_string(version));
            rows.push_back({names.back().c_str(), text, version, json::compact(parsed(text))});
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Cases, DowngradeTest, ::testing::ValuesIn(downgrade_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Descriptors built in code hold signed integers; a non-negative one is still a step count.
TEST(DowngradeBuiltTest, SignedStepCountsCount) {
    const Json descriptor{
        {"DeviceMessages",
         {{"ScalarCmd", Json::array({{{"ActuatorType", "Vibrate"}, {"StepCount", 20}},
                                     {{"ActuatorType", "Vibrate"}, {"StepCount", -4}}})},
          {"RotateCmd", Json::array({{{"StepCount", 0}}})}}}};
    EXPECT_EQ(json::compact(downgrade_device_descriptor(descriptor, 2)),
              R"({"DeviceMessages":{"RotateCmd":{"FeatureCount":1,"StepCount":[0]},"StopDeviceCmd":{},)"
              R"("VibrateCmd":{"FeatureCount":2,"StepCount":[20,100]}}})");
}

TEST(StepCountsTest, PickByTypeOrTakeAll) {
    const Json features = parsed(R"([{"ActuatorType":"Vibrate","StepCount":3},{"ActuatorType":"Rotate","StepCount":4},)"
                                 R"({"StepCount":5},{"ActuatorType":"Vibrate"}])");
    EXPECT_EQ(step_counts_for_actuator(features, "Vibrate"), (std::vector<std::uint64_t>{3, 5, 100}));
    EXPECT_EQ(step_counts_for_actuator(features, "Rotate"), (std::vector<std::uint64_t>{4}));
    EXPECT_TRUE(step_counts_for_actuator(features, "Oscillate").empty());
    EXPECT_EQ(all_step_counts(features), (std::vector<std::uint64_t>{3, 4, 5, 100}));
    EXPECT_TRUE(all_step_counts(Json::array()).empty());
}

TEST(CollectDeviceListTest, OneRewrittenDescriptorPerEntry) {
    EXPECT_TRUE(collect_device_list({}, 0).empty());

    std::unordered_map<std::uint32_t, DeviceEntry> devices;
    devices.emplace(0, DeviceEntry{"a", parsed(kFull)});
    devices.emplace(1, DeviceEntry{"a", parsed(with_messages(kRotateOnly))});
    devices.emplace(2, DeviceEntry{"b", Json(nullptr)});
    const auto stored = devices;
    for (std::uint64_t version = 0; version <= 3; ++version) {
        auto list = collect_device_list(devices, version);
        ASSERT_EQ(list.size(), 3u);
        // The table's own order, whatever it is: entry i of the list belongs to entry i of the map.
        std::size_t i = 0;
        for (const auto& [index, entry] : devices) {
            EXPECT_EQ(list[i], downgrade_device_descriptor(entry.descriptor, version)) << "index " << index;
            ++i;
        }
    }
    for (const auto& [index, entry] : stored) EXPECT_EQ(devices.at(index).descriptor, entry.descriptor);
}

}  // namespace
}  // namespace qv
