#pragma once
// Hands log lines to standard output without ever waiting for it: a terminal or pipe that nobody
// drains must not stop the thread that logs (often a runtime worker). A line that standard output
// cannot take at once is dropped there; the log file and the ring still get it.

#include <string>
#include <string_view>

namespace qv {

enum class StdoutMode {
    none,             // nothing to write to (descriptor closed): every line is dropped
    plain_write,      // a regular file and the like: writes do not wait for a reader
    send_nowait,      // a socket: send with MSG_DONTWAIT, which leaves the shared flags alone
    own_nonblocking,  // a pipe or terminal opened anew, with O_NONBLOCK on its own description
    poll_then_write,  // when it cannot be opened anew: poll first, then at most PIPE_BUF per write
};

struct StdoutLines {
    int fd = -1;
    bool owns_fd = false;  // an own description, closed by close_stdout_lines
    StdoutMode mode = StdoutMode::none;
    // The rest of a line that the descriptor took only in part. It goes out before any later
    // line, and later lines are dropped until it has, so no line is ever glued into another.
    std::string unfinished;
};

// Setting O_NONBLOCK on the inherited descriptor would change it for every process sharing it (a
// dup shares the flag too); a pipe or terminal is therefore opened anew through /proc/self/fd,
// which gives a description of its own.
StdoutLines open_stdout_lines(int fd);
void close_stdout_lines(StdoutLines& out);

enum class LinePut {
    whole,    // the whole line was written
    begun,    // part of it was written; the rest is kept in `unfinished`
    dropped,  // nothing of it was written
};

// Never waits for the descriptor. `line` includes its line feed.
LinePut put_line(StdoutLines& out, std::string_view line);

}  // namespace qv
