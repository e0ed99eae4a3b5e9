#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrinel::rt {

// Every task of the run time is a C++20 coroutine on Boost.Asio.
//
// Beware of GCC 12 in coroutines: a lambda or an aggregate (a struct without constructors) made
// as a temporary inside a co_await expression is destroyed twice, so its captures or members are
// freed twice. Name it first and pass the name (or std::move of it):
//   auto job = [id] { return open_app(id); };
//   co_await pool.run(std::move(job));      // not co_await pool.run([id] { ... });
template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace tavrinel::rt
