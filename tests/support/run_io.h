// Runs one test coroutine on an io_context until it completes.
#pragma once

#include <chrono>
#include <exception>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace qk_test {

// Runs `body` on `io` until it completes or `limit` has passed; rethrows what
// the body threw and returns whether it completed.
inline bool run_until_done(asio::io_context& io, asio::awaitable<void> body, std::chrono::milliseconds limit) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  if (error) std::rethrow_exception(error);
  return done;
}

}  // namespace qk_test
