/*
 * Holds a session open over its control stream without starting any capture or encoding. A ping
 * sender and a control reader run beside a loop that waits for host commands, the reader's end and
 * quality reports. The three share ControlCells, whose end flag tells the ping sender and the
 * reader that the session is over. The loop leaves when the reader finishes, or on StopSession or
 * a closed command channel, after which EndSession is written and flushed.
 */
#include "qk_client_core/host/builtin_host_video.h"

#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <asio/this_coro.hpp>
#include <qk_proto/control.h>
#include <qk_runtime/select.h>

#include "qk_client_core/host/control_tasks.h"
#include "qk_client_core/host/host_commands.h"
#include "qk_client_core/host/peer_wait.h"

namespace qk_client_core::host {

namespace {

using namespace std::chrono_literals;

// An upper limit only: the wait is over sooner when the stream has been flushed.
constexpr auto END_FLUSH_WAIT = 1s;

asio::awaitable<Outcome<bool>> run_builtin(HostVideoArgs args, std::shared_ptr<qk_runtime::Clock> clock) {
  auto ex = co_await asio::this_coro::executor;
  const auto cells = ControlCells::create(clock->now());
  auto [reports_tx, reports_rx] = quality_report_channel();

  // The lambda captures nothing and takes all it needs as parameters. A coroutine's frame keeps
  // its parameters, whereas captures would die with this temporary lambda while the task still
  // runs. Holding the clock's shared_ptr in the frame also keeps the reference `*c` valid.
  auto pinger = qk_runtime::spawn_future(ex, [](qk_transport::quic::SendStream send, std::shared_ptr<std::atomic<bool>> end,
                                                std::shared_ptr<qk_runtime::Clock> c) -> asio::awaitable<void> {
    co_await run_ping_sender(std::move(send), std::move(end), *c);
  }(args.control.send, cells.end, clock));
  auto reader = qk_runtime::spawn_future(
      ex, [](qk_transport::quic::RecvStream recv, ControlCells cc, QualityReportSender tx,
             std::shared_ptr<qk_runtime::Clock> c) -> asio::awaitable<void> {
        co_await run_host_control_reader(std::move(recv), cc.keyframe_requested, cc.end, std::move(tx), cc.last_heard,
                                         cc.loss, *c);
      }(args.control.recv, cells, std::move(reports_tx), clock));
  (void)pinger;

  std::minstd_rand rng{std::random_device{}()};
  // Cleared once the report channel closes; a closed channel would otherwise be ready on every
  // pass and the loop would spin.
  bool reports_open = true;
  for (;;) {
    auto got = co_await qk_runtime::select(rng, *args.commands, reader, qk_runtime::when(reports_open, reports_rx));
    if (got.index() == 1) {
      // The viewer ended the session or its side of the stream is gone.
      co_return true;
    }
    if (got.index() == 2) {
      // Quality reports steer nothing here; they are only drained.
      if (!std::get<2>(got)) reports_open = false;
      continue;
    }
    std::optional<HostCommand>& command = std::get<0>(got);
    // An empty command means the channel closed, so nobody can steer the session any more and it
    // ends like a StopSession. This test also guards the dereference of `command` further down.
    const bool stop = !command || command->is<HostCommand::StopSession>();
    if (stop) {
      // Set before EndSession is written, since the ping sender uses the same sending side.
      cells.end->store(true);
      const qk_proto::ControlMessage end_session = qk_proto::ControlMessage::EndSession{};
      (void)co_await write_control_whole(args.control.send, end_session);
      (void)args.control.send.finish();
      // The connection is closed as soon as this returns, which would drop
      // EndSession still in flight: give the viewer a moment to take it.
      (void)co_await until_deadline(args.control.send.flushed(), *clock, clock->now() + END_FLUSH_WAIT);
      co_return true;
    }
    const HostCommandTarget target{.shared = args.shared, .events = *args.events, .data_dir = args.data_dir};
    switch (co_await apply_host_command(*command, target)) {
      case HostCommandRest::Applied:
      case HostCommandRest::StopSession:  // handled above
        break;
      case HostCommandRest::RequestNewPin:
        // The PIN is not rotated while the session runs; the flag leaves that to whoever reads it
        // later.
        args.shared.pin_refresh_requested->store(true);
        break;
      case HostCommandRest::SendFiles: {
        ClientEvent finished = ClientEvent::TransferFinished{std::string("file transfer is not available")};
        co_await send_event(*args.events, std::move(finished));
        break;
      }
    }
  }
}

}  // namespace

// The returned function can be called repeatedly: each call copies the clock pointer into the
// coroutine's own frame, so a running session does not depend on the function object staying
// alive.
RunHostVideoFn builtin_host_video(std::shared_ptr<qk_runtime::Clock> clock) {
  return [clock = std::move(clock)](HostVideoArgs args) -> asio::awaitable<Outcome<bool>> {
    return run_builtin(std::move(args), clock);
  };
}

}  // namespace qk_client_core::host
