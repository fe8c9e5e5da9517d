// The host's homebase link as the host loop and its sessions use it: the connection of the
// link that is up (none while it is down) with the salt it gave, the host's requests on it,
// and the homebase's pushes.
//
//   HostLink link(clock);
//   link.adopt(connection, salt, executor);  // the link keeper, once a link is established
//   auto reply = co_await link.request(std::move(report), "PakeFailed");
//   auto got = co_await qk_runtime::select(rng, link.pushes(), commands);
//
// Every request of the host gets the link's request limit. One that misses it, or finds the
// connection gone, drops the link: its connection is closed and the failure kept as the reason,
// so that the link keeper, which waits on the connection's end, establishes a new one. A
// request while no link is up fails at once with "no homebase link".
//
// The pushes of a link are read by tasks of their own, at most MAX_PUSHES_READ at once, each
// within the request limit, so that a push that never ends holds up no other: one that misses
// the limit is given up (its stream stopped and reset, no answer), and when another comes while
// MAX_PUSHES_READ are being read, the oldest of them is given up. A push read in full waits for
// the host loop (or a streaming session's beacon) among at most MAX_PUSHES_WAITING; one that
// finds them all taken is given up. A push that cannot be read (reset by the homebase, longer
// than qk_transport::MAX_RPC_MESSAGE) drops the link.
//
// Copies share the link. Everything runs on the host thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <qk_crypto/pin.h>
#include <qk_proto/homebase.h>
#include <qk_runtime/channel.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/select.h>
#include <qk_transport/error.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/stream.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "qk_client_core/error.h"

namespace qk_runtime {
class BlockingPool;
}  // namespace qk_runtime

namespace qk_client_core::host {

// The waits of the host's homebase link, with the production values.
struct HostLinkTimings {
  // Each request of the host and each answer it gives, the reading of each push, and the
  // QUIC handshake of a new link (the viewer's wait for each homebase exchange).
  std::chrono::nanoseconds request_limit = std::chrono::seconds(15);
  // How often a link that is up is asked for its salt, so that a homebase that stopped
  // answering is noticed even while the host asks it nothing else.
  std::chrono::nanoseconds probe_period = std::chrono::seconds(15);
  // The longest wait between two attempts to establish a link (reconnect_delay's 30 s).
  std::chrono::nanoseconds max_retry_delay = std::chrono::seconds(30);
};

// Pushes read at once, and pushes read in full waiting to be handled.
inline constexpr std::size_t MAX_PUSHES_READ = 16;
inline constexpr std::size_t MAX_PUSHES_WAITING = 16;

// One request the homebase pushed, read in full and not yet decoded.
struct HomebasePush {
  std::uint64_t link = 0;                // the number of the link it came on
  std::vector<std::uint8_t> request;     // at most qk_transport::MAX_RPC_MESSAGE bytes
  qk_transport::quic::SendStream reply;  // where its one answer goes (HostLink::answer)
};

class HostLink {
 public:
  explicit HostLink(std::shared_ptr<qk_runtime::Clock> clock, HostLinkTimings timings = {});

  const HostLinkTimings& timings() const;
  qk_runtime::Clock& clock() const;

  // ---- the link keeper's side ------------------------------------------------------------

  // Takes `connection`, established and with the `salt` it gave, as the link that is up, and
  // starts reading its pushes on `executor`; a link still up is dropped first. Returns the new
  // link's number (1 for the first, then 2 ...).
  std::uint64_t adopt(qk_transport::quic::Connection connection, const std::array<std::uint8_t, 16>& salt,
                      const asio::any_io_executor& executor);
  // Drops the link that is up, if any: closes its connection, gives up its pushes still being
  // read and keeps `why` as the reason.
  void drop(ErrorChain why);
  // The reason link `number` was dropped with; none when it was not (or is still up).
  std::optional<ErrorChain> drop_reason(std::uint64_t number) const;
  // No link will come any more, for `why` (a refusal no retry mends). `ended()` is set.
  void end(ErrorChain why);
  qk_runtime::Event& ended() const;
  std::optional<ErrorChain> end_reason() const;

  // ---- the host loop's and the sessions' side ----------------------------------------------

  bool up() const;
  // The number of the link that is up; 0 while none is.
  std::uint64_t number() const;
  std::optional<qk_transport::quic::Connection> connection() const;
  std::optional<std::array<std::uint8_t, 16>> salt() const;

  // One request on a fresh stream of the link that is up, under the request limit (`context`
  // names it for the timeout's text and must outlive the call). A failure drops that link.
  asio::awaitable<tl::expected<qk_proto::HomebaseMessage, qk_transport::TransportError>> request(
      qk_proto::HomebaseMessage request, std::string_view context);
  // Registers the lookup value of `pin` with the link's salt (derived on `pool` when given).
  // Any failure, a refusal too, drops the link: the link that follows registers the PIN again.
  asio::awaitable<Result<void>> register_pin(const qk_crypto::Pin& pin, qk_runtime::BlockingPool* pool);
  // The one answer to a push, under the request limit; a failure is ignored.
  asio::awaitable<void> answer(qk_transport::quic::SendStream reply, qk_proto::HomebaseMessage answer) const;
  // The pushes read so far, oldest first, of whichever link brought them (see HomebasePush::link).
  qk_runtime::Receiver<HomebasePush>& pushes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qk_client_core::host
