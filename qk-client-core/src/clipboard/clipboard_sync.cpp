#include "clipboard/clipboard_sync.h"

#include <optional>
#include <random>
#include <string>
#include <utility>

#include <qk_runtime/select.h>
#include <qk_runtime/task.h>
#include <qk_runtime/utf8.h>
#include <qk_transport/framing/frame_io.h>
#include <qk_transport/framing/stream_kind_frame.h>

#include "channels/event_send.h"

namespace qk_client_core::clipboard {

namespace {

using qk_proto::ClipboardUpdate;

// One poll: send the local text when it changed and this side may send.
// False when the write failed (the other side or the connection is gone).
asio::awaitable<bool> poll_once(qk_transport::quic::SendStream& send, ClipboardDirectionCell& direction,
                                ClientEventSender& events, bool is_viewer, ClipboardRuntime& rt,
                                std::optional<std::string>& last_text) {
  if (!may_send(direction.get(), is_viewer)) co_return true;
  auto backend = rt.backend;
  auto blocking_task = [backend] { return backend->read_text(); };
  auto read = co_await qk_runtime::run_blocking(*rt.pool, std::move(blocking_task));
  if (!read || !*read) co_return true;
  std::string& text = **read;
  if (last_text && *last_text == text) co_return true;
  // Put there by this program for this desk alone: it stays here.
  if (is_local_only(text)) co_return true;
  // Too large to send: skipped on every poll while it stays on the clipboard.
  if (text.size() > qk_proto::MAX_CLIPBOARD_TEXT) co_return true;
  const ClipboardUpdate update{ClipboardUpdate::Text{*qk_proto::Bounded<qk_proto::MAX_CLIPBOARD_TEXT>::create(text)}};
  auto wrote = co_await qk_transport::framing::write_frame(send, update);
  if (!wrote) co_return false;
  ClientEvent activity = ClientEvent::ClipboardActivity{static_cast<std::uint32_t>(text.size()), true};
  (void)co_await send_event(events, std::move(activity));
  last_text = std::move(text);
  co_return true;
}

asio::awaitable<void> apply_update(ClipboardUpdate update, ClipboardDirectionCell& direction, ClientEventSender& events,
                                   bool is_viewer, ClipboardRuntime& rt, std::optional<std::string>& last_text) {
  if (!may_apply(direction.get(), is_viewer)) co_return;
  auto backend = rt.backend;
  if (update.is<ClipboardUpdate::Cleared>()) {
    last_text = std::string();
    auto blocking_task1 = [backend] { return backend->set_text(""); };
    (void)co_await qk_runtime::run_blocking(*rt.pool, std::move(blocking_task1));
    co_return;
  }
  auto& text_update = std::get<ClipboardUpdate::Text>(update.value);
  std::string text(text_update.text.text());
  if (!qk_runtime::is_valid_utf8(text)) co_return;
  // Remembered before the application: if that fails, the next poll finds this
  // side's own text different and offers it back, so both ends agree again.
  last_text = text;
  const auto size = static_cast<std::uint32_t>(text.size());
  auto blocking_task2 = [backend, t = std::move(text)] { return backend->set_text(t); };
  auto applied = co_await qk_runtime::run_blocking(*rt.pool, std::move(blocking_task2));
  if (!applied || !*applied) co_return;
  ClientEvent activity = ClientEvent::ClipboardActivity{size, false};
  (void)co_await send_event(events, std::move(activity));
}

}  // namespace

bool may_send(ClipboardDirection direction, bool is_viewer) {
  switch (direction) {
    case ClipboardDirection::Bidirectional:
      return true;
    case ClipboardDirection::HostToViewer:
      return !is_viewer;
    case ClipboardDirection::ViewerToHost:
      return is_viewer;
    case ClipboardDirection::Off:
      return false;
  }
  return false;
}

bool may_apply(ClipboardDirection direction, bool is_viewer) {
  // What this side may apply is what the other side may send.
  return may_send(direction, !is_viewer);
}

asio::awaitable<void> receive_clipboard(qk_transport::quic::RecvStream recv,
                                        qk_runtime::Sender<ClipboardUpdate> inbox) {
  for (;;) {
    auto next = co_await qk_transport::framing::read_frame<ClipboardUpdate>(recv);
    if (!next || !*next) co_return;
    if (!co_await inbox.send(std::move(**next))) co_return;
  }
}

asio::awaitable<void> run_clipboard_sync(qk_transport::quic::BiStream stream,
                                         std::shared_ptr<ClipboardDirectionCell> direction, ClientEventSender events,
                                         bool is_viewer, ClipboardRuntime rt) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::string> last_text;
  auto [inbox_tx, inbox] = qk_runtime::bounded_channel<ClipboardUpdate>(CLIPBOARD_INBOX_CAPACITY);
  qk_runtime::ScopedTask reader(qk_runtime::TaskHandle::spawn(ex, receive_clipboard(stream.recv, std::move(inbox_tx))));
  struct InboxGuard {
    qk_runtime::Receiver<ClipboardUpdate>& rx;
    ~InboxGuard() { rx.close(); }
  } inbox_guard{inbox};
  // However the sync ends (a failed write, or replaced by a newer stream), the
  // other side sees its stream end instead of writing into it for ever.
  struct StreamGuard {
    qk_transport::quic::BiStream& s;
    ~StreamGuard() {
      (void)s.send.finish();
      s.recv.stop(0);
    }
  } stream_guard{stream};

  qk_runtime::Ticker ticker(*rt.clock, CLIPBOARD_POLL_PERIOD, qk_runtime::Ticker::First::Immediately);
  std::minstd_rand rng{std::random_device{}()};
  bool inbox_open = true;
  for (;;) {
    auto got = co_await qk_runtime::select(rng, ticker, qk_runtime::when(inbox_open, inbox));
    if (got.index() == 0) {
      if (!co_await poll_once(stream.send, *direction, events, is_viewer, rt, last_text)) co_return;
      continue;
    }
    std::optional<ClipboardUpdate>& update = std::get<1>(got);
    if (!update) {
      inbox_open = false;
      continue;
    }
    co_await apply_update(std::move(*update), *direction, events, is_viewer, rt, last_text);
  }
}

asio::awaitable<void> run_host_clipboard(qk_transport::quic::Connection connection,
                                         std::shared_ptr<ClipboardDirectionCell> direction, ClientEventSender events,
                                         ClipboardRuntime rt) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return;
  qk_transport::quic::BiStream stream = std::move(*opened);
  auto tagged = co_await qk_transport::framing::write_stream_kind_frame(stream.send, qk_proto::StreamKind::Clipboard);
  if (!tagged) co_return;
  co_await run_clipboard_sync(std::move(stream), std::move(direction), std::move(events), false, std::move(rt));
}

std::string clean_clipboard_text(std::string_view raw) {
  const auto nul = raw.find('\0');
  if (nul != std::string_view::npos) raw = raw.substr(0, nul);
  return qk_runtime::to_valid_utf8(raw);
}

}  // namespace qk_client_core::clipboard
