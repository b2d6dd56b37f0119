#include "core/stdout_lines.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace qv {
namespace {

bool is_full(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// A pipe that has room for one write of up to PIPE_BUF bytes reports POLLOUT, and such a write
// then completes without waiting (unless another process fills the pipe in between, which only
// an own non-blocking description could rule out).
bool ready_for_writing(int fd) {
    for (;;) {
        pollfd probe{fd, POLLOUT, 0};
        const int ready = ::poll(&probe, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        return ready == 1 && (probe.revents & POLLOUT) != 0 &&
               (probe.revents & (POLLERR | POLLNVAL)) == 0;
    }
}

ssize_t write_once(const StdoutLines& out, std::string_view bytes) {
    switch (out.mode) {
        case StdoutMode::send_nowait:
            return ::send(out.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        case StdoutMode::poll_then_write:
            if (!ready_for_writing(out.fd)) {
                errno = EAGAIN;
                return -1;
            }
            return ::write(out.fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        default:
            return ::write(out.fd, bytes.data(), bytes.size());
    }
}

// How many leading bytes the descriptor took before it was full; nothing when it failed, which
// means it will take nothing more (a reader that has gone, a closed descriptor).
std::optional<std::size_t> write_what_fits(const StdoutLines& out, std::string_view bytes) {
    if (out.mode == StdoutMode::none) return std::nullopt;
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        const ssize_t n = write_once(out, bytes.substr(taken));
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && is_full(errno)) break;
        return std::nullopt;
    }
    return taken;
}

}  // namespace

StdoutLines open_stdout_lines(int fd) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) return {};
    if (S_ISSOCK(info.st_mode)) return {fd, false, StdoutMode::send_nowait, {}};
    if (S_ISFIFO(info.st_mode) || ::isatty(fd)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) return {own, true, StdoutMode::own_nonblocking, {}};
        return {fd, false, StdoutMode::poll_then_write, {}};
    }
    return {fd, false, StdoutMode::plain_write, {}};
}

void close_stdout_lines(StdoutLines& out) {
    if (out.owns_fd) ::close(out.fd);
    out = {};
}

LinePut put_line(StdoutLines& out, std::string_view line) {
    if (!out.unfinished.empty()) {
        const auto taken = write_what_fits(out, out.unfinished);
        if (!taken) {
            out.unfinished.clear();
            return LinePut::dropped;
        }
        out.unfinished.erase(0, *taken);
        if (!out.unfinished.empty()) return LinePut::dropped;
    }
    const auto taken = write_what_fits(out, line);
    if (!taken || *taken == 0) return LinePut::dropped;
    if (*taken == line.size()) return LinePut::whole;
    out.unfinished.assign(line.substr(*taken));
    return LinePut::begun;
}

}  // namespace qv
