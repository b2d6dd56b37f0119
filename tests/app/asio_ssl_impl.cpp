// The compiled part of Asio's TLS streams, which only the tests' HTTPS server uses.
#include <boost/asio/ssl/impl/src.hpp>
