#pragma once
// A serial T-Code board on a pseudo-terminal, for tests that must never open the machine's own
// ports. The helper opens the terminal's name like any serial port; the board, on the other end,
// answers each "D0" line as its script says and records every byte it receives.
//
//   test::FakeBoard board({.reply = "TCode v0.3\r\n"});
//   ... board.name() is the port name; board.received() what the helper wrote ...
//
// The board notices each open of its port (the other end stops reporting a hang-up), which is
// how it can ignore the identify for a while after an open, as boards that reset on open do.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "devices/serial_enumeration.hpp"

namespace qv::test {

struct BoardScript {
    std::optional<std::string> reply = std::string("TCode v0.3\r\n");  // to each "D0" line; nothing: silent
    std::chrono::milliseconds deaf_after_open{0};  // "D0" ignored for this long after each open
};

class FakeBoard {
public:
    explicit FakeBoard(BoardScript script = {}) : script_(std::move(script)) {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
        name_ = name;
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        ::close(slave);  // the port is closed until the helper opens it
        thread_ = std::thread([this] { run(); });
    }

    ~FakeBoard() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        unplug();
    }

    FakeBoard(const FakeBoard&) = delete;
    FakeBoard& operator=(const FakeBoard&) = delete;

    bool ready() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    SerialPortEntry entry() const { return {name_, std::nullopt}; }
    SerialPortEntry usb_entry(std::uint16_t vendor, std::uint16_t product,
                              std::optional<std::string> product_text = std::nullopt) const {
        return {name_, UsbPortIds{vendor, product, std::move(product_text)}};
    }

    // Every byte the helper wrote to the port so far.
    std::string received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    void clear_received() {
        std::lock_guard lock(mutex_);
        received_.clear();
    }
    int opens() const { return opens_.load(); }
    bool port_open() const { return port_open_.load(); }

    // The board stops taking bytes: once the terminal's buffers fill, the helper's writes time out.
    void stall() { stalled_ = true; }
    void resume() { stalled_ = false; }
    // Bytes the helper wrote that the board has not taken yet.
    int unread() const {
        int pending = 0;
        return master_ >= 0 && ::ioctl(master_, FIONREAD, &pending) == 0 ? pending : 0;
    }

    // The board goes away: the helper's next write to the port fails.
    void unplug() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    void run() {
        std::string line;
        auto opened_at = std::chrono::steady_clock::now();
        while (!stop_) {
            pollfd ready{master_, static_cast<short>(stalled_ ? 0 : POLLIN), 0};
            const int polled = ::poll(&ready, 1, 5);
            if (polled < 0) continue;
            // The other end reports a hang-up exactly while nobody has the port open.
            const bool hung_up = (ready.revents & POLLHUP) != 0;
            if (!hung_up && !port_open_) {
                port_open_ = true;
                ++opens_;
                opened_at = std::chrono::steady_clock::now();
            }
            if (ready.revents & POLLIN) {
                char buffer[4096];
                const ssize_t got = ::read(master_, buffer, sizeof buffer);
                for (ssize_t i = 0; i < got; ++i) {
                    {
                        std::lock_guard lock(mutex_);
                        received_ += buffer[i];
                    }
                    if (buffer[i] != '\n') {
                        line += buffer[i];
                        continue;
                    }
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    const bool deaf = std::chrono::steady_clock::now() - opened_at < script_.deaf_after_open;
                    if (line == "D0" && script_.reply && !deaf) write_all(*script_.reply);
                    line.clear();
                }
            }
            if (hung_up) {
                port_open_ = false;
                line.clear();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    // Gives up when the port is closed with the reply half read, or the test ends.
    void write_all(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size() && !stop_) {
            const ssize_t put = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (put > 0) {
                done += static_cast<std::size_t>(put);
                continue;
            }
            if (put < 0 && errno != EAGAIN) return;
            pollfd room{master_, POLLOUT, 0};
            if (::poll(&room, 1, 20) > 0 && (room.revents & POLLHUP)) return;
        }
    }

    BoardScript script_;
    int master_ = -1;
    std::string name_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> port_open_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<int> opens_{0};
    mutable std::mutex mutex_;
    std::string received_;
};

}  // namespace qv::test
