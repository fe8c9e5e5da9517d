// The two shell threads ("qk-ui-events", "qk-ui-frames", both started by start_pumps) that carry the client core's
// output to the UI thread: the event pump hands events over in order through a bounded queue, with one drain queued at
// a time; the frame pump makes the newest picture ready for the window, keeps only that one and posts at most one
// picture update at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include <qk_client_core/channels/events.h>
#include <qk_encode/decoded_frame.h>
#include <tl/expected.hpp>

#include "session/picture.h"

namespace qk_ui::shell {

// Queues a closure on the UI event loop from any thread; false when no loop takes it.
using UiPoster = std::function<bool(std::function<void()>)>;

struct FrameSlot {
  std::mutex mutex;
  qk::ui::session::PreparedPicture picture;  // newest picture not yet shown (no source: none)
  std::atomic<bool> update_pending{false};

  qk::ui::session::PreparedPicture take() {
    std::lock_guard lock(mutex);
    return std::exchange(picture, {});
  }
};

// The events the pump has taken from the channel and the UI thread has not applied yet. A
// progress event replaces the progress still waiting, and a statistics event the statistics
// of the same session's role (the newer one carries everything the older one would show),
// taking its place at the end; every other event keeps its order. Beyond `capacity` waiting events the pump waits for
// the UI thread, so the channel fills and its senders wait for room: what waits for the UI is bounded.
class PendingUiEvents {
 public:
  static constexpr std::size_t CAPACITY = 256;
  explicit PendingUiEvents(std::size_t capacity = CAPACITY) : capacity_(capacity) {}

  // Pump thread: adds the event, waiting while `capacity` events wait. True when the UI thread
  // must be asked to drain (nothing was waiting, so no drain is queued).
  bool push(qk_client_core::ClientEvent event);
  // UI thread: takes every waiting event, oldest first, and lets the pump go on.
  std::deque<qk_client_core::ClientEvent> take();
  // Drops every waiting event (no UI loop takes them); the next push asks for a drain again.
  void drop_all();
  std::size_t size() const;
  // Tests: blocks (real time) until at least `n` events wait, or the timeout passes.
  bool wait_for_size(std::size_t n, std::chrono::milliseconds real_timeout) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::deque<qk_client_core::ClientEvent> events_;
  std::size_t capacity_;
  bool drain_queued_ = false;
};

// Returns when the channel is closed and drained. At most one drain closure is queued on the
// UI loop at a time; it applies every waiting event through `deliver`, on the UI thread.
void run_event_pump(qk_client_core::ClientEventReceiver events, const UiPoster& post,
                    std::function<void(qk_client_core::ClientEvent)> deliver);

// Where pictures go. On the UI thread: whether the session window still exists, and showing
// one picture in it (the target may keep the picture as long as it shows it). On the frame
// pump's thread: making a decoded picture ready for the window as the window last said it is;
// without it the window makes each picture itself.
struct FrameTarget {
  std::function<bool()> alive;
  std::function<void(qk::ui::session::PreparedPicture)> show;
  std::function<qk::ui::session::PreparedPicture(qk_encode::DecodedFrameHandle)> prepare;
};

// Returns when the channel is closed and drained. Of the pictures waiting in the channel only
// the newest is made ready; it replaces the one in the slot.
void run_frame_pump(qk_encode::FrameReceiver frames, std::shared_ptr<FrameSlot> slot, const UiPoster& post,
                    FrameTarget target);

// The names of the two pump threads.
inline constexpr const char* EVENT_PUMP_THREAD = "qk-ui-events";
inline constexpr const char* FRAME_PUMP_THREAD = "qk-ui-frames";

// Starts both pumps on threads of their own, "qk-ui-events" (run_event_pump)
// and "qk-ui-frames" (run_frame_pump with a fresh slot); the system's error
// when a thread cannot be started (the event pump may then be running).
tl::expected<void, std::error_code> start_pumps(qk_client_core::ClientEventReceiver events,
                                                qk_encode::FrameReceiver frames, UiPoster post,
                                                std::function<void(qk_client_core::ClientEvent)> deliver,
                                                FrameTarget target);

// The body of a posted picture update. With the window gone the pending flag stays set, so
// no further update is posted.
void show_latest_frame(FrameSlot& slot, const FrameTarget& target);

}  // namespace qk_ui::shell
