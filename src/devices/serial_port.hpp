#pragma once
// One serial port held open by the helper: opened by name, exclusively, in raw mode at 115200
// baud 8N1 without flow control; every read and write is bounded by the port's time-out.
//
// Only a terminal device is opened. Opening other device nodes or FIFOs read-write has effects of
// its own (a watchdog arms, a blocked FIFO writer goes on), so the kind of device is settled
// before the node is opened for I/O.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv {

struct SerialRead {
    enum class Kind { data, timed_out, end, failed };
    Kind kind = Kind::timed_out;
    std::string bytes;  // kind data
    std::string error;  // kind failed
};

class SerialPort {
public:
    // The port, or the reason it could not be opened (for instance "the port is in use by another program").
    static std::variant<SerialPort, std::string> open(const std::string& name, std::chrono::milliseconds timeout);

    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort();  // releases the port without writing to it

    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // Writes every byte; an error text when the device fails or takes no byte within the time-out.
    std::optional<std::string> write_all(std::string_view bytes);
    // Waits until what was written has left the port.
    std::optional<std::string> flush();
    // Up to `max` bytes, waiting at most the time-out for the first.
    SerialRead read_some(std::size_t max);
    // True once the device has gone (unplugged, or the other end of a pseudo-terminal closed).
    bool hung_up() const;

private:
    SerialPort(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
    void release();

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
};

}  // namespace qv
