#pragma once
// One serial port held open by the helper: opened by name, exclusively, in raw mode at 115200
// baud 8N1 without flow control; every read and write is bounded by the port's time-out, and a
// write with its flush by a deadline for the whole operation.
//
// A write cut part-way (the board stopped reading) keeps the bytes it could not hand over, and the
// next write sends them first: what the board has of the cut command is already on its line, and
// anything else after it would join the two into a command nobody sent.
//
// Only a serial terminal is opened. Opening other device nodes or FIFOs read-write has effects of
// their own (a watchdog arms, a blocked FIFO writer goes on), and a terminal that a process holds
// as its controlling terminal, or a virtual console, is somebody's screen and keyboard; so the kind
// of device is settled before the node is opened for I/O. The terminal's settings are saved at
// open and put back when the port is released.
//
// Once the serial lane of the pool for blocking work is closed (the helper is quitting), no port
// is opened any more.

#include <termios.h>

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

// What a write handed over to the system for the line.
struct SerialSent {
    std::size_t taken = 0;  // bytes of the write, not counting the rest of a cut one sent first
    std::optional<std::string> error;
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
    // Releases the port now, without writing to it; every later operation fails.
    void close() { release(); }

    // Writes every byte; an error text when the device fails, takes no byte within the time-out, or
    // has not taken them all by the operation's deadline.
    std::optional<std::string> write_all(std::string_view bytes);
    // Waits, at most the time-out, until what was written has left the port.
    std::optional<std::string> flush();
    // A write and its flush under one deadline.
    std::optional<std::string> send(std::string_view bytes);
    // The last bytes before the port is let go (the park), under a deadline that counts their own
    // line time only; says how many of them were handed over.
    SerialSent send_last(std::string_view bytes);
    // Bytes written that the system still holds for the line: a real serial line's output queue.
    // Always 0 on a pseudo-terminal, where what was written is already the other end's input.
    std::size_t queued_bytes() const;
    // Throws the output queue away, and with it the rest of a cut write, which could only join
    // whatever part of the queue had gone out.
    void discard_queued();
    // Up to `max` bytes, waiting at most the time-out for the first.
    SerialRead read_some(std::size_t max);
    // True once the device has gone (unplugged, or the other end of a pseudo-terminal closed).
    bool hung_up() const;

private:
    using Deadline = std::chrono::steady_clock::time_point;
    SerialPort(int fd, std::chrono::milliseconds timeout, const termios& saved)
        : fd_(fd), timeout_(timeout), saved_(saved) {}
    SerialSent write_until(std::string_view bytes, Deadline deadline);
    SerialSent send_until(std::string_view bytes, Deadline deadline);
    std::optional<std::string> write_some_until(std::string_view bytes, Deadline deadline, std::size_t& taken);
    std::optional<std::string> drain_until(Deadline deadline);
    Deadline deadline_for(std::size_t bytes) const;
    void release();

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    termios saved_{};  // the terminal's settings before the helper opened it
    std::string unsent_;  // the rest of a write cut part-way, sent ahead of the next bytes
};

}  // namespace qv
