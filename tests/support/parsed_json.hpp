#pragma once
// Reads a JSON text a test expects to be valid.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/reader.hpp"

namespace qv::test {

// The value of `text`; a test failure and null when the text is not one JSON value.
inline nlohmann::json parsed(const std::string& text) {
    auto result = json::read(text);
    const nlohmann::json* value = json::value_of(result);
    EXPECT_NE(value, nullptr) << text;
    return value ? *value : nlohmann::json();
}

}  // namespace qv::test
