#pragma once
// Plain HTTP request and response records. The server translates them to and from the wire, so
// handlers and layers never see the HTTP library.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::http {

class WebSocket;

struct PeerAddress {
    std::string ip;  // textual address without brackets
    std::uint16_t port = 0;
    bool is_v6 = false;

    // "127.0.0.1:50000" or "[::1]:50000"
    std::string to_string() const;
};

struct Field {
    std::string name;
    std::string value;
};

// Header fields in arrival order; names compare case-insensitively.
class Headers {
public:
    void add(std::string name, std::string value);
    void set(std::string_view name, std::string value);  // replaces every field of that name
    void erase(std::string_view name);
    std::optional<std::string_view> get(std::string_view name) const;  // first of that name
    std::vector<std::string_view> get_all(std::string_view name) const;
    const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

struct Request {
    std::string method;  // as sent: "GET", "POST", ...
    std::string target;  // origin-form target: path and optional "?query"
    unsigned version = 11;  // 10 or 11
    Headers headers;
    std::string body;
    // Set when the body could not be read whole; the body is then empty. The text is the reason
    // ("length limit exceeded" when the body was over the server's limit).
    std::optional<std::string> body_error;
    PeerAddress peer;

    std::string_view path() const;                  // before the first "?"; "/" when empty
    std::optional<std::string_view> query() const;  // after the first "?", present even when empty
};

inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";

// Called once the connection has switched to the WebSocket protocol.
using WebSocketSession = std::function<void(WebSocket)>;

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    WebSocketSession on_upgrade;  // only on a 101 reply made by accept_websocket()
    bool close_connection = false;
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

Response empty_response(int status);
Response text_response(int status, std::string body, std::string_view content_type = kTextPlain);
Response json_response(int status, std::string body);

}  // namespace qv::http
