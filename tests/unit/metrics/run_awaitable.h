/*
 * Both overloads spawn the coroutine, drive the context on the calling thread until no work is
 * left, and rethrow the exception the coroutine ended with, if there was one.
 */
#pragma once

// Runs one coroutine to completion on a test's own io_context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace brannock::testing {

template <class T>
T RunAwaitable(boost::asio::io_context& ioc, boost::asio::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr fault;
  boost::asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e, T value) {
    fault = e;
    if (!e) result.emplace(std::move(value));
  });
  // A context that ran out of work stays stopped, so without this a second call on it would return
  // from run() at once.
  ioc.restart();
  ioc.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*result);
}

inline void RunAwaitable(boost::asio::io_context& ioc, boost::asio::awaitable<void> work) {
  std::exception_ptr fault;
  boost::asio::co_spawn(ioc, std::move(work), [&](std::exception_ptr e) { fault = e; });
  ioc.restart();
  ioc.run();
  if (fault) std::rethrow_exception(fault);
}

}  // namespace brannock::testing
