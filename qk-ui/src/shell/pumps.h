// The two shell threads that carry the client core's output to the UI thread: the event pump
// posts one closure per event; the frame pump keeps only the newest picture and posts at most
// one picture update at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <qk_client_core/events.h>
#include <qk_encode/decoded_frame.h>

namespace qk_ui::shell {

// Queues a closure on the UI event loop from any thread; false when no loop takes it.
using UiPoster = std::function<bool(std::function<void()>)>;

struct FrameSlot {
  std::mutex mutex;
  qk_encode::DecodedFrameHandle frame;  // newest picture not yet shown
  std::atomic<bool> update_pending{false};

  qk_encode::DecodedFrameHandle take() {
    std::lock_guard lock(mutex);
    return std::exchange(frame, nullptr);
  }
};

// Returns when the channel is closed and drained. `deliver` runs on the UI thread.
void run_event_pump(qk_client_core::ClientEventReceiver events, const UiPoster& post,
                    std::function<void(qk_client_core::ClientEvent)> deliver);

// Where pictures go, used on the UI thread only: whether the session window still exists,
// and showing one picture in it (the target may keep the picture as long as it shows it).
struct FrameTarget {
  std::function<bool()> alive;
  std::function<void(qk_encode::DecodedFrameHandle)> show;
};

// Returns when the channel is closed and drained.
void run_frame_pump(qk_encode::FrameReceiver frames, std::shared_ptr<FrameSlot> slot, const UiPoster& post,
                    FrameTarget target);

// The body of a posted picture update. With the window gone the pending flag stays set, so
// no further update is posted.
void show_latest_frame(FrameSlot& slot, const FrameTarget& target);

}  // namespace qk_ui::shell
