#include "shell/pumps.h"

namespace qk_ui::shell {

void run_event_pump(qk_client_core::ClientEventReceiver events, const UiPoster& post,
                    std::function<void(qk_client_core::ClientEvent)> deliver) {
  auto shared_deliver = std::make_shared<std::function<void(qk_client_core::ClientEvent)>>(std::move(deliver));
  while (auto ev = events.recv_blocking()) {
    auto holder = std::make_shared<qk_client_core::ClientEvent>(std::move(*ev));
    (void)post([shared_deliver, holder] { (*shared_deliver)(std::move(*holder)); });
  }
}

void show_latest_frame(FrameSlot& slot, const FrameTarget& target) {
  if (!target.alive()) return;
  // Cleared before the slot is read, so a frame stored from here on posts a new update.
  slot.update_pending.store(false);
  auto frame = slot.take();
  if (!frame) return;
  std::uint64_t expected = static_cast<std::uint64_t>(frame->width) * frame->height * 4;
  if (frame->pixels.size() != expected) return;  // keep the previous picture
  target.show(std::move(frame));
}

void run_frame_pump(qk_encode::FrameReceiver frames, std::shared_ptr<FrameSlot> slot, const UiPoster& post,
                    FrameTarget target) {
  auto shared_target = std::make_shared<FrameTarget>(std::move(target));
  while (auto frame = frames.recv_blocking()) {
    {
      std::lock_guard lock(slot->mutex);
      slot->frame = std::move(*frame);
    }
    if (slot->update_pending.exchange(true)) continue;
    bool posted = post([slot, shared_target] { show_latest_frame(*slot, *shared_target); });
    if (!posted) slot->update_pending.store(false);
  }
}

}  // namespace qk_ui::shell
