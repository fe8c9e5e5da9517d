// The viewer's connect sequence: homebase link, PIN lookup, rendezvous, the
// timed direct dial or the relay, the host's key against the pinned one, the
// PIN exchange and the wait for the host's consent (or the unattended proof).
#include <chrono>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <qk_crypto/pake.h>
#include <qk_proto/ids.h>
#include <qk_relay/forwarder.h>
#include <qk_runtime/log.h>
#include <qk_runtime/select.h>
#include <qk_runtime/utf8.h>
#include <qk_transport/framing/control_frame.h>
#include <qk_transport/quic/config.h>
#include <qk_transport/rpc.h>
#include <qk_transport/tls.h>
#include <asio/this_coro.hpp>

#include "channels/event_send.h"
#include "homebase/homebase_link.h"
#include "homebase/homebase_link_internal.h"
#include "qk_client_core/error.h"
#include "qk_client_core/settings/settings_deployment.h"
#include "session/control_read.h"
#include "session/peer_key.h"
#include "session/peer_wait.h"
#include "session/session_status.h"
#include "viewer/viewer_internal.h"

namespace qk_client_core::viewer {

namespace {

using qk_proto::ControlMessage;
using qk_proto::HomebaseMessage;
using qk_transport::quic::BiStream;
using qk_transport::quic::Connection;
using qk_transport::quic::Endpoint;

// A homebase exchange that did not answer in time fails with a message naming it.
template <class T>
asio::awaitable<Result<T>> homebase_step(asio::awaitable<Result<T>> step, std::string_view name,
                                         const ConnectContext& ctx) {
  auto& clock = *ctx.options.env.clock;
  auto done = co_await until_deadline(std::move(step), clock, clock.now() + ctx.options.timings.homebase_answer);
  if (!done) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ctx.options.timings.homebase_answer).count();
    co_return ErrorChain::msg(fmt::format("the homebase did not answer {} within {} s", name, secs));
  }
  co_return std::move(*done);
}

asio::awaitable<Result<HomebaseMessage>> rpc(Connection connection, HomebaseMessage request) {
  auto reply = co_await qk_transport::send_rpc(std::move(connection), std::move(request));
  if (!reply) co_return ErrorChain(std::move(reply.error()));
  co_return std::move(*reply);
}

// What the host said when it ended the attempt, told to the user in its own words (the close
// of a connection nobody at the host took in time as the host being busy); none when the
// connection ended without a word from the host: no answer, or this side gave up.
std::optional<std::string> host_refusal(const qk_transport::quic::ConnectionError& error) {
  using Kind = qk_transport::quic::ConnectionError::Kind;
  if (!error.remote) return std::nullopt;
  if (error.kind == Kind::ClosedByPeer && error.reason == qk_transport::quic::UNACCEPTED_CLOSE_REASON)
    return std::string(HOST_BUSY_TEXT);
  if (error.kind == Kind::ClosedByPeer && !error.reason.empty())
    return "the host refused the connection: " + error.reason;
  return "the host refused the connection: " + to_string(error);
}

// A failed dial's error, when the host itself refused the connection: what it said outermost.
std::optional<ErrorChain> refused_by_host(qk_transport::quic::ConnectError& error) {
  if (error.kind != qk_transport::quic::ConnectError::Kind::Connection || !error.connection) return std::nullopt;
  auto said = host_refusal(*error.connection);
  if (!said) return std::nullopt;
  return ErrorChain::with_context(std::move(error), std::move(*said));
}

// Whether `error` came from `refused_by_host`.
bool is_host_refusal(const ErrorChain& error) {
  const auto* root = error.root_as<qk_transport::quic::ConnectError>();
  return root != nullptr && root->connection && host_refusal(*root->connection);
}

// The lookup for the typed PIN, then the session request.
asio::awaitable<Result<qk_proto::RendezvousReady>> request_session(Connection& homebase,
                                                                   const std::array<std::uint8_t, 16>& salt,
                                                                   const ConnectContext& ctx) {
  qk_crypto::PinLookup lookup{};
  try {
    lookup = qk_crypto::derive_pin_lookup(ctx.pin, std::span<const std::uint8_t, 16>(salt));
  } catch (const std::exception& e) {
    // Sending some fixed value instead would only earn a misleading refusal.
    co_return ErrorChain::prefixed("pin lookup: ", std::string_view(e.what()));
  }
  auto field = qk_proto::Bounded<64>::create(qk_proto::ByteView(lookup.data(), lookup.size()));
  if (!field) co_return ErrorChain::with_context(std::move(field.error()), "pin_lookup");
  HomebaseMessage request = HomebaseMessage::ConnectRequest{std::move(*field)};
  auto reply = co_await homebase_step(rpc(homebase, std::move(request)), "ConnectRequest", ctx);
  if (!reply) co_return std::move(reply.error());
  if (auto* ready = reply->get_if<HomebaseMessage::RendezvousReady>()) co_return std::move(ready->value);
  if (const auto* rejected = reply->get_if<HomebaseMessage::Rejected>())
    co_return ErrorChain::msg("connect refused: " + reject_reason_text(rejected->reason));
  co_return ErrorChain::msg("unexpected reply to ConnectRequest: " + qk_proto::to_debug_string(*reply));
}

// The offer's candidates in order within one window; `direct` stays
// empty when no candidate connected.
asio::awaitable<Result<void>> dial_direct(Endpoint& endpoint, const qk_proto::RendezvousReady& ready,
                                          const ConnectContext& ctx, std::optional<Connection>& direct) {
  auto& clock = *ctx.options.env.clock;
  auto config =
      qk_transport::peer_client_tls_config(ctx.identity.root_der, ready.peer_reri_id, ctx.identity.tls_identity());
  if (!config) co_return ErrorChain(std::move(config.error()));
  const auto deadline = clock.now() + ctx.options.timings.direct_window;
  for (const auto& candidate : ready.offer.peer_candidates.items()) {
    const auto addr_bytes = candidate.addr.view();
    if (!qk_runtime::is_valid_utf8(addr_bytes)) continue;
    auto addr = parse_homebase_address(candidate.addr.text());
    if (!addr) continue;
    if (clock.now() >= deadline) continue;
    std::string server_name(qk_transport::SERVER_NAME_PEER);
    auto attempt = co_await until_deadline(endpoint.connect(*addr, std::move(server_name), *config), clock, deadline);
    if (!attempt) continue;  // the window ran out during the handshake
    if (*attempt) {
      direct.emplace(std::move(**attempt));
      co_return Result<void>{};
    }
    if (attempt->error().kind == qk_transport::quic::ConnectError::Kind::Connection) {
      QK_LOG_DEBUG(LOG_TARGET, "direct dial failed",
                   {{"addr", socket_address_text(*addr)}, {"error", to_string(attempt->error())}});
    }
    // The host answered, and refused: the relay leads to the same host.
    if (auto refused = refused_by_host(attempt->error())) co_return std::move(*refused);
  }
  co_return Result<void>{};
}

struct RelayPath {
  Endpoint endpoint;
  Connection connection;
};

// The relay path, used when no candidate connected; its failures get the context "relay fallback" from the caller,
// except a refusal by the host.
asio::awaitable<Result<RelayPath>> dial_relay(Endpoint& homebase_endpoint, const qk_proto::RendezvousReady& ready,
                                              const ConnectContext& ctx) {
  auto& clock = *ctx.options.env.clock;
  const auto& offer = ready.offer;
  if (!qk_runtime::is_valid_utf8(offer.relay_addr.view())) co_return ErrorChain::msg("relay addr not utf-8");
  auto relay = parse_homebase_address(offer.relay_addr.text());
  if (!relay) {
    co_return ErrorChain::with_context(AddrParseError{AddrParseError::Kind::SocketAddr}, "relay addr unparsable");
  }
  asio::ip::udp::socket socket(homebase_endpoint.get_executor());
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return ErrorChain::with_context(IoError{ec}, "bind relay socket");

  const std::vector<std::uint8_t> token(offer.relay_token.bytes());
  auto paired = co_await qk_relay::pair_with_relay(socket, *relay, std::span<const std::uint8_t>(token), clock);
  if (!paired) co_return ErrorChain::with_context(std::move(paired.error()), "relay pairing");

  auto endpoint = qk_transport::endpoint_on_socket(std::move(socket), std::nullopt);
  if (!endpoint) co_return ErrorChain::with_context(std::move(endpoint.error()), "socket to std");
  auto config =
      qk_transport::peer_client_tls_config(ctx.identity.root_der, ready.peer_reri_id, ctx.identity.tls_identity());
  if (!config) co_return ErrorChain::with_context(std::move(config.error()), "relay connect");
  std::string server_name(qk_transport::SERVER_NAME_PEER);
  auto attempt = co_await until_deadline(endpoint->connect(*relay, std::move(server_name), std::move(*config)), clock,
                                         clock.now() + ctx.options.timings.relay_handshake);
  if (!attempt) co_return ErrorChain::msg("relay handshake timed out");
  if (!*attempt) {
    if (auto refused = refused_by_host(attempt->error())) co_return std::move(*refused);
    const bool started = attempt->error().kind == qk_transport::quic::ConnectError::Kind::Connection;
    co_return ErrorChain::with_context(std::move(attempt->error()), started ? "relay handshake" : "relay connect");
  }
  co_return RelayPath{std::move(*endpoint), std::move(**attempt)};
}

// The host's key against the one pinned for it.
asio::awaitable<Result<void>> check_host_key(Connection& conn, const qk_proto::RendezvousReady& ready,
                                             ConnectContext& ctx) {
  auto fingerprint = qk_transport::peer_spki_fingerprint(conn);
  if (!fingerprint) {
    co_return ErrorChain::with_context(std::move(fingerprint.error()), "read host SPKI for TOFU pinning");
  }
  const PeerKeyCheck check{.pool = ctx.blocking_pool,
                           .data_dir = ctx.deployment.data_dir,
                           .peer = ready.peer_reri_id,
                           .peer_word = "host",
                           .log_target = LOG_TARGET,
                           .events = ctx.events};
  auto seen = co_await check_peer_key(check, conn, *fingerprint, PeerKeyStep::Pin);
  if (!seen) co_return std::move(seen.error());
  if (*seen == PeerKeySeen::Changed) co_return ErrorChain::msg("host device key changed — possible impersonation");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_control(BiStream& control, const ControlMessage& message) {
  auto wrote = co_await qk_transport::framing::write_control_frame(control.send, message);
  if (!wrote) co_return ErrorChain(std::move(wrote.error()));
  co_return Result<void>{};
}

// The PIN exchange, viewer side.
asio::awaitable<Result<void>> pin_exchange(Connection& conn, BiStream& control, const qk_proto::RendezvousReady& ready,
                                           const ConnectContext& ctx) {
  auto start = qk_crypto::pake_start(qk_crypto::PakeRole::Viewer, ctx.pin);
  const std::vector<std::uint8_t> own(start.message.begin(), start.message.end());
  auto own_field = qk_proto::Bounded<256>::create(qk_proto::ByteView(own.data(), own.size()));
  if (!own_field) co_return ErrorChain::with_context(std::move(own_field.error()), "pake msg");
  const ControlMessage own_message = ControlMessage::PakeMessage{std::move(*own_field)};
  if (auto w = co_await write_control(control, own_message); !w) co_return std::move(w.error());

  auto first = co_await qk_transport::framing::read_control_frame(control.recv);
  if (!first) co_return ErrorChain(std::move(first.error()));
  if (!*first) co_return ErrorChain::msg("host closed the control stream before sending its PAKE message");
  const auto* host_pake = (*first)->get_if<ControlMessage::PakeMessage>();
  if (!host_pake) {
    co_return ErrorChain::msg("expected a PAKE message, got " + qk_proto::to_debug_string(**first));
  }
  const std::vector<std::uint8_t> host_message = host_pake->data.bytes();
  auto finished = qk_crypto::pake_finish(start.session, host_message);
  if (!finished) co_return ErrorChain::with_context(std::move(finished.error()), "SPAKE2 finish");

  auto binding = qk_transport::tls_channel_binding(conn);
  if (!binding) co_return ErrorChain(std::move(binding.error()));
  const auto transcript = qk_crypto::build_pake_transcript(ready.offer.session_id, own, host_message);
  auto mac = qk_crypto::pake_confirmation_mac(start.session, *binding, transcript);
  if (!mac) co_return ErrorChain(std::move(mac.error()));
  auto mac_field = qk_proto::Bounded<64>::create(qk_proto::ByteView(mac->data(), mac->size()));
  if (!mac_field) co_return ErrorChain::with_context(std::move(mac_field.error()), "mac");
  const ControlMessage confirm = ControlMessage::PakeConfirm{std::move(*mac_field)};
  if (auto w = co_await write_control(control, confirm); !w) co_return std::move(w.error());

  auto second = co_await qk_transport::framing::read_control_frame(control.recv);
  if (!second) co_return ErrorChain(std::move(second.error()));
  if (!*second) co_return ErrorChain::msg("host closed the control stream during PAKE");
  const auto* host_confirm = (*second)->get_if<ControlMessage::PakeConfirm>();
  if (!host_confirm) {
    co_return ErrorChain::msg("unexpected control message during PAKE: " + qk_proto::to_debug_string(**second));
  }
  auto verified = qk_crypto::verify_peer_confirmation(start.session, host_confirm->mac.view(), *binding, transcript);
  if (!verified) co_return ErrorChain::with_context(std::move(verified.error()), "host confirmation did not verify");
  QK_LOG_INFO(LOG_TARGET, "PIN confirmed by host (SPAKE2, channel-bound)");
  co_return Result<void>{};
}

enum class ConsentAnswer { Accepted, Declined, NoAnswer, Cancelled };
struct Consent {
  ConsentAnswer answer = ConsentAnswer::NoAnswer;
  qk_proto::ClipboardDirection clipboard = qk_proto::ClipboardDirection::Off;
  bool control = false;
};

// Commands the user gives while the host decides, kept for the session; more
// than this many are dropped.
constexpr std::size_t HELD_COMMANDS_LIMIT = 32;
// How long a cancel waits for its EndSession to leave before the connection closes.
constexpr auto CANCEL_FLUSH_WAIT = std::chrono::seconds(1);

// The user ended the attempt while the host was deciding: the host is told,
// and the connection closed, at once.
asio::awaitable<void> cancel_attempt(Connection& conn, BiStream& control, ConnectContext& ctx) {
  QK_LOG_INFO(LOG_TARGET, "attempt cancelled while waiting for the host's answer");
  const ControlMessage end = ControlMessage::EndSession{};
  (void)co_await write_control(control, end);
  (void)control.send.finish();
  auto& clock = *ctx.options.env.clock;
  (void)co_await until_deadline(control.send.flushed(), clock, clock.now() + CANCEL_FLUSH_WAIT);
  conn.close(0, "viewer done");
}

// Keeps a command that came while the host decides for the session, but for
// an unattended proof nobody asked for, which counts for nothing.
void hold_command(SessionCommand command, std::vector<SessionCommand>& held) {
  if (command.is<SessionCommand::UnattendedConnect>()) return;
  if (held.size() < HELD_COMMANDS_LIMIT) {
    held.push_back(std::move(command));
  } else {
    QK_LOG_WARN(LOG_TARGET, "command dropped while waiting for the host's answer",
                {{"command", std::string(command.name())}});
  }
}

// What the host's message awaiting consent makes of the wait: its answer, or
// (for UnattendedAuthRequired) nothing yet, the prompt shown.
asio::awaitable<Result<std::optional<Consent>>> take_consent_reply(ControlReadResult read, ConnectContext& ctx) {
  if (!read) co_return ErrorChain(std::move(read.error()));
  if (!*read) co_return ErrorChain::msg("host closed the connection without consenting");
  const ControlMessage& message = **read;
  if (const auto* accepted = message.get_if<ControlMessage::SessionAccepted>()) {
    QK_LOG_INFO(LOG_TARGET, "host accepted consent",
                {{"control", accepted->granted.control},
                 {"clipboard", std::string(qk_proto::wire_name(accepted->granted.clipboard))}});
    co_return Consent{ConsentAnswer::Accepted, accepted->granted.clipboard, accepted->granted.control};
  }
  if (message.is<ControlMessage::SessionDenied>()) co_return Consent{ConsentAnswer::Declined};
  const auto* asked = message.get_if<ControlMessage::UnattendedAuthRequired>();
  if (!asked) co_return ErrorChain::msg("unexpected reply awaiting consent: " + qk_proto::to_debug_string(message));
  ClientEvent prompt = ClientEvent::UnattendedPrompt{asked->totp_required};
  co_await send_event(ctx.events, std::move(prompt));
  co_return std::nullopt;
}

// The user's unattended password (and code) to the host.
asio::awaitable<Result<void>> send_proof(BiStream& control, SessionCommand::UnattendedConnect& proof) {
  ControlMessage::UnattendedAuthProof wire;
  auto password = qk_proto::Bounded<256>::create(proof.password.view());
  if (!password) co_return ErrorChain::with_context(std::move(password.error()), "unattended password");
  wire.password = std::move(*password);
  if (proof.totp_code) {
    auto code = qk_proto::Bounded<8>::create(proof.totp_code->view());
    if (!code) co_return ErrorChain::with_context(std::move(code.error()), "totp code");
    wire.totp_code = std::move(*code);
  }
  const ControlMessage proof_message = std::move(wire);
  co_return co_await write_control(control, proof_message);
}

// The host's answer: consent given or refused, or a request for unattended
// credentials. While the unattended prompt is up the host is still listened
// to, so that its refusal (its own wait ran out, say) ends the attempt then
// and not at this side's deadline. The user may end the attempt meanwhile (END
// SESSION): the host is told at once and the wait ends Cancelled. Other
// commands are kept in `held`; while the prompt is up, any but the proof also
// ends the wait unanswered.
asio::awaitable<Result<Consent>> await_consent(Connection& conn, BiStream& control, ConnectContext& ctx,
                                               std::vector<SessionCommand>& held) {
  auto& clock = *ctx.options.env.clock;
  QK_LOG_INFO(LOG_TARGET, "waiting for host consent");
  const auto deadline = qk_runtime::at(clock, clock.now() + ctx.options.timings.consent_window);
  const auto ex = co_await asio::this_coro::executor;
  std::minstd_rand rng{std::random_device{}()};
  bool prompt_open = false;
  bool commands_open = true;
  for (;;) {
    ControlRead read(ex, control.recv);
    std::optional<ControlReadResult> reply;
    while (!reply) {
      auto got =
          co_await qk_runtime::select(rng, read.future(), qk_runtime::when(commands_open, ctx.commands), deadline);
      if (got.index() == 0) {
        reply = std::move(std::get<0>(got));
        continue;
      }
      if (got.index() == 2) {
        co_await read.abandon();
        co_return Consent{};
      }
      auto& command = std::get<1>(got);
      if (!command) {
        commands_open = false;  // the host and the deadline are left
        continue;
      }
      if (command->is<SessionCommand::StopSession>()) {
        co_await read.abandon();
        co_await cancel_attempt(conn, control, ctx);
        co_return Consent{ConsentAnswer::Cancelled};
      }
      auto* proof = command->get_if<SessionCommand::UnattendedConnect>();
      if (!prompt_open || !proof) {
        hold_command(std::move(*command), held);
        if (!prompt_open) continue;
        co_await read.abandon();
        co_return Consent{};
      }
      prompt_open = false;
      if (auto sent = co_await send_proof(control, *proof); !sent) {
        co_await read.abandon();
        co_return std::move(sent.error());
      }
    }
    auto taken = co_await take_consent_reply(std::move(*reply), ctx);
    if (!taken) co_return std::move(taken.error());
    if (*taken) co_return std::move(**taken);
    prompt_open = true;
  }
}

// Once a path to the host exists: checks the host's key against the saved one and opens the
// control stream.
asio::awaitable<Result<ConnectOutcome>> authenticate_on_path(ViewerConnection& vc, const char* path,
                                                             ConnectContext& ctx, bool report_progress) {
  QK_LOG_INFO(LOG_TARGET, "connected to host (mutual TLS verified)", {{"path", path}});
  if (auto key = co_await check_host_key(vc.connection, vc.ready, ctx); !key) co_return std::move(key.error());
  if (report_progress) {
    co_await report_viewer_session_event(ctx.status, SessionStatusEvent::Establishing{}, ctx.events);
  }
  auto control = co_await open_control_stream(vc.connection);
  if (!control) co_return ErrorChain::with_context(std::move(control.error()), "open control stream");
  vc.control = std::move(*control);

  if (auto pin = co_await pin_exchange(vc.connection, vc.control, vc.ready, ctx); !pin)
    co_return std::move(pin.error());
  auto consent = co_await await_consent(vc.connection, vc.control, ctx, vc.early_commands);
  if (!consent) co_return std::move(consent.error());
  switch (consent->answer) {
    case ConsentAnswer::Declined:
      co_return ConnectOutcome{ConnectOutcome::Kind::Declined, std::nullopt};
    case ConsentAnswer::NoAnswer:
      co_return ConnectOutcome{ConnectOutcome::Kind::NoAnswer, std::nullopt};
    case ConsentAnswer::Cancelled:
      co_return ConnectOutcome{ConnectOutcome::Kind::Cancelled, std::nullopt};
    case ConsentAnswer::Accepted:
      break;
  }
  vc.clipboard = consent->clipboard;
  vc.control_granted = consent->control;
  if (report_progress) {
    co_await report_viewer_session_event(ctx.status, SessionStatusEvent::Authenticated{}, ctx.events);
    co_await report_viewer_session_event(ctx.status, SessionStatusEvent::Accepted{}, ctx.events);
  }
  co_return ConnectOutcome{ConnectOutcome::Kind::Connected, std::move(vc)};
}

// The same; a step that failed because the host closed the connection is told by what the host said.
asio::awaitable<Result<ConnectOutcome>> authenticate(ViewerConnection& vc, const char* path, ConnectContext& ctx,
                                                     bool report_progress) {
  auto outcome = co_await authenticate_on_path(vc, path, ctx, report_progress);
  if (outcome) co_return std::move(outcome);
  const auto why = vc.connection.close_reason();
  auto said = why ? host_refusal(*why) : std::nullopt;
  if (!said) co_return std::move(outcome);
  co_return std::move(outcome.error()).context(std::move(*said));
}

}  // namespace

asio::awaitable<tl::expected<qk_transport::quic::BiStream, qk_transport::quic::StreamError>> open_control_stream(
    qk_transport::quic::Connection& connection) {
  auto control = co_await connection.open_bi();
  // The session's own messages (reports, keyframe requests, the end) go ahead of every other stream.
  if (control) control->send.set_priority(qk_transport::quic::StreamPriority::Urgent);
  co_return control;
}

asio::awaitable<bool> report_viewer_session_event(SessionStatus& status, SessionStatusEvent event,
                                                  ClientEventSender& events) {
  if (status.phase == SessionPhase::Ended) co_return true;
  for (auto& e : fold_session_status(status, std::move(event))) {
    if (!co_await send_event(events, std::move(e))) co_return false;
  }
  co_return true;
}

asio::awaitable<Result<ConnectOutcome>> connect_to_host(ConnectContext& ctx, bool report_progress) {
  auto& clock = *ctx.options.env.clock;
  auto ex = co_await asio::this_coro::executor;

  // An endpoint, the homebase link over it, the PIN salt, and this reri's address candidates.
  auto bound = qk_transport::bind_quic_endpoint(ex, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  if (!bound) co_return ErrorChain(std::move(bound.error()));
  ViewerConnection vc;
  vc.endpoint.emplace(std::move(*bound));
  Endpoint& endpoint = *vc.endpoint;

  auto pin = qk_transport::parse_spki_pin(ctx.deployment.spki);
  if (!pin) co_return ErrorChain(std::move(pin.error()));
  // A homebase that never answers the handshake fails here, not at the idle timeout.
  auto homebase = co_await homebase_step(connect_homebase(endpoint, ctx.deployment.homebase, *pin, &ctx.identity),
                                         "the QUIC handshake", ctx);
  if (!homebase) co_return std::move(homebase.error()).context(std::string(HOMEBASE_LINK_CONTEXT));
  QK_LOG_INFO(LOG_TARGET, "connected to homebase (device-authenticated)",
              {{"homebase", socket_address_text(ctx.deployment.homebase)}});
  Connection link = std::move(*homebase);

  auto salt = co_await homebase_step(get_salt(link), "GetSalt", ctx);
  if (!salt) co_return std::move(salt.error());
  auto reported = co_await homebase_step(report_candidates(endpoint, link), "CandidateReport", ctx);
  if (!reported) co_return std::move(reported.error());

  // Ask the homebase for the session and wait for its rendezvous offer.
  auto ready = co_await request_session(link, *salt, ctx);
  if (!ready) co_return std::move(ready.error());
  vc.ready = std::move(*ready);
  const std::string host_text = qk_proto::format_reri_id(vc.ready.peer_reri_id);
  QK_LOG_INFO(LOG_TARGET, "rendezvous offer received", {{"host", host_text}});
  if (report_progress) {
    std::string name = announced_peer_name(vc.ready.peer_name.text());
    SessionStatusEvent started = SessionStatusEvent::Started{std::move(name), host_text, std::nullopt,
                                                             std::to_string(vc.ready.peer_reri_id.value)};
    co_await report_viewer_session_event(ctx.status, std::move(started), ctx.events);
  }

  // Wait for the agreed punch instant, then try a direct path and fall back to the relay.
  co_await sleep_until_unix_us(vc.ready.offer.punch_at_unix_us, clock);
  const char* path = "direct";
  std::optional<Connection> direct;
  if (!ctx.deployment.relay_only && !vc.ready.offer.peer_candidates.items().empty()) {
    auto dialled = co_await dial_direct(endpoint, vc.ready, ctx, direct);
    if (!dialled) co_return std::move(dialled.error());
    if (!direct) QK_LOG_INFO(LOG_TARGET, "direct hole punch failed; trying the relay");
  }
  if (direct) {
    vc.connection = std::move(*direct);
  } else {
    path = "relay";
    auto relayed = co_await dial_relay(endpoint, vc.ready, ctx);
    if (!relayed) {
      // The host's refusal is told as the host's, not as a failure of the relay.
      if (is_host_refusal(relayed.error())) co_return std::move(relayed.error());
      co_return std::move(relayed.error()).context("relay fallback");
    }
    vc.relay_endpoint.emplace(std::move(relayed->endpoint));
    vc.connection = std::move(relayed->connection);
  }
  co_return co_await authenticate(vc, path, ctx, report_progress);
}

}  // namespace qk_client_core::viewer
