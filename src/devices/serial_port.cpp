#include "devices/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "devices/terminal_users.hpp"
#include "http/blocking_lanes.hpp"

namespace qv {
namespace {

std::string system_error(int code) { return std::strerror(code); }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Whether a character device number belongs to a terminal driver the kernel lists, other than the
// system's own entries (/dev/tty, /dev/console, /dev/ptmx, whose opening means something else) and
// pseudo-terminal masters.
bool is_terminal_device(dev_t device) {
    std::ifstream drivers("/proc/tty/drivers");
    std::string line;
    const unsigned major_number = major(device);
    const unsigned minor_number = minor(device);
    while (std::getline(drivers, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string node;
        unsigned driver_major = 0;
        std::string minors;
        std::string type;
        if (!(fields >> name >> node >> driver_major >> minors >> type)) continue;
        if (driver_major != major_number || type.starts_with("system") || type == "pty:master") continue;
        unsigned first = 0;
        unsigned last = 0;
        auto dash = minors.find('-');
        try {
            first = static_cast<unsigned>(std::stoul(minors.substr(0, dash)));
            last = dash == std::string::npos ? first : static_cast<unsigned>(std::stoul(minors.substr(dash + 1)));
        } catch (...) {
            continue;
        }
        if (minor_number >= first && minor_number <= last) return true;
    }
    return false;
}

// The virtual consoles are minors 0 to 63 of the first terminal major; its higher minors are the
// built-in serial ports.
bool is_virtual_console(dev_t device) {
    constexpr unsigned kTerminalMajor = 4;
    constexpr unsigned kLastConsoleMinor = 63;
    return major(device) == kTerminalMajor && minor(device) <= kLastConsoleMinor;
}

std::string kind_of(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    return "not a character device";
}

std::optional<std::string> apply_line_settings(int fd, termios settings) {
    ::cfmakeraw(&settings);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::cfsetispeed(&settings, B115200) != 0 || ::cfsetospeed(&settings, B115200) != 0) return system_error(errno);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) return system_error(errno);
    return std::nullopt;
}

int poll_millis(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
}

}  // namespace

std::variant<SerialPort, std::string> SerialPort::open(const std::string& name, std::chrono::milliseconds timeout) {
    if (http::blocking_lane_closed(http::BlockingLane::serial)) return std::string("the helper is stopping");
    // The system would read the name only up to the NUL: another port than the one named.
    if (name.find('\0') != std::string::npos) return std::string("the port name holds a NUL character");
    // A path descriptor opens nothing; the checks and the real open go through it, so the node
    // checked is the node opened.
    Descriptor path(::open(name.c_str(), O_PATH | O_CLOEXEC));
    if (path.get() < 0) return system_error(errno);
    struct stat node {};
    if (::fstat(path.get(), &node) != 0) return system_error(errno);
    if (!S_ISCHR(node.st_mode)) return "not a serial port (" + kind_of(node.st_mode) + ")";
    if (!is_terminal_device(node.st_rdev)) return "not a serial port (a character device that is not a terminal)";
    if (is_virtual_console(node.st_rdev)) return "not a serial port (a virtual console)";
    switch (terminal_use(node)) {
        case TerminalUse::controlling_terminal:
            return "not a serial port (the terminal of a running program, such as a shell)";
        case TerminalUse::open_elsewhere:
            // A serial monitor or a script that opened the port plainly takes no lock: its descriptor tells.
            return std::string("the port is in use by another program");
        case TerminalUse::free:
            break;
    }

    const std::string reopen = "/proc/self/fd/" + std::to_string(path.get());
    Descriptor port(::open(reopen.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (port.get() < 0) return system_error(errno);
    if (!::isatty(port.get())) return "not a serial port (not a terminal)";
    // Another program holding the port takes a lock on it; nothing is written to a port in use.
    if (::flock(port.get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? std::string("the port is in use by another program") : system_error(errno);
    }
    // Root may open a terminal that another program made exclusive; the flag still tells.
    int exclusive = 0;
    if (::ioctl(port.get(), TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        return std::string("the port is in use by another program");
    }
    termios saved{};
    if (::tcgetattr(port.get(), &saved) != 0) return system_error(errno);
    if (::ioctl(port.get(), TIOCEXCL) != 0) return system_error(errno);
    if (auto error = apply_line_settings(port.get(), saved)) {
        ::tcsetattr(port.get(), TCSANOW, &saved);
        ::ioctl(port.get(), TIOCNXCL);
        return *error;
    }
    return SerialPort(port.release(), timeout, saved);
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      timeout_(other.timeout_),
      saved_(other.saved_),
      unsent_(std::move(other.unsent_)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        timeout_ = other.timeout_;
        saved_ = other.saved_;
        unsent_ = std::move(other.unsent_);
    }
    return *this;
}

SerialPort::~SerialPort() { release(); }

void SerialPort::release() {
    if (fd_ < 0) return;
    // What a stalled line did not send is dropped, so that closing does not wait for it; then the
    // terminal gets back the settings it had. (Only when something is left: on a pseudo-terminal
    // the flush would throw away what the other end has not read yet.)
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0) ::tcflush(fd_, TCOFLUSH);
    ::tcsetattr(fd_, TCSANOW, &saved_);
    // The exclusive flag belongs to the terminal, not to this descriptor: clear it, or the next
    // program (or this one) could not open the port while anything else keeps it open.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
    unsent_.clear();
}

// The port's time-out plus the time the bytes take on the line at 115200 baud (ten bits a byte).
SerialPort::Deadline SerialPort::deadline_for(std::size_t bytes) const {
    constexpr long long kLineBytesPerSecond = 11520;
    const auto on_the_line = std::chrono::microseconds(static_cast<long long>(bytes) * 1'000'000 / kLineBytesPerSecond);
    return std::chrono::steady_clock::now() + timeout_ + on_the_line;
}

std::optional<std::string> SerialPort::write_some_until(std::string_view bytes, Deadline deadline,
                                                        std::size_t& taken) {
    taken = 0;
    while (taken < bytes.size()) {
        ssize_t written = ::write(fd_, bytes.data() + taken, bytes.size() - taken);
        if (written > 0) {
            taken += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN) return system_error(errno);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::string("the port did not take the whole command within its time limit");
        pollfd ready{fd_, POLLOUT, 0};
        int polled = ::poll(&ready, 1, poll_millis(std::min(timeout_, left)));
        if (polled == 0 && left <= timeout_) {
            return std::string("the port did not take the whole command within its time limit");
        }
        if (polled == 0) return std::string("the port took no data within its time-out");
        if (polled < 0 && errno != EINTR) return system_error(errno);
    }
    return std::nullopt;
}

// The rest of a cut write goes first; when it cannot, nothing of `bytes` goes. A write that is cut
// itself leaves its rest for the next one, unless none of it went out.
SerialSent SerialPort::write_until(std::string_view bytes, Deadline deadline) {
    std::size_t taken = 0;
    if (!unsent_.empty()) {
        auto error = write_some_until(unsent_, deadline, taken);
        unsent_.erase(0, taken);
        if (error) return {0, std::move(error)};
    }
    auto error = write_some_until(bytes, deadline, taken);
    if (error && taken > 0) unsent_.assign(bytes.substr(taken));
    return {taken, std::move(error)};
}

// tcdrain has no time limit: the bytes still queued for the line are counted until none are left.
std::optional<std::string> SerialPort::drain_until(Deadline deadline) {
    constexpr auto kRecheck = std::chrono::milliseconds(1);
    while (true) {
        int queued = 0;
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return system_error(errno);
        if (queued == 0) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::string("the port did not send its data within its time-out");
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRecheck, deadline - now));
    }
}

std::optional<std::string> SerialPort::write_all(std::string_view bytes) {
    return write_until(bytes, deadline_for(unsent_.size() + bytes.size())).error;
}

std::optional<std::string> SerialPort::flush() { return drain_until(std::chrono::steady_clock::now() + timeout_); }

std::optional<std::string> SerialPort::send(std::string_view bytes) {
    return send_until(bytes, deadline_for(unsent_.size() + bytes.size())).error;
}

// Within the time the last bytes need themselves: a board that stopped reading holds the exit no
// longer for the rest of a cut command than for its park.
SerialSent SerialPort::send_last(std::string_view bytes) { return send_until(bytes, deadline_for(bytes.size())); }

SerialSent SerialPort::send_until(std::string_view bytes, Deadline deadline) {
    SerialSent sent = write_until(bytes, deadline);
    if (!sent.error) sent.error = drain_until(deadline);
    return sent;
}

std::size_t SerialPort::queued_bytes() const {
    int queued = 0;
    if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

void SerialPort::discard_queued() {
    if (fd_ >= 0) ::tcflush(fd_, TCOFLUSH);
    unsent_.clear();
}

SerialRead SerialPort::read_some(std::size_t max) {
    pollfd ready{fd_, POLLIN, 0};
    int polled = 0;
    do {
        polled = ::poll(&ready, 1, poll_millis(timeout_));
    } while (polled < 0 && errno == EINTR);
    if (polled < 0) return {SerialRead::Kind::failed, {}, system_error(errno)};
    if (polled == 0) return {SerialRead::Kind::timed_out, {}, {}};
    std::string bytes(max, '\0');
    ssize_t got = ::read(fd_, bytes.data(), max);
    if (got > 0) {
        bytes.resize(static_cast<std::size_t>(got));
        return {SerialRead::Kind::data, std::move(bytes), {}};
    }
    if (got == 0) return {SerialRead::Kind::end, {}, {}};
    if (errno == EAGAIN || errno == EINTR) {
        if (ready.revents & (POLLHUP | POLLERR)) return {SerialRead::Kind::failed, {}, "the device hung up"};
        return {SerialRead::Kind::timed_out, {}, {}};
    }
    return {SerialRead::Kind::failed, {}, system_error(errno)};
}

bool SerialPort::hung_up() const {
    pollfd state{fd_, 0, 0};
    if (::poll(&state, 1, 0) < 0) return false;
    return (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace qv
