/*
 * Plays the viewer's side of a session against a real host over QUIC on the loopback address, one
 * step at a time under the test's control. A test dials directly or through a relay, opens the
 * control stream, then sends and reads control frames or runs the PIN exchange. Both dialling ways
 * end in the same connection, which the later steps use, so the order dial, open_control, send or
 * read must be kept. Failures come back as false or in a result, with the text in last_error_. The
 * file also makes the test identities and host endpoints, and holds two helpers for waiting.
 */
#include "support/scripted_viewer.h"

#include "run_io.h"

#include <array>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <qk_crypto/pake.h>
#include <qk_relay/forwarder.h>
#include <qk_transport/framing/control_frame.h>
#include <qk_transport/framing/frame_codec.h>
#include <qk_transport/tls.h>
#include <asio/co_spawn.hpp>

namespace qk_client_core::testing {

using qk_proto::ControlMessage;

namespace {

// Port 0 lets the system pick a free port, so tests can run side by side; the real port has to be
// asked from the endpoint.
asio::ip::udp::endpoint loopback() { return {asio::ip::make_address_v4("127.0.0.1"), 0}; }

// The host's reply as an M, or null with `r` saying what came instead: a read
// failure, the end of the stream or another message.
template <class M>
const M* expected_reply(ViewerRead& host, PinExchangeResult& r) {
  // A read failure sets the text alone and leaves r.step as the caller had it, so the caller must
  // put a fitting step there first.
  if (!host.error.empty()) {
    r.error = host.error;
    return nullptr;
  }
  if (host.ended) {
    r.step = PinExchangeResult::Step::Ended;
    return nullptr;
  }
  const auto* m = host.get<M>();
  if (!m) {
    r.step = PinExchangeResult::Step::Other;
    // The unexpected message is moved into the result for the test to look at.
    r.reply = std::move(host.message);
  }
  return m;
}

}  // namespace

// ---- desks -------------------------------------------------------------------------

TestDesk::TestDesk(std::uint64_t reri_id) : cert(qk_test::TestCa::shared().make_device(reri_id)) {
  const auto& ca = qk_test::TestCa::shared();
  identity.key_pkcs8 = qk_crypto::SecretBytes(cert.key->pkcs8_v2_der());
  identity.device_cert_der = cert.der;
  identity.intermediate_der = ca.intermediate().der;
  identity.root_der = ca.root().der;
  identity.reri_id = qk_proto::ReriId{reri_id};
  identity.data_dir = dir_.path();
}

std::string TestDesk::fingerprint_hex() const {
  const auto digest = cert.spki_sha256();
  return hex_fingerprint(digest);
}

Result<qk_transport::quic::Endpoint> host_endpoint(const asio::any_io_executor& ex, const DeviceIdentity& host) {
  auto ep = qk_transport::bind_quic_endpoint(ex, loopback());
  if (!ep) return fail(ep.error());
  auto config = qk_transport::peer_server_tls_config(host.root_der, std::nullopt, host.tls_identity());
  if (!config) return fail(config.error());
  // The server configuration is what lets this endpoint accept connections. The viewer's endpoints
  // are given none, as they just dial.
  ep->set_server_config(std::move(*config));
  return std::move(*ep);
}

// There is no default case, so a compiler can warn when a new step is not named here; the "?" is
// for a value outside the enum.
const char* to_string(PinExchangeResult::Step step) {
  switch (step) {
    case PinExchangeResult::Step::Verified:
      return "Verified";
    case PinExchangeResult::Step::BadHostConfirm:
      return "BadHostConfirm";
    case PinExchangeResult::Step::Other:
      return "Other";
    case PinExchangeResult::Step::Ended:
      return "Ended";
    case PinExchangeResult::Step::Failed:
      return "Failed";
  }
  return "?";
}

// The texts must fit their bounds, 256 for the password and 8 for the code, because the results of
// create() are used without a check. Without a code the field stays unset, which differs from
// sending an empty one.
ControlMessage make_proof(std::string_view password, std::optional<std::string_view> code) {
  ControlMessage::UnattendedAuthProof proof;
  proof.password = *qk_proto::Bounded<256>::create(password);
  if (code) proof.totp_code = *qk_proto::Bounded<8>::create(*code);
  return ControlMessage{std::move(proof)};
}

// The data must fit in 256 bytes; a test for longer messages has to go through send_raw.
ControlMessage make_pake_message(std::span<const std::uint8_t> data) {
  return ControlMessage{ControlMessage::PakeMessage{*qk_proto::Bounded<256>::create(data)}};
}

ControlMessage make_pake_confirm(std::span<const std::uint8_t> mac) {
  return ControlMessage{ControlMessage::PakeConfirm{*qk_proto::Bounded<64>::create(mac)}};
}

// ---- viewer ------------------------------------------------------------------------

struct ScriptedViewer::Pake {
  std::optional<qk_crypto::PakeSession> session;
  std::vector<std::uint8_t> viewer_message;
  std::vector<std::uint8_t> host_message;
};

ScriptedViewer::ScriptedViewer(const asio::any_io_executor& ex, const TestDesk& desk) : ex_(ex), desk_(desk) {
  auto ep = qk_transport::bind_quic_endpoint(ex, loopback());
  // A constructor has no result to return, so a failed bind is thrown.
  if (!ep) throw std::runtime_error(to_string(ep.error()));
  endpoint_.emplace(std::move(*ep));
}

// Defined here, where Pake is a complete type, as the owning pointer needs that to delete it.
ScriptedViewer::~ScriptedViewer() = default;

asio::ip::udp::endpoint ScriptedViewer::local_address() const {
  // After dialling through a relay the traffic leaves from the second endpoint's socket, so that
  // address is the one to report.
  return relay_endpoint_ ? relay_endpoint_->local_address() : endpoint_->local_address();
}

asio::awaitable<bool> ScriptedViewer::dial(asio::ip::udp::endpoint host, qk_proto::ReriId host_id) {
  auto config = qk_transport::peer_client_tls_config(desk_.identity.root_der, host_id, desk_.identity.tls_identity());
  if (!config) {
    last_error_ = to_string(config.error());
    co_return false;
  }
  auto conn = co_await endpoint_->connect(host, std::move(*config));
  if (!conn) {
    last_error_ = to_string(conn.error());
    co_return false;
  }
  // Stored on success alone; a failed dial leaves the earlier connection as it was.
  connection_ = std::move(*conn);
  co_return true;
}

asio::awaitable<bool> ScriptedViewer::dial_via_relay(asio::ip::udp::endpoint relay, std::vector<std::uint8_t> token,
                                                     qk_proto::ReriId host_id) {
  // The pairing talks over the bare socket before there is any QUIC on it. The same socket is then
  // handed to the endpoint, so the relay keeps seeing the source address it paired.
  asio::ip::udp::socket socket(ex_);
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  // bind is skipped when open failed, which keeps the first error in ec.
  if (!ec) socket.bind(loopback(), ec);
  if (ec) {
    last_error_ = "bind: " + ec.message();
    co_return false;
  }
  auto paired = co_await qk_relay::pair_with_relay(socket, relay, token);
  if (!paired) {
    last_error_ = "relay pairing failed";
    co_return false;
  }
  auto ep = qk_transport::endpoint_on_socket(std::move(socket), std::nullopt);
  if (!ep) {
    last_error_ = to_string(ep.error());
    co_return false;
  }
  relay_endpoint_.emplace(std::move(*ep));
  auto config = qk_transport::peer_client_tls_config(desk_.identity.root_der, host_id, desk_.identity.tls_identity());
  if (!config) {
    last_error_ = to_string(config.error());
    co_return false;
  }
  // The packets go to the relay's address, but the TLS configuration above names the host's id:
  // the relay forwards, and the host at the far end is the one that must prove who it is.
  auto conn = co_await relay_endpoint_->connect(relay, std::move(*config));
  if (!conn) {
    last_error_ = to_string(conn.error());
    co_return false;
  }
  connection_ = std::move(*conn);
  co_return true;
}

asio::awaitable<bool> ScriptedViewer::open_control() {
  auto bi = co_await connection_.open_bi();
  if (!bi) {
    last_error_ = to_string(bi.error());
    co_return false;
  }
  // send, send_raw, finish and read all work on this stream, so it must be open before any of
  // them.
  control_ = std::move(*bi);
  co_return true;
}

asio::awaitable<bool> ScriptedViewer::send(ControlMessage message) {
  auto wrote = co_await qk_transport::framing::write_control_frame(control_.send, message);
  if (!wrote) {
    last_error_ = to_string(wrote.error());
    co_return false;
  }
  co_return true;
}

// Writes the bytes without adding a frame header, so a test can send broken or partial frames, or
// several at once.
asio::awaitable<bool> ScriptedViewer::send_raw(std::vector<std::uint8_t> bytes) {
  auto wrote = co_await control_.send.write(bytes);
  if (!wrote) {
    last_error_ = to_string(wrote.error());
    co_return false;
  }
  co_return true;
}

// The strings are taken by value so that they live in the coroutine itself; code_view points into
// `code` and stays valid while the send is suspended.
asio::awaitable<bool> ScriptedViewer::send_proof(std::string password, std::optional<std::string> code) {
  std::optional<std::string_view> code_view;
  if (code) code_view = *code;
  auto proof = make_proof(password, code_view);
  co_return co_await send(std::move(proof));
}

asio::awaitable<bool> ScriptedViewer::send_end_session() {
  ControlMessage m{ControlMessage::EndSession{}};
  co_return co_await send(std::move(m));
}

asio::awaitable<bool> ScriptedViewer::send_quality_report() {
  ControlMessage m{ControlMessage::QualityReport{qk_proto::QualityReport{10, 1, 2, 3}}};
  co_return co_await send(std::move(m));
}

// Ends the sending direction alone; the host's replies can still be read.
bool ScriptedViewer::finish() { return control_.send.finish().has_value(); }

// The result holds one of three outcomes: an error, the end of the stream or a message. A clean
// end is no error and leaves last_error_ untouched.
asio::awaitable<ViewerRead> ScriptedViewer::read() {
  ViewerRead out;
  auto got = co_await qk_transport::framing::read_control_frame(control_.recv);
  if (!got) {
    out.error = to_string(got.error());
    last_error_ = out.error;
  } else if (!*got) {
    out.ended = true;
  } else {
    out.message = std::move(**got);
  }
  co_return out;
}

// pin_digits is a view that is read when the coroutine starts, so its text must live until then.
// The digits are copied before the first suspension.
asio::awaitable<PinExchangeResult> ScriptedViewer::pin_first_round(std::string_view pin_digits) {
  PinExchangeResult r;
  std::vector<std::uint8_t> digits(pin_digits.begin(), pin_digits.end());
  auto start = qk_crypto::pake_start(qk_crypto::PakeRole::Viewer, digits);
  // Replaces what an earlier attempt left, so old messages cannot get into the new transcript.
  pake_ = std::make_unique<Pake>();
  pake_->session.emplace(std::move(start.session));
  pake_->viewer_message.assign(start.message.begin(), start.message.end());
  auto own = make_pake_message(pake_->viewer_message);
  if (!co_await send(std::move(own))) {
    r.error = last_error_;
    co_return r;
  }
  auto host = co_await read();
  const auto* pm = expected_reply<ControlMessage::PakeMessage>(host, r);
  if (!pm) co_return r;
  r.got_host_message = true;
  // Copied out of the reply, because `host` ends with this function and the transcript needs these
  // bytes later.
  pake_->host_message = pm->data.bytes();
  auto finished = qk_crypto::pake_finish(*pake_->session, pake_->host_message);
  if (!finished) {
    r.error = "pake_finish failed";
    co_return r;
  }
  // Here Verified means no more than that a key was made; nothing is confirmed yet. pin_exchange
  // resets the step before it goes on.
  r.step = PinExchangeResult::Step::Verified;  // first round complete
  co_return r;
}

asio::awaitable<bool> ScriptedViewer::send_own_confirm(const qk_proto::SessionId& session_id,
                                                       std::optional<ControlMessage> then) {
  // Guards against a call before pin_first_round or after one that failed, when there is no key
  // for the MAC.
  if (!pake_ || !pake_->session || !pake_->session->has_key()) {
    last_error_ = "no finished PIN exchange";
    co_return false;
  }
  // Ties the confirmation to this TLS connection: the same PIN over another connection gives
  // another binding and so another MAC.
  auto binding = qk_transport::tls_channel_binding(connection_);
  if (!binding) {
    last_error_ = to_string(binding.error());
    co_return false;
  }
  // Both sides must build the same transcript, so the order is fixed: session id, viewer's
  // message, host's message.
  auto transcript = qk_crypto::build_pake_transcript(session_id, pake_->viewer_message, pake_->host_message);
  auto mac = qk_crypto::pake_confirmation_mac(*pake_->session, *binding, transcript);
  if (!mac) {
    last_error_ = "pake_confirmation_mac failed";
    co_return false;
  }
  auto confirm = make_pake_confirm(*mac);
  if (!then) co_return co_await send(std::move(confirm));
  // Both frames in one write, so that they reach the host together.
  std::vector<std::uint8_t> both;
  // The confirmation goes first and `then` follows it. This path makes the frames itself, as
  // send() would write them one by one.
  for (const ControlMessage* m : {&confirm, &*then}) {
    auto frame = qk_transport::framing::encode_frame(qk_proto::encode_versioned(*m));
    if (!frame) {
      last_error_ = "frame too large";
      co_return false;
    }
    both.insert(both.end(), frame->begin(), frame->end());
  }
  co_return co_await send_raw(std::move(both));
}

asio::awaitable<PinExchangeResult> ScriptedViewer::pin_exchange(std::string_view pin_digits,
                                                                const qk_proto::SessionId& session_id) {
  auto r = co_await pin_first_round(pin_digits);
  if (r.step != PinExchangeResult::Step::Verified) co_return r;
  // The first round left Verified here. Without this reset, a failed send or read below would be
  // returned as a successful exchange.
  r.step = PinExchangeResult::Step::Failed;
  if (!co_await send_own_confirm(session_id)) {
    r.error = last_error_;
    co_return r;
  }
  auto host = co_await read();
  const auto* pc = expected_reply<ControlMessage::PakeConfirm>(host, r);
  if (!pc) co_return r;
  // The host's MAC is checked against the same binding and transcript as our own was made from.
  auto binding = qk_transport::tls_channel_binding(connection_);
  auto transcript = qk_crypto::build_pake_transcript(session_id, pake_->viewer_message, pake_->host_message);
  // Without a binding the check stops before using it, and the exchange counts as BadHostConfirm.
  const bool ok =
      binding && qk_crypto::verify_peer_confirmation(*pake_->session, pc->mac.view(), *binding, transcript).has_value();
  r.step = ok ? PinExchangeResult::Step::Verified : PinExchangeResult::Step::BadHostConfirm;
  co_return r;
}

asio::awaitable<qk_transport::quic::ConnectionError> ScriptedViewer::closed() {
  co_return co_await connection_.closed();
}

// ---- waiting helpers ---------------------------------------------------------------

asio::awaitable<bool> advance_when_parked(qk_runtime::ManualClock& clock, std::chrono::nanoseconds by, std::size_t n,
                                          std::chrono::milliseconds limit) {
  // The clock may move only once `n` tasks sleep on it. A task that went to sleep after the
  // advance would count from the new time and miss it. If too few arrive within the limit, the
  // clock stays where it was.
  if (!co_await eventually([&] { return clock.sleepers() >= n; }, limit)) co_return false;
  clock.advance(by);
  co_return true;
}

// Gives the body a time limit, so a test that waits for something that does not come ends with a
// result instead of hanging.
bool run_on(asio::io_context& io, asio::awaitable<void> body, std::chrono::milliseconds limit) {
  return qk_test::run_until_done(io, std::move(body), limit);
}

}  // namespace qk_client_core::testing
