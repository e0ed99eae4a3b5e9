#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrinel::rt {

// Every task of the run time is a C++20 coroutine on Boost.Asio.
template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace tavrinel::rt
