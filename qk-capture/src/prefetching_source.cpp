#include "prefetching_source.h"

#include <algorithm>

namespace qk_capture {
namespace {

// The inner source is asked in slices this long, so a stop is seen soon even on a still screen.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(50);
// A caller's wait longer than this is cut to it (a condition variable cannot wait "forever" in
// nanoseconds without overflowing the deadline).
constexpr auto LONGEST_WAIT = std::chrono::hours(1);
// A grab is never started more than this ahead of the caller's return.
constexpr auto MAX_LEAD = std::chrono::nanoseconds(std::chrono::milliseconds(50));

}  // namespace

PrefetchingSource::PrefetchingSource(std::unique_ptr<CaptureSource> inner)
    : inner_(std::move(inner)), width_(inner_->width()), height_(inner_->height()), origin_(inner_->origin()) {}

tl::expected<std::unique_ptr<PrefetchingSource>, CaptureError> PrefetchingSource::start(
    std::unique_ptr<CaptureSource> inner, const qk_runtime::JoinedThreadStarter& start_thread) {
  std::unique_ptr<PrefetchingSource> source(new PrefetchingSource(std::move(inner)));
  PrefetchingSource* raw = source.get();
  auto thread = start_thread([raw] { raw->run(); });
  if (!thread) return tl::unexpected(CaptureError::backend("start the grab thread: " + thread.error().message()));
  source->thread_ = std::move(*thread);
  return source;
}

PrefetchingSource::~PrefetchingSource() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PrefetchingSource::request_locked(clock::time_point start_at, clock::time_point not_before) {
  if (request_ || result_) return;
  request_ = start_at;
  not_before_ = not_before;
  changed_.notify_all();
}

tl::expected<CapturedFrame, CaptureError> PrefetchingSource::next_frame(std::chrono::nanoseconds timeout) {
  const auto asked = clock::now();
  std::unique_lock lock(mutex_);
  if (request_ && *request_ > asked) {
    // Back sooner than foreseen: the grab starts now, as early as its earliest instant allows.
    request_ = std::max(asked, not_before_);
    changed_.notify_all();
  }
  request_locked(asked, asked);
  const auto wait = std::min<std::chrono::nanoseconds>(std::max<std::chrono::nanoseconds>(timeout, {}), LONGEST_WAIT);
  if (!changed_.wait_for(lock, wait, [&] { return result_.has_value(); })) {
    return tl::unexpected(CaptureError::timed_out());
  }
  auto result = std::move(*result_);
  result_.reset();
  return result;
}

void PrefetchingSource::prefetch(clock::time_point not_before, clock::time_point ready_by) {
  std::lock_guard lock(mutex_);
  if (request_ || result_) return;
  const auto lead = std::min<std::chrono::nanoseconds>(grab_times_.quantile(0.5), MAX_LEAD);
  const auto start = ready_by - std::chrono::duration_cast<clock::duration>(lead);
  request_locked(std::max(not_before, start), not_before);
}

std::optional<std::chrono::steady_clock::time_point> PrefetchingSource::planned_start() const {
  std::lock_guard lock(mutex_);
  return request_;
}

std::uint32_t PrefetchingSource::width() const {
  std::lock_guard lock(mutex_);
  return width_;
}

std::uint32_t PrefetchingSource::height() const {
  std::lock_guard lock(mutex_);
  return height_;
}

ScreenOrigin PrefetchingSource::origin() const {
  std::lock_guard lock(mutex_);
  return origin_;
}

void PrefetchingSource::recycle(CapturedFrame picture) {
  std::lock_guard lock(mutex_);
  spare_ = std::move(picture);
}

void PrefetchingSource::convert_to_i420(std::uint32_t width, std::uint32_t height, I420Converter convert) {
  std::lock_guard lock(mutex_);
  i420_wish_ = I420Wish{width, height, convert};
}

void PrefetchingSource::run() {
  // The inner source ends on this thread, the one that drove it: a display connection that broke
  // in the middle of a call stays locked to the thread that made that call.
  struct ReleaseInner {
    std::unique_ptr<CaptureSource>& inner;
    ~ReleaseInner() { inner.reset(); }
  } release_inner{inner_};
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || request_.has_value(); });
    if (stop_) return;
    // The caller may bring the start forward while this thread waits for it.
    while (!stop_ && clock::now() < *request_) changed_.wait_until(lock, *request_);
    if (stop_) return;
    std::optional<CapturedFrame> spare = std::move(spare_);
    spare_.reset();
    const std::optional<I420Wish> wish = std::move(i420_wish_);
    i420_wish_.reset();
    lock.unlock();

    if (wish) inner_->convert_to_i420(wish->width, wish->height, wish->convert);
    if (spare) inner_->recycle(std::move(*spare));
    auto got = inner_->next_frame(WAIT_SLICE);
    while (!got && got.error().kind() == CaptureError::Kind::TimedOut) {
      {
        std::lock_guard check(mutex_);
        if (stop_) return;
      }
      got = inner_->next_frame(WAIT_SLICE);
    }
    const std::uint32_t w = inner_->width();
    const std::uint32_t h = inner_->height();
    const ScreenOrigin origin = inner_->origin();

    const auto ready = clock::now();
    lock.lock();
    if (got && got->captured_at != clock::time_point{}) {
      const auto done = got->ready_at != clock::time_point{} ? got->ready_at : ready;
      grab_times_.add(std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(done - got->captured_at),
                               std::chrono::nanoseconds{}));
    }
    width_ = w;
    height_ = h;
    origin_ = origin;
    result_ = std::move(got);
    request_.reset();
    changed_.notify_all();
  }
}

}  // namespace qk_capture
