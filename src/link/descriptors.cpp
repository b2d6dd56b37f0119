/*
 * Rewrites a device descriptor from the newest message version into the shape an older client
 * expects. downgrade_device_descriptor returns the descriptor unchanged for the current version or
 * for malformed input. Otherwise it copies the descriptor, removes the display name and timing
 * gap, and replaces DeviceMessages with the result of older_messages. older_messages derives
 * vibrator, linear and rotate step counts from ScalarCmd, LinearCmd and RotateCmd, falling back to
 * defaults through step_count and actuator_type where fields are missing.
 */
#include "link/descriptors.hpp"

namespace qv {

using Json = nlohmann::json;

namespace {

// Used when a feature has no usable StepCount, including negative and non-integer values.
constexpr std::uint64_t kDefaultStepCount = 100;

std::uint64_t step_count(const Json& feature) {
    if (feature.is_object()) {
        auto steps = feature.find("StepCount");
        // Parsed text holds non-negative integers as unsigned; values built in code may be signed.
        bool whole = steps != feature.end() && steps->is_number_integer();
        // For example, StepCount -5 built in code is signed and negative, so the default 100 is
        // used, while 20 read from text is unsigned and returned as 20.
        if (whole && (steps->is_number_unsigned() || steps->get<std::int64_t>() >= 0)) {
            return steps->get<std::uint64_t>();
        }
    }
    return kDefaultStepCount;
}

std::string_view actuator_type(const Json& feature) {
    if (feature.is_object()) {
        auto type = feature.find("ActuatorType");
        if (type != feature.end() && type->is_string()) return type->get_ref<const std::string&>();
    }
    // A feature without a string ActuatorType counts as a vibrator.
    return "Vibrate";
}

// The features under `name` when they form a non-empty array.
const Json* non_empty_array(const Json& messages, const char* name) {
    auto found = messages.find(name);
    if (found == messages.end() || !found->is_array() || found->empty()) return nullptr;
    return &*found;
}

Json counted(const std::vector<std::uint64_t>& steps, bool with_steps) {
    Json entry{{"FeatureCount", steps.size()}};
    // Only version 2 adds the per-feature step counts; version 1 gets FeatureCount alone.
    if (with_steps) entry["StepCount"] = steps;
    return entry;
}

Json older_messages(const Json& messages, std::uint64_t version) {
    std::vector<std::uint64_t> vibrators;
    // Vibrate features are preferred, and Oscillate features stand in only when none is Vibrate.
    // For example, ScalarCmd [Vibrate 20, Oscillate 10] gives vibrators [20], while [Oscillate 10]
    // alone gives [10].
    if (auto scalar = messages.find("ScalarCmd"); scalar != messages.end() && scalar->is_array()) {
        vibrators = step_counts_for_actuator(*scalar, "Vibrate");
        if (vibrators.empty()) vibrators = step_counts_for_actuator(*scalar, "Oscillate");
    }
    const Json* linear = non_empty_array(messages, "LinearCmd");
    const Json* rotate = non_empty_array(messages, "RotateCmd");

    // Version 0 lists message names as an array rather than an object. RotateCmd has no version 0
    // name and is left out, and StopDeviceCmd is always listed.
    if (version == 0) {
        Json names = Json::array();
        if (!vibrators.empty()) names.push_back("SingleMotorVibrateCmd");
        if (linear) names.push_back("FleshlightLaunchFW12Cmd");
        names.push_back("StopDeviceCmd");
        return names;
    }
    bool with_steps = version == 2;
    Json out = Json::object();
    if (!vibrators.empty()) {
        out["VibrateCmd"] = counted(vibrators, with_steps);
        // Version 1 also advertises the single-motor name with an empty body.
        if (version == 1) out["SingleMotorVibrateCmd"] = Json::object();
    }
    if (linear) out["LinearCmd"] = counted(all_step_counts(*linear), with_steps);
    if (rotate) out["RotateCmd"] = counted(all_step_counts(*rotate), with_steps);
    // The legacy linear name appears only for version 1, and only when LinearCmd features exist.
    if (version == 1 && linear) out["FleshlightLaunchFW12Cmd"] = Json::object();
    out["StopDeviceCmd"] = Json::object();
    return out;
}

}  // namespace

std::vector<std::uint64_t> step_counts_for_actuator(const Json& features, std::string_view actuator) {
    std::vector<std::uint64_t> steps;
    for (const auto& feature : features) {
        if (actuator_type(feature) == actuator) steps.push_back(step_count(feature));
    }
    return steps;
}

std::vector<std::uint64_t> all_step_counts(const Json& features) {
    std::vector<std::uint64_t> steps;
    for (const auto& feature : features) steps.push_back(step_count(feature));
    return steps;
}

Json downgrade_device_descriptor(const Json& descriptor, std::uint64_t version) {
    // Version 3 and above, non-objects, and descriptors without an object DeviceMessages come back
    // unchanged.
    if (version >= BUTTPLUG_MESSAGE_VERSION || !descriptor.is_object()) return descriptor;
    auto messages = descriptor.find("DeviceMessages");
    if (messages == descriptor.end() || !messages->is_object()) return descriptor;
    Json copy = descriptor;
    copy.erase("DeviceDisplayName");
    copy.erase("DeviceMessageTimingGap");
    copy["DeviceMessages"] = older_messages(*messages, version);
    return copy;
}

std::vector<Json> collect_device_list(const std::unordered_map<std::uint32_t, DeviceEntry>& devices,
                                      std::uint64_t version) {
    std::vector<Json> list;
    list.reserve(devices.size());
    // The list follows the unordered_map's iteration order, not the device index.
    for (const auto& [index, entry] : devices) list.push_back(downgrade_device_descriptor(entry.descriptor, version));
    return list;
}

}  // namespace qv
