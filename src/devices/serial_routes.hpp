#pragma once
// The bridge's serial T-Code routes: GET /tcode/ports, POST /tcode/connect, POST /tcode/disconnect,
// POST and GET /tcode/write. The pipeline in front of them checks the pairing token; the serial
// work runs on the pool for blocking work while the handler waits.

#include <chrono>

#include "http/extract.hpp"
#include "http/message.hpp"
#include "http/task.hpp"

namespace qv {

inline constexpr std::chrono::seconds kPortListFreshFor{8};

const http::RecordSpec& ports_query_spec();
const http::RecordSpec& connect_body_spec();
const http::RecordSpec& disconnect_body_spec();
const http::RecordSpec& write_body_spec();
const http::RecordSpec& write_query_spec();

Task<http::Response> tcode_ports(http::Request& request);
Task<http::Response> tcode_connect(http::Request& request);
Task<http::Response> tcode_disconnect(http::Request& request);
Task<http::Response> tcode_write_post(http::Request& request);
Task<http::Response> tcode_write_get(http::Request& request);

}  // namespace qv
