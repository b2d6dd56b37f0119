/*
 * Lifts the soft open-file limit to the hard limit through getrlimit and setrlimit, returning
 * errno's text when either call fails.
 */
#include "bridge/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace qv {

std::optional<std::string> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::system_category().message(errno);
    // Already at the hard limit, so no setrlimit call is made.
    if (limit.rlim_cur == limit.rlim_max) return std::nullopt;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::system_category().message(errno);
    return std::nullopt;
}

}  // namespace qv
