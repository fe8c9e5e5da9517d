// Runs one test coroutine on an io_context until it completes.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace qk_test {

// Runs `body` on `io` until it completes or `limit` has passed; rethrows what
// the body threw and returns whether it completed.
inline bool run_until_done(asio::io_context& io, asio::awaitable<void> body, std::chrono::milliseconds limit) {
  // Shared with the completion: a body that outlives the limit completes later (when the
  // io_context runs again or drops it), long after this frame is gone.
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(io, std::move(body), [outcome](std::exception_ptr e) {
    outcome->error = e;
    outcome->done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!outcome->done && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  return outcome->done;
}

}  // namespace qk_test
