#pragma once

// An in-memory stream for the frame reader and writer: reads hand out scripted chunks (each
// read returns at most one chunk), then the end of the stream or a scripted failure; writes
// are recorded one by one, and one of them can be made to fail.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

namespace qk_transport::framing::testing {

using Bytes = std::vector<std::uint8_t>;

struct FakeStreamError {
  std::string what;
  friend std::string to_string(const FakeStreamError& e) { return e.what; }
};

class FakeStream {
 public:
  // Bytes the reader will see, in chunks.
  void push(Bytes chunk) { chunks_.push_back(std::move(chunk)); }
  // After the chunks, fail instead of reporting the end of the stream.
  void fail_reads_after_data(std::string what) { read_error_ = FakeStreamError{std::move(what)}; }
  // Make write number `index` (0-based) fail.
  void fail_write(std::size_t index, std::string what) {
    fail_write_at_ = index;
    write_error_ = FakeStreamError{std::move(what)};
  }

  asio::awaitable<tl::expected<std::size_t, FakeStreamError>> read_some(std::span<std::uint8_t> buf) {
    // Suspend once, as a real stream waiting for data would.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (chunks_.empty()) {
      if (read_error_) co_return tl::unexpected(*read_error_);
      co_return std::size_t{0};
    }
    Bytes& front = chunks_.front();
    const std::size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.begin(), n, buf.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) chunks_.pop_front();
    consumed_ += n;
    co_return n;
  }

  asio::awaitable<tl::expected<void, FakeStreamError>> write(std::span<const std::uint8_t> b) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    const std::size_t index = write_count_++;
    if (fail_write_at_ && *fail_write_at_ == index) co_return tl::unexpected(write_error_);
    writes_.emplace_back(b.begin(), b.end());
    co_return tl::expected<void, FakeStreamError>{};
  }

  const std::vector<Bytes>& writes() const { return writes_; }
  Bytes written() const {
    Bytes all;
    for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  std::size_t consumed() const { return consumed_; }

 private:
  std::deque<Bytes> chunks_;
  std::optional<FakeStreamError> read_error_;
  std::size_t consumed_ = 0;
  std::vector<Bytes> writes_;
  std::size_t write_count_ = 0;
  std::optional<std::size_t> fail_write_at_;
  FakeStreamError write_error_;
};

// Runs one coroutine to completion on a private io_context and returns its result.
template <class T>
T run_coro(asio::awaitable<T> coro) {
  asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(coro), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace qk_transport::framing::testing
