// Test stand-ins for the two desks of an incoming session: device identities
// issued by the shared test CA, a host endpoint that takes reri connections, and
// a viewer whose control-stream side is scripted step by step.
//
//   asio::io_context io;
//   TestDesk host(1001), viewer_desk(2002);
//   auto endpoint = host_endpoint(io.get_executor(), host.identity);   // 127.0.0.1:0
//   run_on(io, [&]() -> asio::awaitable<void> {
//     ScriptedViewer viewer(io.get_executor(), viewer_desk);
//     EXPECT_TRUE(co_await viewer.dial(endpoint->local_address(), host.reri_id()));
//     EXPECT_TRUE(co_await viewer.open_control());
//     auto pin = co_await viewer.pin_exchange("12345678", session_id);   // both rounds
//     auto next = co_await viewer.read();                                 // SessionAccepted?
//     ...
//   }());
//
// Every step is an awaitable that runs on the viewer's executor (the same
// single-threaded io_context as the host side of the test). Steps never throw;
// a failed step returns false (or a result saying so) and leaves its text in
// last_error(). The PIN exchange is the viewer's exact order: its PakeMessage,
// the host's PakeMessage, its PakeConfirm bound to this TLS session and the
// session id, then the host's answer.
//
// Build control messages in a named local before awaiting a send (see
// make_proof() and friends): g++ 12 destroys a temporary with its own memory
// twice when it is built inside a co_await expression.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <eventually.h>
#include <qk_proto/control.h>
#include <qk_proto/ids.h>
#include <qk_runtime/clock.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/quic/quic_error.h>
#include <qk_transport/quic/stream.h>
#include <temp_dir.h>
#include <test_ca.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include "qk_client_core/error.h"
#include "qk_client_core/identity/identity.h"

namespace qk_client_core::testing {

// One reri's identity for tests: a fresh device key, its certificate
// "reri:<id>" issued by qk_test::TestCa::shared(), the CA intermediate and root,
// and a data directory of its own under the system's temporary folder (removed
// with the desk).
class TestDesk {
 public:
  explicit TestDesk(std::uint64_t reri_id);
  TestDesk(const TestDesk&) = delete;
  TestDesk& operator=(const TestDesk&) = delete;

  DeviceIdentity identity;
  qk_test::TestCert cert;  // the device certificate and its key

  qk_proto::ReriId reri_id() const { return identity.reri_id; }
  // SHA-256 of the certificate's SubjectPublicKeyInfo as 64 lower-case hex digits.
  std::string fingerprint_hex() const;

 private:
  qk_test::TempDir dir_{"qk-desk"};
};

// An endpoint on 127.0.0.1:0 that accepts reri connections certified by the
// test CA (peer_server_tls_config with no expected reri id), as the host's is.
Result<qk_transport::quic::Endpoint> host_endpoint(const asio::any_io_executor& ex, const DeviceIdentity& host);

// What one read of the control stream gave.
struct ViewerRead {
  std::optional<qk_proto::ControlMessage> message;  // set when a frame arrived
  bool ended = false;                               // the host finished the stream
  std::string error;                                // read or decode failure, else empty

  template <class M>
  bool is() const {
    return message && std::holds_alternative<M>(message->value);
  }
  template <class M>
  const M* get() const {
    return message ? std::get_if<M>(&message->value) : nullptr;
  }
};

// How the viewer's side of the PIN exchange ended.
struct PinExchangeResult {
  enum class Step {
    Verified,        // the host's PakeConfirm arrived and verified
    BadHostConfirm,  // the host's PakeConfirm arrived but did not verify
    Other,           // something else came instead of one of the host's messages (in `reply`)
    Ended,           // the host finished the stream instead
    Failed,          // a read, write or crypto step failed (see `error`)
  };
  Step step = Step::Failed;
  bool got_host_message = false;                  // the host's PakeMessage arrived
  std::optional<qk_proto::ControlMessage> reply;  // for Other
  std::string error;
};

const char* to_string(PinExchangeResult::Step step);

// Messages that carry memory of their own, built outside co_await.
qk_proto::ControlMessage make_proof(std::string_view password, std::optional<std::string_view> code = std::nullopt);
qk_proto::ControlMessage make_pake_message(std::span<const std::uint8_t> data);
qk_proto::ControlMessage make_pake_confirm(std::span<const std::uint8_t> mac);

class ScriptedViewer {
 public:
  // Binds the viewer's own endpoint on 127.0.0.1:0 (throws std::runtime_error
  // if that fails).
  ScriptedViewer(const asio::any_io_executor& ex, const TestDesk& desk);
  ~ScriptedViewer();
  ScriptedViewer(const ScriptedViewer&) = delete;
  ScriptedViewer& operator=(const ScriptedViewer&) = delete;

  // Dials the host directly, expecting its certificate to name `host_id`.
  asio::awaitable<bool> dial(asio::ip::udp::endpoint host, qk_proto::ReriId host_id);
  // Pairs a fresh socket with the relay at `relay` under `token`, builds an
  // endpoint on it and dials the relay (which forwards to the host's paired
  // socket), expecting `host_id`.
  asio::awaitable<bool> dial_via_relay(asio::ip::udp::endpoint relay, std::vector<std::uint8_t> token,
                                       qk_proto::ReriId host_id);

  // Opens the control stream. The host sees it only once something is written.
  asio::awaitable<bool> open_control();

  // One framed message on the control stream.
  asio::awaitable<bool> send(qk_proto::ControlMessage message);
  // Bytes as they stand (a partial frame, say).
  asio::awaitable<bool> send_raw(std::vector<std::uint8_t> bytes);
  asio::awaitable<bool> send_proof(std::string password, std::optional<std::string> code = std::nullopt);
  asio::awaitable<bool> send_end_session();
  asio::awaitable<bool> send_quality_report();
  // Finishes the viewer's sending side.
  bool finish();

  // The next message from the host.
  asio::awaitable<ViewerRead> read();

  // The full PIN exchange with `pin_digits` (eight ASCII digits).
  asio::awaitable<PinExchangeResult> pin_exchange(std::string_view pin_digits, const qk_proto::SessionId& session_id);
  // Only the first round: sends the viewer's PakeMessage, reads the host's; the
  // confirmation is left to the test (send_own_confirm, or nothing at all).
  asio::awaitable<PinExchangeResult> pin_first_round(std::string_view pin_digits);
  // Sends the viewer's PakeConfirm after pin_first_round; with `then`, that
  // message follows it in the same write.
  asio::awaitable<bool> send_own_confirm(const qk_proto::SessionId& session_id,
                                         std::optional<qk_proto::ControlMessage> then = std::nullopt);

  // Completes once the connection has ended; its reason.
  asio::awaitable<qk_transport::quic::ConnectionError> closed();

  // The viewer's own endpoint, the one it dials the host from.
  qk_transport::quic::Endpoint& endpoint() { return *endpoint_; }
  qk_transport::quic::Connection& connection() { return connection_; }
  qk_transport::quic::BiStream& control() { return control_; }
  asio::ip::udp::endpoint local_address() const;
  const std::string& last_error() const { return last_error_; }

 private:
  struct Pake;
  asio::any_io_executor ex_;
  const TestDesk& desk_;
  std::optional<qk_transport::quic::Endpoint> endpoint_;
  std::optional<qk_transport::quic::Endpoint> relay_endpoint_;
  qk_transport::quic::Connection connection_;
  qk_transport::quic::BiStream control_;
  std::unique_ptr<Pake> pake_;
  std::string last_error_;
};

// Waits (real time, on the current executor) until a condition holds: the tests' one helper.
using qk_test::eventually;

// Waits until at least `n` waits are parked on `clock`, then moves it forward
// by `by`. False when nobody parked within the real `limit`.
asio::awaitable<bool> advance_when_parked(qk_runtime::ManualClock& clock, std::chrono::nanoseconds by,
                                          std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Runs `body` on `io` until it completes or `limit` (real time) passes; an
// exception from the body is rethrown. Returns whether it completed.
bool run_on(asio::io_context& io, asio::awaitable<void> body,
            std::chrono::milliseconds limit = std::chrono::seconds(8));

}  // namespace qk_client_core::testing
