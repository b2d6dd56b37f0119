#pragma once
// A WebSocket client on a plain loopback socket, with read time-outs that hold (poll, not
// SO_RCVTIMEO, which asio's blocking reads wait out) and frames of any kind, binary included.
//
//   test::RawWsClient client;
//   ASSERT_EQ(client.connect(port, "/game-link?token=..."), 101);
//   client.send_text("{}");
//   EXPECT_EQ(client.read(300ms), std::nullopt);  // nothing arrived, and
//   EXPECT_FALSE(client.peer_closed());            // the connection is still open

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "support/due.hpp"

namespace qv::test {

class RawWsClient {
public:
    static constexpr std::uint8_t kContinuation = 0x0;
    static constexpr std::uint8_t kText = 0x1;
    static constexpr std::uint8_t kBinary = 0x2;
    static constexpr std::uint8_t kClose = 0x8;

    RawWsClient() = default;
    ~RawWsClient() { drop(); }
    RawWsClient(const RawWsClient&) = delete;
    RawWsClient& operator=(const RawWsClient&) = delete;

    // Sends the opening handshake; returns the reply's status (0 when none arrived).
    int connect(std::uint16_t port, std::string_view target,
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                std::chrono::milliseconds timeout = kDue) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return 0;
        // Before connecting, so that the window offered to the server is small from the start.
        if (receive_buffer_ > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;

        std::string request = "GET " + std::string(target) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
        request += "\r\n";
        if (!write_all(request)) return 0;

        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n", pos_)) == std::string::npos) {
            if (!fill(deadline)) return 0;
        }
        const std::string head = buffer_.substr(pos_, end - pos_);
        pos_ = end + 4;
        reply_head_ = head;
        // "HTTP/1.1 101 Switching Protocols"
        if (head.size() < 12) return 0;
        return std::atoi(head.substr(9, 3).c_str());
    }

    // A client that never reads: call before connect() (the kernel may round the size up).
    void set_receive_buffer(int bytes) { receive_buffer_ = bytes; }

    // The status line and header fields of the handshake reply.
    const std::string& reply_head() const { return reply_head_; }

    bool send_text(std::string_view text) { return send_frame(kText, text); }
    bool send_binary(std::string_view bytes) { return send_frame(kBinary, bytes); }

    // One frame, masked as a client must send it; `fin` false leaves the message unfinished.
    bool send_frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
        std::string frame(1, static_cast<char>((fin ? 0x80 : 0x00) | opcode));
        const std::size_t size = payload.size();
        if (size < 126) {
            frame += static_cast<char>(0x80 | size);
        } else if (size <= 0xFFFF) {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(size >> 8);
            frame += static_cast<char>(size & 0xFF);
        } else {
            frame += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
        }
        const char mask[4] = {0x1b, 0x2c, 0x3d, 0x4e};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < size; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
        return write_all(frame);
    }

    // The next text or binary message; nothing on time-out, close or error.
    std::optional<std::string> read(std::chrono::milliseconds timeout = kDue) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string message;
        for (;;) {
            auto frame = next_frame(deadline);
            if (!frame) return std::nullopt;
            auto& [opcode, fin, payload] = *frame;
            if (opcode == kClose) {
                closed_ = true;
                if (payload.size() >= 2) {
                    close_code_ = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                                             static_cast<std::uint8_t>(payload[1]));
                }
                return std::nullopt;
            }
            if (opcode >= 0x8) continue;  // ping, pong
            message += payload;
            if (fin) return message;
        }
    }

    // True once the server closed the connection or sent a close frame.
    bool peer_closed() const { return closed_; }
    // The code of the server's close frame, once one has been read.
    std::optional<std::uint16_t> close_code() const { return close_code_; }

    // Close handshake: sends a close frame and waits for the server's answer or the end.
    void close(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
        if (fd_ < 0) return;
        send_frame(kClose, std::string_view("\x03\xE8", 2));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!closed_ && next_frame(deadline)) {
        }
        drop();
    }

    // Ends the connection without a close handshake.
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    struct Frame {
        std::uint8_t opcode;
        bool fin;
        std::string payload;
    };

    bool write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Waits for more bytes until `deadline`; false on time-out, end or error.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (fd_ < 0 || closed_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) return false;
        char chunk[64 * 1024];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        if (pos_ > 0 && pos_ * 2 > buffer_.size()) {
            buffer_.erase(0, pos_);
            pos_ = 0;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    bool have(std::size_t count, std::chrono::steady_clock::time_point deadline) {
        while (buffer_.size() - pos_ < count) {
            if (!fill(deadline)) return false;
        }
        return true;
    }

    // A frame is taken off the buffer only when it has arrived whole, so a time-out loses nothing.
    // Server frames are never masked.
    std::optional<Frame> next_frame(std::chrono::steady_clock::time_point deadline) {
        if (!have(2, deadline)) return std::nullopt;
        auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[pos_ + i]); };
        std::size_t header = 2;
        std::uint64_t size = byte(1) & 0x7F;
        if (size == 126) {
            header = 4;
            if (!have(header, deadline)) return std::nullopt;
            size = (std::uint64_t{byte(2)} << 8) | byte(3);
        } else if (size == 127) {
            header = 10;
            if (!have(header, deadline)) return std::nullopt;
            size = 0;
            for (std::size_t i = 2; i < 10; ++i) size = (size << 8) | byte(i);
        }
        if (!have(header + size, deadline)) return std::nullopt;
        Frame frame{static_cast<std::uint8_t>(byte(0) & 0x0F), (byte(0) & 0x80) != 0,
                    buffer_.substr(pos_ + header, size)};
        pos_ += header + size;
        return frame;
    }

    int fd_ = -1;
    int receive_buffer_ = 0;
    std::string reply_head_;
    std::string buffer_;
    std::size_t pos_ = 0;
    bool closed_ = false;
    std::optional<std::uint16_t> close_code_;
};

}  // namespace qv::test
