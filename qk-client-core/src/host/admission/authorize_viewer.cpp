#include "host/admission/authorize_viewer.h"

#include <chrono>
#include <random>
#include <utility>

#include <qk_crypto/pake.h>
#include <qk_crypto/password_hash.h>
#include <qk_proto/bounded.h>
#include <qk_runtime/log.h>
#include <qk_runtime/sleep.h>
#include <qk_transport/framing/control_frame.h>
#include <qk_transport/tls.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channels/event_send.h"
#include "host/admission/authorize_viewer_internal.h"

namespace qk_client_core::host {

namespace {

constexpr const char* LOG_TARGET = "qk_client_core::host";

using qk_proto::ControlMessage;

asio::awaitable<void> report(AuthorizeArgs& args, SessionStatusEvent event) {
  co_await report_host_session_event(args.status, std::move(event), args.session.events);
}

asio::awaitable<AuthorizeResult> refuse(AuthorizeArgs& args, SessionOutcome outcome) {
  SessionStatusEvent ended{SessionStatusEvent::Ended{SessionEndReason::Denied}};
  co_await report(args, std::move(ended));
  AuthorizeResult r;
  r.outcome = outcome;
  co_return r;
}

// The next message of the PIN exchange when it is a T. Nothing when the
// exchange ends as a refusal: the stream ended, or (the connection then closed
// with "protocol error") the viewer sent something else or did not finish by
// `deadline`, or (closed with "denied") it announced a newer attempt. A framing
// or decoding error is returned as the error.
template <class T>
asio::awaitable<Result<std::optional<T>>> read_pin_message(AuthorizeArgs& args, std::mt19937& rng,
                                                           qk_runtime::SteadyTime deadline) {
  ControlRead read(co_await asio::this_coro::executor, args.control.recv);
  auto got = co_await qk_runtime::select(rng, read.future(), qk_runtime::Deadline(args.session.clock, deadline),
                                         args.session.signals->viewer_gone);
  if (got.index() != 0) {
    co_await read.abandon();
    args.connection.close(0, got.index() == 2 ? "denied" : "protocol error");
    co_return std::nullopt;
  }
  ControlReadResult& result = std::get<0>(got);
  if (!result) co_return ErrorChain(std::move(result.error()));
  if (!result->has_value()) co_return std::nullopt;
  T* message = std::get_if<T>(&(*result)->value);
  if (message == nullptr) {
    args.connection.close(0, "protocol error");
    co_return std::nullopt;
  }
  co_return std::optional<T>(std::move(*message));
}

// How the PIN exchange ended when it did not fail with an error.
enum class PinVerdict : std::uint8_t { Verified, WrongPin, Refused };

// The host side of the PIN exchange; the viewer speaks first in both rounds.
// A wrong PIN has been denied (deny_session) when this returns WrongPin.
asio::awaitable<Result<PinVerdict>> exchange_pin(AuthorizeArgs& args, std::mt19937& rng) {
  const AcceptSessionArgs& session = args.session;
  auto& connection = args.connection;
  const qk_runtime::SteadyTime deadline = args.pin_deadline.value_or(session.clock.now() + PIN_EXCHANGE_WAIT);

  auto viewer_msg = co_await read_pin_message<ControlMessage::PakeMessage>(args, rng, deadline);
  if (!viewer_msg) co_return std::move(viewer_msg.error());
  if (!*viewer_msg) co_return PinVerdict::Refused;
  const std::vector<std::uint8_t> viewer_message = (*viewer_msg)->data.bytes();

  auto start = qk_crypto::pake_start(qk_crypto::PakeRole::Host, session.pin.pin);
  const std::vector<std::uint8_t> host_message(start.message.begin(), start.message.end());
  auto host_data = qk_proto::Bounded<256>::create(qk_proto::ByteView(host_message));
  if (!host_data) co_return ErrorChain::with_context(std::move(host_data.error()), "pake msg");
  ControlMessage host_pake{ControlMessage::PakeMessage{std::move(*host_data)}};
  auto wrote = co_await qk_transport::framing::write_control_frame(args.control.send, host_pake);
  if (!wrote) co_return ErrorChain(std::move(wrote.error()));

  if (!qk_crypto::pake_finish(start.session, viewer_message)) {
    co_await deny_session(args.control, connection, session.clock);
    co_return PinVerdict::WrongPin;
  }
  auto binding = qk_transport::tls_channel_binding(connection);
  if (!binding) co_return ErrorChain(std::move(binding.error()));
  const auto transcript =
      qk_crypto::build_pake_transcript(session.announcement.offer.session_id, viewer_message, host_message);

  auto viewer_confirm = co_await read_pin_message<ControlMessage::PakeConfirm>(args, rng, deadline);
  if (!viewer_confirm) co_return std::move(viewer_confirm.error());
  if (!*viewer_confirm) co_return PinVerdict::Refused;
  if (!qk_crypto::verify_peer_confirmation(start.session, (*viewer_confirm)->mac.view(), *binding, transcript)) {
    co_await deny_session(args.control, connection, session.clock);
    co_return PinVerdict::WrongPin;
  }
  auto mac = qk_crypto::pake_confirmation_mac(start.session, *binding, transcript);
  if (!mac) co_return ErrorChain(std::move(mac.error()));
  auto mac_field = qk_proto::Bounded<64>::create(qk_proto::ByteView(mac->data(), mac->size()));
  if (!mac_field) co_return ErrorChain::with_context(std::move(mac_field.error()), "mac");
  ControlMessage host_confirm{ControlMessage::PakeConfirm{std::move(*mac_field)}};
  auto confirmed = co_await qk_transport::framing::write_control_frame(args.control.send, host_confirm);
  if (!confirmed) co_return ErrorChain(std::move(confirmed.error()));
  co_return PinVerdict::Verified;
}

std::string fingerprint_text(const qk_transport::quic::Connection& connection) {
  auto fp = qk_transport::peer_spki_fingerprint(connection);
  if (!fp) return "?";
  return hex_fingerprint(*fp);
}

}  // namespace

// ---- public helpers ----------------------------------------------------------------

bool check_unattended_password(const std::optional<std::string>& phc, const SecretText& password) {
  if (!phc || phc->empty()) return false;
  // The verifier wipes every copy of the password it makes.
  return qk_crypto::verify_password_phc(*phc, password.view());
}

asio::awaitable<void> deny_session(qk_transport::quic::BiStream& control, qk_transport::quic::Connection& connection,
                                   qk_runtime::Clock& clock) {
  ControlMessage denied{ControlMessage::SessionDenied{qk_proto::RejectReason::Unavailable}};
  (void)co_await qk_transport::framing::write_control_frame(control.send, denied);
  (void)control.send.finish();
  co_await qk_runtime::sleep_for(clock, std::chrono::milliseconds(100));
  connection.close(0, "denied");
}

namespace detail {

bool address_allowed(const std::vector<IpWhitelistEntry>& entries, bool list_blank, const asio::ip::address& remote,
                     bool relay_path) {
  if (entries.empty()) return list_blank;
  if (relay_path) return false;
  for (const auto& entry : entries) {
    if (const auto* v6 = std::get_if<IpWhitelistEntry::V6>(&entry.value)) {
      if (remote.is_v6() && remote.to_v6().to_bytes() == v6->addr) return true;
      continue;
    }
    if (!remote.is_v4()) continue;
    const auto bytes = remote.to_v4().to_bytes();
    if (const auto* v4 = std::get_if<IpWhitelistEntry::V4>(&entry.value)) {
      if (bytes == v4->addr) return true;
    } else if (const auto* net = std::get_if<IpWhitelistEntry::V4Net>(&entry.value)) {
      const unsigned prefix = net->prefix > 32 ? 32u : net->prefix;
      const auto as_u32 = [](const std::array<std::uint8_t, 4>& b) {
        return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
               std::uint32_t{b[3]};
      };
      const std::uint32_t mask = prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
      if ((as_u32(bytes) & mask) == (as_u32(net->addr) & mask)) return true;
    }
  }
  return false;
}

std::uint64_t next_request_number(const HostShared& shared) {
  if (!shared.last_request_number) return 1;
  return shared.last_request_number->fetch_add(1) + 1;
}

}  // namespace detail

// ---- the session's authorisation ---------------------------------------------------

namespace {

// After a verified PIN: unattended credentials or the operator's consent,
// then SessionAccepted or the refusal.
asio::awaitable<Result<AuthorizeResult>> admit_viewer(AuthorizeArgs& args, std::mt19937& rng) {
  const AcceptSessionArgs& session = args.session;
  auto& connection = args.connection;

  // Unattended access or the operator's consent. Settings changed while the
  // session was being set up count for the decision.
  if (co_await detail::serve_queued_commands(session)) {
    co_await deny_session(args.control, connection, session.clock);
    co_return co_await refuse(args, SessionOutcome::Refused);
  }
  while (session.consent.try_recv()) {
  }
  const std::string fingerprint = fingerprint_text(connection);
  struct Eligibility {
    bool applies = false;
    bool require_2fa = false;
  };
  const Eligibility eligibility = session.shared.unattended->with([&](const UnattendedSettings& u) {
    // Lock order: the unattended settings, then the connection's own state.
    const auto remote = connection.remote_address().address();
    return Eligibility{
        .applies = u.enabled && u.password_phc.has_value() &&
                   detail::address_allowed(u.allowed_addresses, u.allow_list_blank, remote, args.relay_path),
        .require_2fa = u.require_2fa,
    };
  });

  const std::uint64_t request_number = detail::next_request_number(session.shared);
  detail::WaitVerdict verdict;
  bool unattended = false;
  bool asked_credentials = false;
  if (eligibility.applies) {
    ControlMessage required{ControlMessage::UnattendedAuthRequired{eligibility.require_2fa}};
    auto sent = co_await qk_transport::framing::write_control_frame(args.control.send, required);
    if (sent) {
      // The unattended path.
      asked_credentials = true;
      verdict = co_await detail::unattended_wait(args, rng, request_number);
      unattended = verdict.accepted;
    }
  }
  if (!asked_credentials) {
    // The consent path. The viewer may end its attempt while it waits (its
    // cancel, its connection's end): the control stream is watched meanwhile,
    // and no dialog is raised for an attempt that has already ended.
    ControlRead watch(co_await asio::this_coro::executor, args.control.recv);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (connection.close_reason() || watch.future().is_done() || session.signals->viewer_gone.is_set()) {
      verdict.viewer_left = true;
    } else {
      ConsentRequest request{
          .viewer_name = session.viewer_name,
          .reri_id = qk_proto::format_reri_id(session.announcement.peer_reri_id),
          .fingerprint = fingerprint,
          .first_contact = args.first_contact,
          .request_number = request_number,
      };
      ClientEvent asked{ClientEvent::ConsentRequested{std::move(request)}};
      (void)co_await send_event(session.events, std::move(asked));
      verdict = co_await detail::consent_wait(args, rng, request_number, watch);
    }
    // Streaming reads the control stream from here on.
    co_await watch.abandon();
  }

  if (verdict.viewer_left || verdict.protocol_error) {
    QK_LOG_INFO(LOG_TARGET, "viewer ended the attempt before the decision");
    connection.close(0, verdict.protocol_error ? "protocol error" : "denied");
    co_return co_await refuse(args, SessionOutcome::Refused);
  }

  // Refusal after a wait.
  if (!verdict.accepted) {
    if (verdict.failed_proof != nullptr) {
      QK_LOG_INFO(LOG_TARGET, "consent denied (or timed out) — rejecting session",
                  {{"failed_proof", verdict.failed_proof}});
    } else {
      QK_LOG_INFO(LOG_TARGET, "consent denied (or timed out) — rejecting session");
    }
    co_await deny_session(args.control, connection, session.clock);
    co_return co_await refuse(args, asked_credentials ? SessionOutcome::UnattendedFailed : SessionOutcome::Refused);
  }

  // Acceptance.
  if (unattended) {
    const bool notify = session.shared.unattended->with([](const UnattendedSettings& u) { return u.notify; });
    if (notify) {
      ClientEvent started{ClientEvent::UnattendedSessionStarted{
          session.viewer_name, qk_proto::format_reri_id(session.announcement.peer_reri_id)}};
      (void)co_await send_event(session.events, std::move(started));
    }
  }
  // The control right is this session's own, as its admission decided it: no earlier
  // session's answer carries over to it. The streaming reads it from the shared cell,
  // where a SetHostOption while it runs changes it.
  session.shared.control_allowed->store(verdict.control ? 1 : 0);
  qk_proto::Capabilities granted;
  granted.control = verdict.control;
  granted.clipboard = session.shared.clipboard_direction->get();
  granted.file_transfer = false;
  ControlMessage accepted{ControlMessage::SessionAccepted{granted}};
  auto sent_accept = co_await qk_transport::framing::write_control_frame(args.control.send, accepted);
  if (!sent_accept) co_return ErrorChain(std::move(sent_accept.error()));
  SessionStatusEvent accepted_event{SessionStatusEvent::Accepted{}};
  co_await report(args, std::move(accepted_event));

  AuthorizeResult result;
  result.accepted = AuthorizeResult::Accepted{.unattended = unattended, .granted = granted};
  co_return result;
}

}  // namespace

asio::awaitable<Result<AuthorizeResult>> authorize_viewer(AuthorizeArgs args) {
  std::mt19937 rng{std::random_device{}()};
  Result<PinVerdict> pin = co_await exchange_pin(args, rng);
  if (!pin) co_return std::move(pin.error());
  switch (*pin) {
    case PinVerdict::Verified:
      break;
    case PinVerdict::WrongPin:
      co_return co_await refuse(args, SessionOutcome::PinFailed);
    case PinVerdict::Refused:
      co_return co_await refuse(args, SessionOutcome::Refused);
  }
  QK_LOG_INFO(LOG_TARGET, "PIN verified (SPAKE2 confirmation bound to this TLS session)");
  args.session.signals->pin_verified = true;
  // Only a viewer that proved the PIN has its key pinned as a first contact.
  if (args.key_to_pin && !co_await pin_peer_key(args.session, args.connection, *args.key_to_pin)) {
    co_return co_await refuse(args, SessionOutcome::Refused);
  }
  SessionStatusEvent authenticated{SessionStatusEvent::Authenticated{}};
  co_await report(args, std::move(authenticated));
  co_return co_await admit_viewer(args, rng);
}

}  // namespace qk_client_core::host
