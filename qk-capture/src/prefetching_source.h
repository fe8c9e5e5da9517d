#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <qk_runtime/joined_thread.h>
#include <tl/expected.hpp>

#include "qk_capture/capture_source.h"
#include "qk_capture/recent_durations.h"

namespace qk_capture {

// Drives another source on a thread of its own (started with the starter it is given, and
// joined when the source goes), so that waiting for the screen
// (a display server finishing other clients' drawing before it copies the picture out) overlaps
// with the caller's work on the previous picture instead of adding to it.
//
// The inner source is asked for one picture at a time, and only when the caller wants one: at
// once by next_frame(), or ahead of time by prefetch(), which starts the grab just early enough
// for the picture to be ready when the caller says it will be back (a recent grab's time ahead),
// and never before its `not_before`; a caller back sooner has the grab start at once. At
// most one picture waits here, and at most one returned picture whose buffers the inner source's
// next grab reuses. Conversion, where the inner source offers it, runs on the grab thread too.
class PrefetchingSource final : public CaptureSource {
 public:
  // Wraps `inner` and starts the grab thread with `start_thread`; the system's refusal as a
  // Backend error (the inner source then goes on this thread).
  static tl::expected<std::unique_ptr<PrefetchingSource>, CaptureError> start(
      std::unique_ptr<CaptureSource> inner, const qk_runtime::JoinedThreadStarter& start_thread);
  // Stops the grab thread, which releases the inner source before it ends (the inner source's
  // wait is cut into short slices, so this is quick).
  ~PrefetchingSource() override;
  PrefetchingSource(const PrefetchingSource&) = delete;
  PrefetchingSource& operator=(const PrefetchingSource&) = delete;

  // The picture of the outstanding request (asking for one now when none is), or the inner
  // source's error; TimedOut when none came within `timeout`, the request staying open.
  tl::expected<CapturedFrame, CaptureError> next_frame(std::chrono::nanoseconds timeout) override;
  std::uint32_t width() const override;
  std::uint32_t height() const override;
  ScreenOrigin origin() const override;
  void recycle(CapturedFrame picture) override;
  // Passed on to the inner source before its next grab.
  void convert_to_i420(std::uint32_t width, std::uint32_t height, I420Converter convert) override;
  void prefetch(std::chrono::steady_clock::time_point not_before,
                std::chrono::steady_clock::time_point ready_by) override;

  // When the outstanding request's grab is to start; none while no request waits (tests).
  std::optional<std::chrono::steady_clock::time_point> planned_start() const;

 private:
  using clock = std::chrono::steady_clock;

  explicit PrefetchingSource(std::unique_ptr<CaptureSource> inner);
  void run();
  // Asks for a picture to be taken from `start_at` on (and if the caller comes back sooner, from
  // `not_before` on), unless one is asked for or waiting.
  void request_locked(clock::time_point start_at, clock::time_point not_before);

  std::unique_ptr<CaptureSource> inner_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<clock::time_point> request_;  // start instant of the outstanding request
  clock::time_point not_before_{};            // and the earliest it may be brought forward to
  std::optional<tl::expected<CapturedFrame, CaptureError>> result_;
  std::optional<CapturedFrame> spare_;
  // The caller's I420 wish, until the grab thread has passed it on.
  struct I420Wish {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    I420Converter convert = nullptr;
  };
  std::optional<I420Wish> i420_wish_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  ScreenOrigin origin_;
  // How long the recent grabs took from the instant each picture was taken to its being ready
  // (its conversion included, a wait for the screen to change left out): a prefetch starts the
  // grab the median of that ahead of the caller's expected return, so the picture is ready then
  // and no sooner.
  RecentDurations<16> grab_times_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qk_capture
