#pragma once
// The registered reason phrase of an HTTP status code, for reporting a status a server sent: what a
// server writes after the code is its own text and says nothing reliable.

#include <string_view>

namespace qv::http {

// The phrase of the IANA HTTP status code registry ("Not Found" for 404, "Too Early" for 425);
// "<unknown-status>" for a code the registry gives no phrase (unassigned, or listed as unused).
std::string_view standard_reason_phrase(int status);

}  // namespace qv::http
