#include "shell/pumps.h"

#include <algorithm>
#include <utility>

#include <qk_runtime/thread.h>

namespace qk_ui::shell {

namespace {

// Whether `newer` makes `older` worth nothing to the windows: progress sets the same
// properties as the progress before it, and statistics those of the statistics of the same
// session before them (a reri hosting and viewing at once reports both sessions).
bool supersedes(const qk_client_core::ClientEvent& newer, const qk_client_core::ClientEvent& older) {
  using E = qk_client_core::ClientEvent;
  if (newer.is<E::TransferProgress>()) return older.is<E::TransferProgress>();
  const auto* n = newer.get_if<E::StatsUpdated>();
  const auto* o = older.get_if<E::StatsUpdated>();
  return n && o && n->role == o->role;
}

}  // namespace

bool PendingUiEvents::push(qk_client_core::ClientEvent event) {
  std::unique_lock lock(m_);
  auto older = std::find_if(events_.begin(), events_.end(),
                            [&](const qk_client_core::ClientEvent& e) { return supersedes(event, e); });
  if (older != events_.end()) events_.erase(older);
  changed_.wait(lock, [&] { return events_.size() < capacity_; });
  events_.push_back(std::move(event));
  changed_.notify_all();
  return !std::exchange(drain_queued_, true);
}

std::deque<qk_client_core::ClientEvent> PendingUiEvents::take() {
  std::deque<qk_client_core::ClientEvent> out;
  {
    std::lock_guard lock(m_);
    // Cleared with the take, so an event pushed from here on asks for a new drain.
    drain_queued_ = false;
    out.swap(events_);
  }
  changed_.notify_all();
  return out;
}

void PendingUiEvents::drop_all() { (void)take(); }

std::size_t PendingUiEvents::size() const {
  std::lock_guard lock(m_);
  return events_.size();
}

bool PendingUiEvents::wait_for_size(std::size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(m_);
  return changed_.wait_for(lock, real_timeout, [&] { return events_.size() >= n; });
}

void run_event_pump(qk_client_core::ClientEventReceiver events, const UiPoster& post,
                    std::function<void(qk_client_core::ClientEvent)> deliver) {
  auto shared_deliver = std::make_shared<std::function<void(qk_client_core::ClientEvent)>>(std::move(deliver));
  auto pending = std::make_shared<PendingUiEvents>();
  while (auto ev = events.recv_blocking()) {
    if (!pending->push(std::move(*ev))) continue;  // the queued drain takes it
    const bool posted = post([pending, shared_deliver] {
      for (auto& e : pending->take()) (*shared_deliver)(std::move(e));
    });
    // No UI loop takes closures: the events are lost, and the next one tries anew.
    if (!posted) pending->drop_all();
  }
}

void show_latest_frame(FrameSlot& slot, const FrameTarget& target) {
  if (!target.alive()) return;
  // Cleared before the slot is read, so a frame stored from here on posts a new update.
  slot.update_pending.store(false);
  auto picture = slot.take();
  const auto& frame = picture.source;
  if (!frame) return;
  if (!frame->has_rgba() && !frame->has_planes()) return;  // keep the previous picture
  target.show(std::move(picture));
}

void run_frame_pump(qk_encode::FrameReceiver frames, std::shared_ptr<FrameSlot> slot, const UiPoster& post,
                    FrameTarget target) {
  auto shared_target = std::make_shared<FrameTarget>(std::move(target));
  while (auto frame = frames.recv_blocking()) {
    qk_encode::DecodedFrameHandle newest = std::move(*frame);
    while (auto newer = frames.try_recv()) newest = std::move(*newer);
    qk::ui::session::PreparedPicture picture;
    if (shared_target->prepare && newest) {
      picture = shared_target->prepare(newest);
    } else {
      picture.source = std::move(newest);
    }
    {
      std::lock_guard lock(slot->mutex);
      slot->picture = std::move(picture);
    }
    if (slot->update_pending.exchange(true)) continue;
    bool posted = post([slot, shared_target] { show_latest_frame(*slot, *shared_target); });
    if (!posted) slot->update_pending.store(false);
  }
}

tl::expected<void, std::error_code> start_pumps(qk_client_core::ClientEventReceiver events,
                                                qk_encode::FrameReceiver frames, UiPoster post,
                                                std::function<void(qk_client_core::ClientEvent)> deliver,
                                                FrameTarget target) {
  auto events_started = qk_runtime::spawn_thread(
      EVENT_PUMP_THREAD, [rx = std::move(events), post, deliver = std::move(deliver)]() mutable {
        run_event_pump(std::move(rx), post, std::move(deliver));
      });
  if (!events_started) return events_started;
  auto slot = std::make_shared<FrameSlot>();
  return qk_runtime::spawn_thread(
      FRAME_PUMP_THREAD, [rx = std::move(frames), slot, post = std::move(post), target = std::move(target)]() mutable {
        run_frame_pump(std::move(rx), slot, post, std::move(target));
      });
}

}  // namespace qk_ui::shell
