#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "prefetching_source.h"

namespace qk_capture {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// An inner source whose answers the test hands out one by one; it records when and on which
// thread it was asked, and what came back to it for recycling.
class ManualSource final : public CaptureSource {
 public:
  using Answer = std::variant<CapturedFrame, CaptureError>;

  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Answer> answers;
    std::vector<clock::time_point> asked_at;
    std::vector<std::thread::id> asked_on;
    std::vector<std::pair<std::size_t, std::size_t>> recycled_sizes;  // pixels, i420
    // The I420 wishes passed on, with the thread they arrived on.
    std::vector<std::tuple<std::uint32_t, std::uint32_t, I420Converter, std::thread::id>> wishes;
    std::uint32_t width = 64, height = 32;
    ScreenOrigin origin;

    void answer(Answer a) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(a));
      changed.notify_all();
    }
    std::size_t calls() {
      std::lock_guard lock(mutex);
      return asked_at.size();
    }
    // Waits until the source has been asked `n` times.
    bool wait_calls(std::size_t n, std::chrono::milliseconds limit = 5s) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, limit, [&] { return asked_at.size() >= n; });
    }
  };

  explicit ManualSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  tl::expected<CapturedFrame, CaptureError> next_frame(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(shared_->mutex);
    shared_->asked_at.push_back(clock::now());
    shared_->asked_on.push_back(std::this_thread::get_id());
    shared_->changed.notify_all();
    if (!shared_->changed.wait_for(lock, timeout, [&] { return !shared_->answers.empty(); })) {
      return tl::unexpected(CaptureError::timed_out());
    }
    Answer a = std::move(shared_->answers.front());
    shared_->answers.pop_front();
    if (auto* error = std::get_if<CaptureError>(&a)) return tl::unexpected(*error);
    return std::get<CapturedFrame>(std::move(a));
  }
  std::uint32_t width() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->width;
  }
  std::uint32_t height() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->height;
  }
  ScreenOrigin origin() const override {
    std::lock_guard lock(shared_->mutex);
    return shared_->origin;
  }
  void recycle(CapturedFrame picture) override {
    std::lock_guard lock(shared_->mutex);
    shared_->recycled_sizes.emplace_back(picture.pixels.size(), picture.i420.size());
  }
  void convert_to_i420(std::uint32_t width, std::uint32_t height, I420Converter convert) override {
    std::lock_guard lock(shared_->mutex);
    shared_->wishes.emplace_back(width, height, convert, std::this_thread::get_id());
  }

 private:
  std::shared_ptr<Shared> shared_;
};

CapturedFrame picture(std::uint64_t no) {
  CapturedFrame f;
  f.width = 64;
  f.height = 32;
  f.pixels.assign(64 * 4 * 32, static_cast<std::uint8_t>(no));
  f.frame_no = no;
  f.captured_at = clock::now();
  return f;
}

class PrefetchingSourceTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualSource::Shared> inner = std::make_shared<ManualSource::Shared>();
  std::unique_ptr<PrefetchingSource> source = started(std::make_unique<ManualSource>(inner));

  static std::unique_ptr<PrefetchingSource> started(std::unique_ptr<CaptureSource> inner) {
    auto s = PrefetchingSource::start(std::move(inner), [](qk_runtime::UniqueFunction<void()> body) {
      return qk_runtime::start_joined_thread("grab", std::move(body));
    });
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
  }
};

TEST_F(PrefetchingSourceTest, APrefetchedPictureIsGrabbedOnItsOwnThreadAndWaitsForTheCaller) {
  source->prefetch(clock::now(), clock::now());
  ASSERT_TRUE(inner->wait_calls(1));
  inner->answer(picture(7));
  // The grab happened before anybody asked, away from the caller's thread.
  EXPECT_NE(inner->asked_on[0], std::this_thread::get_id());

  auto got = source->next_frame(2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->frame_no, 7u);
  EXPECT_EQ(got->pixels[0], 7);
  EXPECT_EQ(inner->calls(), 1u) << "the caller's ask is answered by the prefetched picture";

  // Without a prefetch the caller's ask starts the grab.
  std::thread answerer([&] {
    ASSERT_TRUE(inner->wait_calls(2));
    inner->answer(picture(8));
  });
  got = source->next_frame(2s);
  answerer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->frame_no, 8u);
}

TEST_F(PrefetchingSourceTest, ThePrefetchNeverStartsBeforeItsEarliestInstant) {
  const auto not_before = clock::now() + 150ms;
  // Due "now": without the earliest instant the grab would start at once.
  source->prefetch(not_before, clock::now());
  ASSERT_TRUE(inner->wait_calls(1));
  EXPECT_GE(inner->asked_at[0], not_before);
  inner->answer(picture(1));
  EXPECT_TRUE(source->next_frame(2s).has_value());

  // Due well after the earliest instant: the grab waits until shortly before it is due.
  const auto ready_by = clock::now() + 300ms;
  source->prefetch(clock::now(), ready_by);
  ASSERT_TRUE(inner->wait_calls(2));
  EXPECT_GT(inner->asked_at[1], ready_by - 100ms);
  // It is asked for a couple of milliseconds before it is due; a loaded machine may wake the
  // grab thread later than that, so only a start long past the due instant is a fault.
  EXPECT_LT(inner->asked_at[1], ready_by + 100ms);
}

TEST_F(PrefetchingSourceTest, ACallerBackSoonerThanForeseenHasTheGrabStartAtOnce) {
  // Foreseen far ahead: the grab would wait ten seconds.
  source->prefetch(clock::now(), clock::now() + 10s);
  std::this_thread::sleep_for(20ms);  // no grab may start yet: a bounded time on purpose
  EXPECT_EQ(inner->calls(), 0u);
  const auto asked = clock::now();
  std::thread answerer([&] {
    ASSERT_TRUE(inner->wait_calls(1));
    inner->answer(picture(5));
  });
  auto got = source->next_frame(5s);
  answerer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_LT(inner->asked_at[0] - asked, 2s);

  // Brought forward no further than the earliest instant.
  const auto not_before = clock::now() + 150ms;
  source->prefetch(not_before, clock::now() + 10s);
  std::thread second([&] {
    ASSERT_TRUE(inner->wait_calls(2));
    inner->answer(picture(6));
  });
  got = source->next_frame(5s);
  second.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(inner->asked_at[1], not_before);
}

// A prefetch starts the grab as long before the caller's return as the recent grabs took, from
// each picture's instant to its being ready (the middle one of them, so that one slow grab does
// not start the next ones early), at most 50 ms ahead, and never before its earliest instant.
TEST_F(PrefetchingSourceTest, APrefetchStartsTheMiddleOfTheRecentGrabTimesAhead) {
  struct Case {
    const char* name;
    std::vector<int> grab_ms;                    // the pictures before, as they say they took
    std::chrono::milliseconds not_before_ahead;  // of the return's instant minus a second
    std::chrono::milliseconds lead;              // how far ahead of the return the grab starts
  };
  const Case cases[] = {
      {"no grab yet", {}, 0ms, 0ms},
      {"one slow grab among quick ones", {4, 30, 6}, 0ms, 6ms},
      {"the last grabs count",
       {30, 30, 30, 30, 30, 30, 30, 30, 30, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
       0ms,
       2ms},
      {"slow grabs, at most 50 ms ahead", {80, 90, 100}, 0ms, 50ms},
      {"held back by the earliest instant", {20, 20, 20}, 995ms, 5ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<ManualSource::Shared>();
    auto prefetching = started(std::make_unique<ManualSource>(shared));
    ASSERT_TRUE(prefetching);
    for (std::size_t i = 0; i < c.grab_ms.size(); ++i) {
      CapturedFrame f = picture(i);
      f.ready_at = f.captured_at + std::chrono::milliseconds(c.grab_ms[i]);
      shared->answer(std::move(f));
      ASSERT_TRUE(prefetching->next_frame(5s));
    }
    // A return far enough ahead that the grab has not started while this looks.
    const auto back = clock::now() + 1h;
    const auto earliest = back - 1s + c.not_before_ahead;
    prefetching->prefetch(earliest, back);
    EXPECT_EQ(prefetching->planned_start(), std::max(earliest, back - c.lead));
    EXPECT_EQ(shared->calls(), c.grab_ms.size());
  }
}

TEST_F(PrefetchingSourceTest, AtMostOnePictureIsAskedForAheadHoweverOftenPrefetchIsCalled) {
  for (int i = 0; i < 1000; ++i) {
    source->prefetch(clock::now(), clock::now());
    if (i == 0) {
      ASSERT_TRUE(inner->wait_calls(1));
    }
    inner->answer(picture(static_cast<std::uint64_t>(i)));
  }
  std::this_thread::sleep_for(50ms);  // no second grab may start: a bounded time on purpose
  EXPECT_EQ(inner->calls(), 1u);
  auto got = source->next_frame(2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->frame_no, 0u);
}

TEST_F(PrefetchingSourceTest, AStillScreenTimesTheCallerOutAndTheRequestStaysOpen) {
  // The inner source times out again and again; the caller sees its own timeout only.
  const auto start = clock::now();
  auto got = source->next_frame(120ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), CaptureError::timed_out());
  EXPECT_GE(clock::now() - start, 100ms);
  ASSERT_TRUE(inner->wait_calls(2)) << "the grab thread keeps asking while the screen is still";

  inner->answer(picture(3));
  got = source->next_frame(2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->frame_no, 3u);
}

TEST_F(PrefetchingSourceTest, ErrorsAndGeometryChangesReachTheCaller) {
  inner->answer(CaptureError::access_lost("desktop switched"));
  auto got = source->next_frame(2s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CaptureError::Kind::AccessLost);

  {
    std::lock_guard lock(inner->mutex);
    inner->width = 128;
    inner->height = 96;
    inner->origin = {1920, 0};
  }
  EXPECT_EQ(source->width(), 64u) << "the size is the one of the last grab";
  inner->answer(picture(4));
  ASSERT_TRUE(source->next_frame(2s).has_value());
  EXPECT_EQ(source->width(), 128u);
  EXPECT_EQ(source->height(), 96u);
  EXPECT_EQ(source->origin(), (ScreenOrigin{1920, 0}));
}

void fake_converter(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t, std::span<std::uint8_t>) {}

TEST_F(PrefetchingSourceTest, ARecycledPictureAndTheI420WishReachTheInnerSourceOnTheGrabThread) {
  CapturedFrame old1, old2;
  old1.pixels.resize(100);
  old2.pixels.resize(200);
  old2.i420.resize(75);
  source->recycle(std::move(old1));
  source->recycle(std::move(old2));  // only the newest is kept
  source->convert_to_i420(62, 30, &fake_converter);
  inner->answer(picture(1));
  ASSERT_TRUE(source->next_frame(2s).has_value());
  {
    std::lock_guard lock(inner->mutex);
    ASSERT_EQ(inner->recycled_sizes.size(), 1u);
    EXPECT_EQ(inner->recycled_sizes[0], (std::pair<std::size_t, std::size_t>{200, 75}));
    ASSERT_EQ(inner->wishes.size(), 1u);
    const auto [w, h, convert, on] = inner->wishes[0];
    EXPECT_EQ(w, 62u);
    EXPECT_EQ(h, 30u);
    EXPECT_EQ(convert, &fake_converter);
    // Passed on by the thread that drives the inner source, before the grab it applies to.
    ASSERT_EQ(inner->asked_on.size(), 1u);
    EXPECT_EQ(on, inner->asked_on[0]);
    EXPECT_NE(on, std::this_thread::get_id());
  }
  // Passed on once, not before every grab.
  inner->answer(picture(2));
  ASSERT_TRUE(source->next_frame(2s).has_value());
  std::lock_guard lock(inner->mutex);
  EXPECT_EQ(inner->wishes.size(), 1u);
}

TEST_F(PrefetchingSourceTest, DestroyingItWhileTheScreenIsStillEndsPromptly) {
  source->prefetch(clock::now(), clock::now());
  ASSERT_TRUE(inner->wait_calls(1));
  const auto start = clock::now();
  source.reset();
  EXPECT_LT(clock::now() - start, 2s);
}

}  // namespace
}  // namespace qk_capture
