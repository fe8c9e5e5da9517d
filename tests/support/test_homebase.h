#pragma once

// A homebase for tests: a QUIC server on 127.0.0.1 (ephemeral port) speaking the homebase
// protocol ("qk/1", one versioned HomebaseMessage per stream direction, no length prefix).
//
// - Its certificate is a homebase server certificate of the test CA; `spki_pin()` is the
//   key pin a client dials it with.
// - It asks every client for a certificate but requires none (an enrolling reri has none).
//   A presented chain is checked against the CA root; when it holds, the connection's
//   `PeerInfo` carries the reri id named by the device certificate.
// - It answers each request from a table of handlers, one per variant, that the test sets
//   up from any thread; without a handler, a default reply (see `default_reply`).
// - It records every request (raw bytes and decoded message) and every connection.
// - It pushes requests to a connected reri on streams it opens and returns the answer.
// - It misbehaves on demand: wrong variant, another protocol version, a reply of exactly
//   2,097,152 or of 2,097,153 bytes, an empty reply, silence, a reset stream, a dropped link.
//
// - It plays the homebase's part for hosts and viewers unless a handler takes over:
//   `CandidateReport`, `RegisterPinLookup`, `PakeFailed` and `SessionHeartbeat` answered
//   `Ack` are remembered (see the host-side records below), and a `ConnectRequest` from a
//   device-authenticated viewer for a registered lookup value is answered the way the
//   homebase answers it: `IncomingConnect`, then `RendezvousReady` pushed to the host, and
//   `RendezvousReady` naming the host as the reply to the viewer (see `RendezvousOptions`).
//
// It runs on its own thread with its own io_context, or on an io_context the caller runs.
// Handlers run on the homebase's thread: they must not block on the homebase itself (use
// `post_push` from a handler, not `push`). Destroying the homebase closes every connection
// and stops it.

#include "test_ca.h"

#include <qk_proto/homebase.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qk_test {

using qk_proto::HomebaseMessage;

// What the homebase knows of one client connection.
struct PeerInfo {
  // 1 for the first connection accepted, 2 for the next...
  std::uint64_t connection = 0;
  asio::ip::udp::endpoint remote;
  // The client presented a certificate chain.
  bool presented_certificate = false;
  // The reri id of a presented chain that reaches the CA root; none otherwise.
  std::optional<qk_proto::ReriId> reri_id;
  // Why a presented chain was not accepted (empty when it was, or when none came).
  std::string certificate_error;
};

// One request as it arrived.
struct RecordedRequest {
  PeerInfo peer;
  // Everything the client sent on the stream, up to its end.
  Bytes raw;
  // The decoded request; none when it did not decode (`decode_error` says why).
  std::optional<HomebaseMessage> message;
  std::string decode_error;
};

// Answers one request: the reply to send, or none for the default reply of the variant.
using HomebaseHandler = std::function<std::optional<HomebaseMessage>(const HomebaseMessage&, const PeerInfo&)>;

// Ways of answering a request wrongly.
enum class Misbehaviour {
  None,
  // Reply `TerminateSession` (a push, never a reply) in place of the real answer.
  WrongVariant,
  // Encode the real answer with protocol version 3.
  WrongVersion,
  // The real answer followed by zero bytes, 2,097,152 bytes in all (it still decodes).
  ReplyAtLimit,
  // The same, 2,097,153 bytes in all (one byte over the limit).
  ReplyOverLimit,
  // The real answer followed by a few extra bytes.
  TrailingBytes,
  // Finish the reply stream without writing anything.
  EmptyReply,
  // Never answer: the stream stays open until the connection or the homebase ends.
  Silence,
  // Reset the reply stream (RESET_STREAM, code 7).
  ResetStream,
  // Close the whole connection (code 0, reason "dropped") on receiving the request.
  DropLink,
};

// The answer to a push, or what went wrong, as text: the answer's diagnostic form.
using PushResultText = tl::expected<std::string, std::string>;

// How the homebase answers a `ConnectRequest` by default.
struct RendezvousOptions {
  // The relay both desks are offered (text of a socket address).
  std::string relay_addr = "127.0.0.1:9";
  // The relay token both desks are offered.
  Bytes relay_token = {'r', 'e', 'l', 'a', 'y', '-', 't', 'o', 'k', 'e', 'n'};
  // The punch instant: this far after the request arrived (wall clock).
  std::chrono::milliseconds punch_delay{200};
  // Give each rendezvous a token of its own: `relay_token` followed by the session id.
  bool token_per_session = false;
  // Offer each desk the other's reported candidates; off: offers without candidates.
  bool offer_candidates = true;
};

// One rendezvous the homebase set up for a `ConnectRequest`.
struct RendezvousRecord {
  qk_proto::SessionId session_id;
  qk_proto::ReriId viewer;
  qk_proto::ReriId host;
  std::uint64_t punch_at_unix_us = 0;
  // The answers of the host to the two pushes (filled in as they arrive; an error text
  // when a push failed).
  std::optional<PushResultText> incoming_answer;
  std::optional<PushResultText> ready_answer;
};

// One `PakeFailed` or `SessionHeartbeat` that was answered `Ack`.
struct PakeFailureRecord {
  std::optional<qk_proto::ReriId> from;
  qk_proto::SessionId session_id;
};
struct HeartbeatRecord {
  std::optional<qk_proto::ReriId> from;
  HomebaseMessage::SessionHeartbeat heartbeat;
};

struct TestHomebaseOptions {
  // The CA that checks client chains and that enrolment handlers sign with; the
  // process-wide test CA when null. Must outlive the homebase.
  const TestCa* ca = nullptr;
  // The server certificate (with its key); a fresh homebase certificate of the CA when
  // none. Its key's SPKI hash is `spki_pin()`.
  std::optional<TestCert> server_cert;
  // Close a connection whose client presented a chain that does not reach the root
  // (a real homebase refuses it). Off: such a client is served without a reri id.
  bool refuse_bad_client_certificates = false;
};

// Result of a push: the answer, or a text saying what went wrong ("no connection for
// reri 42", "open stream: ...", "read reply: ...", "decode reply: ...", "timed out").
using PushResult = tl::expected<HomebaseMessage, std::string>;
using RawPushResult = tl::expected<Bytes, std::string>;

class TestHomebase {
 public:
  // Runs on its own thread.
  explicit TestHomebase(TestHomebaseOptions options = {});
  // Runs on `ctx`, which the caller drives (one thread) and which must outlive the
  // homebase's handlers: they hold the homebase's state, not this object. The blocking
  // calls (`push`, the `wait_for_*` calls) must then not be made from `ctx`'s thread.
  // Construct and destroy it on `ctx`'s thread or while `ctx` is not running.
  explicit TestHomebase(asio::io_context& ctx, TestHomebaseOptions options = {});
  ~TestHomebase();
  TestHomebase(const TestHomebase&) = delete;
  TestHomebase& operator=(const TestHomebase&) = delete;

  // ---- Address and identity ------------------------------------------------------

  // 127.0.0.1 and the homebase's port.
  asio::ip::udp::endpoint address() const;
  // "127.0.0.1:<port>".
  std::string address_text() const;
  // SHA-256 of the server certificate's SubjectPublicKeyInfo: the client's key pin.
  std::array<std::uint8_t, 32> spki_pin() const;
  // The pin as 64 lower-case hexadecimal digits.
  std::string spki_pin_hex() const;
  const TestCert& server_cert() const;
  const TestCa& ca() const;

  // ---- Answers (thread-safe) -----------------------------------------------------

  // Sets the handler of the variant with wire index `variant_index` (none clears it).
  void set_handler(std::size_t variant_index, HomebaseHandler handler);
  // Sets the handler of variant `T`, e.g. `on<HomebaseMessage::GetSalt>(...)`.
  template <class T>
  void on(HomebaseHandler handler) {
    set_handler(variant_index_of<T>(), std::move(handler));
  }
  // Replies `reply` to every request of variant `T`.
  template <class T>
  void reply_with(HomebaseMessage reply) {
    on<T>([reply = std::move(reply)](const HomebaseMessage&, const PeerInfo&) {
      return std::optional<HomebaseMessage>(reply);
    });
  }
  // Handles every request whose variant has no handler of its own (before defaults).
  void set_fallback_handler(HomebaseHandler handler);

  // The reply given when no handler answers: `Salt` with `default_salt()` for `GetSalt`;
  // `Ack` for `RegisterPinLookup`, `CandidateReport`, `PakeFailed`, `SessionHeartbeat`,
  // `SavedConnTouch` and `Logout`; `Rejected` (`Unavailable`) for anything else and for
  // a request that does not decode. (A running homebase answers `ConnectRequest` with
  // its rendezvous, which needs its records; this table has `Rejected` for it.)
  static HomebaseMessage default_reply(const HomebaseMessage& request);
  static std::array<std::uint8_t, 16> default_salt();

  // Makes the next `count` requests (in arrival order) misbehave as `m`.
  void misbehave_next(Misbehaviour m, std::size_t count = 1);
  // Makes the next `count` requests of variant `variant_index` misbehave as `m`
  // (before those queued by `misbehave_next`).
  void misbehave_next_of(std::size_t variant_index, Misbehaviour m, std::size_t count = 1);
  // The same for variant `T`, e.g. `misbehave_next_of<HomebaseMessage::ConnectRequest>(...)`:
  // with ResetStream, the request is served (the host is announced) but its reply is lost.
  template <class T>
  void misbehave_next_of(Misbehaviour m, std::size_t count = 1) {
    misbehave_next_of(variant_index_of<T>(), m, count);
  }
  // Makes every request misbehave as `m` until set back to `Misbehaviour::None`
  // (requests queued by `misbehave_next` come first).
  void set_misbehaviour(Misbehaviour m);
  // Waits this long before answering each request.
  void set_reply_delay(std::chrono::milliseconds delay);

  // ---- Records (thread-safe) -----------------------------------------------------

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits (real time) until at least `n` requests arrived; false on timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Every connection accepted so far, in order (closed ones included).
  std::vector<PeerInfo> connections() const;
  // Connections accepted and not yet ended.
  std::size_t live_connection_count() const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until a live connection carries `reri` (it presented that device certificate).
  bool wait_for_reri(qk_proto::ReriId reri, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // ---- Host-side records (thread-safe) ---------------------------------------------

  // The lookup value last registered (and acknowledged) by `reri`; none before.
  std::optional<Bytes> registered_lookup(qk_proto::ReriId reri) const;
  // Waits (real time) until `reri` has registered a lookup value other than `not_this`.
  std::optional<Bytes> wait_for_registered_lookup(qk_proto::ReriId reri, std::optional<Bytes> not_this = std::nullopt,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The candidates last reported (and acknowledged) by `reri`; empty before.
  std::vector<qk_proto::Candidate> reported_candidates(qk_proto::ReriId reri) const;
  std::vector<PakeFailureRecord> pake_failures() const;
  std::vector<HeartbeatRecord> heartbeats() const;
  // Every rendezvous set up so far, in order.
  std::vector<RendezvousRecord> rendezvous() const;
  // Waits until `n` rendezvous have both push answers in.
  bool wait_for_rendezvous_answers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  void set_rendezvous_options(RendezvousOptions options);
  // The name the homebase gives `reri` in announcements and rendezvous ("reri-<id>" by
  // default).
  void set_reri_name(qk_proto::ReriId reri, std::string name);

  // Pushes `TerminateSession` for `session_id` to `reri` and returns its answer.
  PushResult terminate_session(qk_proto::ReriId reri, const qk_proto::SessionId& session_id,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // ---- Link control --------------------------------------------------------------

  // Closes every live connection (code 0, reason "dropped"); the homebase stays up.
  void drop_connections();
  // Closes connection `connection` (its `PeerInfo::connection`).
  void drop_connection(std::uint64_t connection);

  // ---- Pushes --------------------------------------------------------------------

  // Pushes `request` to the newest live connection of `reri` on a stream the homebase
  // opens, and returns the answer. Blocks the calling thread (not the homebase's).
  PushResult push(qk_proto::ReriId reri, const HomebaseMessage& request,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The same, to connection `connection` (its `PeerInfo::connection`).
  PushResult push_to_connection(std::uint64_t connection, const HomebaseMessage& request,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Pushes raw bytes (anything, for tests of a reri's handling of bad pushes) and
  // returns the raw answer. With `finish` false the stream is left open after the
  // bytes (a push that never ends).
  RawPushResult push_raw(qk_proto::ReriId reri, const Bytes& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5), bool finish = true);
  // Awaitable push for coroutines on any executor (including the homebase's own).
  asio::awaitable<PushResult> async_push(qk_proto::ReriId reri, HomebaseMessage request);
  // Starts a push and returns at once; `done` (may be empty) runs on the homebase's
  // thread with the result. Safe from a handler.
  void post_push(qk_proto::ReriId reri, HomebaseMessage request, std::function<void(PushResult)> done = {});

  // The wire index of a `HomebaseMessage` alternative.
  template <class T>
  static constexpr std::size_t variant_index_of() {
    return index_of<T>(std::make_index_sequence<std::variant_size_v<HomebaseMessage::Value>>{});
  }

  struct State;
  struct Runner;

 private:
  template <class T, std::size_t... I>
  static constexpr std::size_t index_of(std::index_sequence<I...>) {
    std::size_t r = sizeof...(I);
    ((std::is_same_v<T, std::variant_alternative_t<I, HomebaseMessage::Value>> ? (r = I, true) : false) || ...);
    return r;
  }

  std::unique_ptr<Runner> runner_;  // own thread and io_context, when the homebase has them
  std::shared_ptr<State> state_;
};

// ---- Enrolment helpers -------------------------------------------------------------------

// The approval of a certificate request: a device certificate "reri:<cert_reri_id>" for
// the request's key, signed by `ca`'s intermediate, with the intermediate and the root.
// The approval names `approval_reri_id` (default: the certificate's id), so a test can make
// the two disagree. Throws std::runtime_error on a request whose signature does not hold.
HomebaseMessage enrollment_approval(const TestCa& ca, std::span<const std::uint8_t> csr_der, std::uint64_t cert_reri_id,
                                    std::optional<std::uint64_t> approval_reri_id = std::nullopt);

// An `Enroll` handler that approves every request at once with `enrollment_approval`
// (a request that cannot be signed is answered `Rejected` `Unavailable`).
HomebaseHandler approve_enrollment(const TestCa& ca, std::uint64_t cert_reri_id,
                                   std::optional<std::uint64_t> approval_reri_id = std::nullopt);

}  // namespace qk_test
