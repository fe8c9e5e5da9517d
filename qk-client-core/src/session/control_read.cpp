/*
 * Runs a single control-frame read as its own coroutine and turns a standard exception from it
 * into a transport error, so the waiting side gets a result value.
 */
#include "session/control_read.h"

#include <chrono>
#include <exception>
#include <random>
#include <utility>

#include <qk_runtime/clock.h>
#include <qk_transport/framing/control_frame.h>

namespace qk_client_core {

namespace {
// The stream is taken by value so that it lives in the coroutine's frame, which outlasts the
// constructor call that starts it.
asio::awaitable<ControlReadResult> read_one(qk_transport::quic::RecvStream recv) {
  try {
    co_return co_await qk_transport::framing::read_control_frame(recv);
  } catch (const std::exception&) {
    co_return tl::unexpected(qk_transport::TransportError::connection("control read abandoned"));
  }
}
}  // namespace

ControlRead::ControlRead(const asio::any_io_executor& ex, qk_transport::quic::RecvStream recv)
    : read_(ex, read_one(std::move(recv))) {}

ControlRead::~ControlRead() { read_.abort(); }

asio::awaitable<void> ControlRead::abandon() {
  if (read_.is_done()) co_return;
  read_.abort();
  // The read gives up at its next suspension; do not let a stuck one hold us.
  std::minstd_rand rng;
  (void)co_await qk_runtime::select(rng, read_.future(),
                                    qk_runtime::after(*qk_runtime::real_clock(), std::chrono::seconds(1)));
}

}  // namespace qk_client_core
