#pragma once
// Compact JSON text for replies and messages. Text that came from outside may hold invalid UTF-8;
// it is written with U+FFFD instead of failing.

#include <nlohmann/json.hpp>
#include <string>

namespace qv::json {

inline std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::string compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qv::json
