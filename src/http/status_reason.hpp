#pragma once
// The standard reason phrase of an HTTP status code, for reporting a status a server sent: what a
// server writes after the code is its own text and says nothing reliable.

#include <string_view>

namespace qv::http {

// "Not Found" for 404; "<unknown-status>" for a code without a standard phrase.
std::string_view standard_reason_phrase(int status);

}  // namespace qv::http
