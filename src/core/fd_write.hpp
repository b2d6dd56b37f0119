#pragma once
// Writing a whole text to a file descriptor.

#include <string_view>

namespace qv {

// Writes every byte, resuming after short writes and interruptions; false on the first error
// (errno tells which). One call writes one text, so that a log line is never split by another's.
bool write_all(int fd, std::string_view bytes);

}  // namespace qv
