// The two waits of authorize_viewer: the viewer's unattended credentials and
// the operator's answer, each serving the host commands that arrive meanwhile.
#include <chrono>
#include <string>
#include <utility>

#include <qk_crypto/password_hash.h>
#include <qk_crypto/totp.h>
#include <asio/this_coro.hpp>

#include "host/admission/authorize_viewer_internal.h"
#include "host/host_commands.h"

namespace qk_client_core::host::detail {

namespace {

constexpr std::chrono::seconds WAIT_LIMIT{30};

using qk_proto::ControlMessage;

// Moves a secret field into a SecretText, leaving no copy behind.
template <std::size_t N>
SecretText take_secret(qk_proto::Bounded<N>& field) {
  std::string text(field.text());
  field.wipe();
  SecretText out(std::move(text));
  qk_crypto::wipe_string(text);
  return out;
}

// The credential check, all under the unattended lock. The proof's
// secrets are wiped before returning.
WaitVerdict check_credentials(const AuthorizeArgs& args, ControlMessage::UnattendedAuthProof& proof) {
  SecretText password = take_secret(proof.password);
  std::optional<SecretText> code;
  if (proof.totp_code) code = take_secret(*proof.totp_code);
  const std::int64_t unix_s = args.session.clock.unix_seconds();
  const std::uint64_t now = unix_s < 0 ? 0 : static_cast<std::uint64_t>(unix_s);
  const auto [password_ok, code_ok] = args.session.shared.unattended->with([&](UnattendedSettings& u) {
    const bool password_right = check_unattended_password(u.password_phc, password);
    if (!u.require_2fa) return std::pair{password_right, true};  // a code sent along is ignored
    bool code_right = false;
    if (code && u.totp_secret) {
      if (auto step = qk_crypto::check_totp_code(u.totp_secret->span(), code->view(), now, u.last_totp_step)) {
        // Recorded whatever the password's result: the code is spent.
        u.last_totp_step = *step;
        code_right = true;
      }
    }
    return std::pair{password_right, code_right};
  });
  WaitVerdict verdict;
  if (password_ok && code_ok) {
    // Whoever proves the unattended credentials has the machine: unattended access is
    // there for a machine nobody attends to grant control from.
    verdict = WaitVerdict{.accepted = true, .by_proof = true, .control = true};
  } else {
    verdict.failed_proof = !password_ok && !code_ok ? "password and code" : !password_ok ? "password" : "code";
  }
  return verdict;
}

// An operator's allow grants the session the remote control it says, this session only.
WaitVerdict accept_by_decision(const ConsentDecision& decision) {
  return WaitVerdict{.accepted = decision.allow, .control = decision.allow && decision.allow_control};
}

}  // namespace

asio::awaitable<bool> serve_setup_command(HostCommand& command, const AcceptSessionArgs& session) {
  const HostCommandTarget target{
      .shared = session.shared, .events = session.events, .data_dir = session.identity.data_dir};
  switch (co_await apply_host_command(command, target)) {
    case HostCommandRest::Applied:
      break;
    case HostCommandRest::StopSession:
      co_return true;
    case HostCommandRest::RequestNewPin:
      // The host loop rotates once the session is over.
      session.shared.pin_refresh_requested->store(true);
      break;
    case HostCommandRest::SendFiles:
      co_await refuse_files_without_session(session.events);
      break;
  }
  co_return false;
}

asio::awaitable<bool> serve_queued_commands(const AcceptSessionArgs& session) {
  while (auto command = session.commands.try_recv()) {
    if (co_await serve_setup_command(*command, session)) co_return true;
  }
  co_return false;
}

asio::awaitable<WaitVerdict> unattended_wait(const AuthorizeArgs& args, std::mt19937& rng,
                                             std::uint64_t request_number) {
  const AcceptSessionArgs& session = args.session;
  ControlRead read(co_await asio::this_coro::executor, args.control.recv);
  const auto deadline = qk_runtime::after(session.clock, WAIT_LIMIT);
  bool commands_open = true;
  WaitVerdict verdict;
  for (;;) {
    auto got = co_await qk_runtime::select(rng, read.future(), session.consent,
                                           qk_runtime::when(commands_open, session.commands), deadline,
                                           session.signals->viewer_gone);
    if (got.index() == 0) {
      auto& result = std::get<0>(got);
      if (result && *result) {
        if (auto* proof = std::get_if<ControlMessage::UnattendedAuthProof>(&(**result).value)) {
          verdict = check_credentials(args, *proof);
        }
      }
      // Any other message, the end of the stream or a read error: failed.
      co_return verdict;
    }
    if (got.index() == 1) {
      const auto& decision = std::get<1>(got);
      if (decision && decision->request_number != request_number) continue;  // an answer to another request
      if (decision) verdict = accept_by_decision(*decision);
      break;
    }
    if (got.index() == 2) {
      auto& command = std::get<2>(got);
      if (!command) {
        commands_open = false;
        continue;
      }
      if (co_await serve_setup_command(*command, session)) break;
      continue;
    }
    if (got.index() == 4) verdict.viewer_left = true;
    break;  // the deadline, or a newer attempt of the viewer
  }
  co_await read.abandon();
  co_return verdict;
}

asio::awaitable<WaitVerdict> consent_wait(const AuthorizeArgs& args, std::mt19937& rng, std::uint64_t request_number,
                                          ControlRead& watch) {
  const AcceptSessionArgs& session = args.session;
  const auto deadline = qk_runtime::after(session.clock, WAIT_LIMIT);
  bool commands_open = true;
  for (;;) {
    auto got = co_await qk_runtime::select(rng, qk_runtime::when(commands_open, session.commands), session.consent,
                                           deadline, watch.future(), session.signals->viewer_gone);
    if (got.index() == 0) {
      auto& command = std::get<0>(got);
      if (!command) {
        commands_open = false;
        continue;
      }
      if (co_await serve_setup_command(*command, session)) co_return WaitVerdict{};
      continue;
    }
    if (got.index() == 1) {
      const auto& decision = std::get<1>(got);
      if (!decision) co_return WaitVerdict{};
      // An answer given for another request (one the operator saw earlier,
      // answered late) neither admits nor refuses this viewer.
      if (decision->request_number != request_number) continue;
      co_return accept_by_decision(*decision);
    }
    if (got.index() == 3) {
      const ControlReadResult& read = std::get<3>(got);
      const bool cancelled = read && *read && (**read).is<qk_proto::ControlMessage::EndSession>();
      // A message, an end of the stream or a read error: the viewer is done waiting either way.
      if (read && *read && !cancelled) co_return WaitVerdict{.protocol_error = true};
      co_return WaitVerdict{.viewer_left = true};
    }
    if (got.index() == 4) co_return WaitVerdict{.viewer_left = true};
    co_return WaitVerdict{};  // the deadline
  }
}

}  // namespace qk_client_core::host::detail
