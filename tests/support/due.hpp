#pragma once
// How long a test waits for what is due. Only a fault waits this long: a waiting test ends as soon
// as the thing arrives, and the sanitizer build on a loaded two-core machine can be slow. Waits
// that expect nothing pass a short bound of their own.

#include <chrono>
#include <cstddef>

namespace qv::test {

inline constexpr std::chrono::milliseconds kDue{30'000};
// Megabytes through the sanitizer build's parsers: a 4 MiB body has taken 16 s on a loaded machine.
inline constexpr std::chrono::milliseconds kDueLargeTransfer{120'000};
// A body from this size on is a large transfer.
inline constexpr std::size_t kLargeTransferBytes = 256 * 1024;

}  // namespace qv::test
