#pragma once
// The process's limit on open descriptors: every connection holds one, and desktop sessions often
// start programs with a soft limit of 1,024 under a much higher hard limit.

#include <optional>
#include <string>

namespace qv {

// Raises the soft limit on open descriptors to the hard limit. The error text when it could not.
std::optional<std::string> raise_descriptor_limit();

}  // namespace qv
