#pragma once
// The coroutine type of every asynchronous function in the helper.
#include <boost/asio/awaitable.hpp>

namespace qv {
template <class T = void>
using Task = boost::asio::awaitable<T>;
}  // namespace qv
