// The enrolment exchange with the homebase.
#include "qk_client_core/enroll/enroll.h"

#include "homebase/homebase_link.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <qk_crypto/csr.h>
#include <qk_crypto/seal.h>
#include <qk_runtime/log.h>
#include <qk_runtime/sleep.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/rpc.h>
#include <qk_transport/tls.h>
#include <asio/this_coro.hpp>

namespace qk_client_core {

namespace fs = std::filesystem;
using qk_proto::HomebaseMessage;
using qk_proto::RejectReason;

namespace {

constexpr const char* LOG_TARGET = "qk_client_core::enroll";

std::string address_text(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Checks the caps of the request's fields.
Result<qk_proto::EnrollRequest> build_enroll_request(const std::vector<std::uint8_t>& csr_der,
                                                     const std::string& host_name, const std::string& os_info) {
  // Each field is checked on its own, so an error names the one that exceeded its cap. Nothing is
  // cut to fit.
  auto csr_field = qk_proto::Bounded<ENROLL_CSR_CAP>::create(qk_proto::ByteView(csr_der));
  if (!csr_field) return fail(std::move(csr_field.error()), "CSR exceeds wire cap");
  auto host_field = qk_proto::Bounded<ENROLL_HOSTNAME_CAP>::create(std::string_view(host_name));
  if (!host_field) return fail(std::move(host_field.error()), "hostname too long");
  auto os_field = qk_proto::Bounded<ENROLL_OS_INFO_CAP>::create(std::string_view(os_info));
  if (!os_field) return fail(std::move(os_field.error()), "os info too long");
  qk_proto::EnrollRequest request;
  request.csr_der = std::move(*csr_field);
  request.hostname = std::move(*host_field);
  request.os_info = std::move(*os_field);
  // The enrolment token stays empty.
  return request;
}

// What an answer to Enroll or EnrollStatus means: an approval, still pending
// (neither field set), or a refusal with its text.
struct Answer {
  std::optional<qk_proto::EnrollApproval> approval;
  std::optional<std::string> refusal;
};

// Pending leaves both fields empty, which is what keeps the caller polling. Any other message that
// is neither an approval nor a rejection counts as a refusal, so an unexpected reply ends the
// enrolment instead of being polled again. to_status changes only the wording.
Answer classify_answer(HomebaseMessage reply, bool to_status) {
  Answer a;
  if (auto* approved = reply.get_if<HomebaseMessage::EnrollApproved>()) {
    a.approval = std::move(approved->value);
  } else if (auto* rejected = reply.get_if<HomebaseMessage::Rejected>()) {
    a.refusal = (to_status ? "enrollment refused: " : "enrollment rejected: ") + reject_reason_text(rejected->reason);
  } else if (!reply.is<HomebaseMessage::EnrollPending>()) {
    a.refusal = (to_status ? "unexpected reply to EnrollStatus: " : "unexpected reply to Enroll: ") +
                qk_proto::to_debug_string(reply);
  }
  return a;
}

ReriStatusKind failed_status(std::string text) {
  return ReriStatusKind{ReriStatusKind::EnrolmentFailed{std::move(text)}};
}

}  // namespace

// The result of the send is dropped, so a status that cannot be delivered does not stop the
// enrolment.
void report_reri_status(ClientEventSender& events, ReriStatusKind kind) {
  (void)try_send_event(events, ClientEvent::ReriStatus{std::move(kind)});
}

// Each exchange with the homebase is limited in real time: the approval wait and
// its polls follow the enrolment's own clock, but a homebase that never answers
// must not hold the enrolment whatever that clock does.
namespace {
qk_runtime::Clock& exchange_clock() { return *qk_runtime::real_clock(); }

// device-cert.der marks the reri as enrolled, so it goes last: a failure
// before it leaves a reri that simply enrols again on its next start.
Result<void> store_certificate_chain(const IdentityFileWriter& write_file, const fs::path& dir,
                                     const qk_proto::EnrollApproval& approval) {
  // Each write runs only if the one before it succeeded, and the first error is the one returned.
  Result<void> written = write_file(dir, CA_INTERMEDIATE_FILE, approval.intermediate_cert_der.view());
  if (written) written = write_file(dir, CA_ROOT_FILE, approval.root_cert_der.view());
  if (written) written = write_file(dir, DEVICE_CERT_FILE, approval.device_cert_der.view());
  return written;
}
}  // namespace

// Runs the whole enrolment: key and CSR, connection, request, polling for approval, check of the
// certificates, storing them and loading them back. The parameters are taken by value so that they
// live in the coroutine frame across every suspension; dir refers into that copy of deployment.
asio::awaitable<Result<DeviceIdentity>> enroll_device(DeploymentConfig deployment, ClientEventSender events,
                                                      EnrollOptions options) {
  const fs::path& dir = deployment.data_dir;
  const asio::ip::udp::endpoint homebase = deployment.homebase;
  // This clock drives the approval deadline, the sleep between polls and the time the certificates
  // are checked against. A caller that supplies its own controls all three.
  std::shared_ptr<qk_runtime::Clock> clock = options.clock ? options.clock : qk_runtime::real_clock();
  IdentityFileWriter write_file =
      options.write_file
          ? std::move(options.write_file)
          : IdentityFileWriter([](const fs::path& d, std::string_view n, std::span<const std::uint8_t> b) {
              return write_identity_file(d, n, b);
            });
  // Reports the failure and returns it as a message.
  auto refuse = [&events](std::string text) {
    // The text is copied into the event first and moved into the error after, so both carry the
    // same words.
    report_reri_status(events, failed_status(text));
    return ErrorChain::msg(std::move(text));
  };

  // Parsed before anything is created on disk, so a malformed pin leaves no directory or key
  // behind.
  auto pin = qk_transport::parse_spki_pin(deployment.spki);
  if (!pin) co_return ErrorChain(std::move(pin.error()));

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return ErrorChain::with_context(IoError{ec}, fmt::format("create {}", dir.string()));

  // The CSR is built from this key, and the approval is later checked against its public part.
  auto key = load_or_create_device_key(dir);
  if (!key) co_return std::move(key.error());

  const std::string host_name = options.host_name ? *options.host_name : host_name_for_enrolment();
  const std::string os_info = options.os_info ? *options.os_info : os_info_for_enrolment();

  auto csr = qk_crypto::build_device_csr(*key, host_name);
  if (!csr) co_return ErrorChain(std::move(csr.error()));
  // The digest of the public key has two uses: as hex it is what the administrator approves, and
  // in raw form it identifies this request in the status polls.
  const std::string fingerprint = hex_fingerprint(csr->spki_sha256);
  QK_LOG_INFO(LOG_TARGET, "device fingerprint (admin approves with: qk-homebase admin approve <fingerprint>)",
              {{"fingerprint", fingerprint}});
  report_reri_status(events, ReriStatusKind{ReriStatusKind::Enrolling{}});

  auto executor = co_await asio::this_coro::executor;
  // The local address must be of the homebase's family. Port 0 lets the system pick a free port.
  const asio::ip::udp::endpoint any = homebase.address().is_v6()
                                          ? asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)
                                          : asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
  auto endpoint = qk_transport::bind_quic_endpoint(executor, any);
  if (!endpoint) co_return ErrorChain(std::move(endpoint.error()));

  // No client certificate: this reri has none yet.
  auto conn = co_await connect_homebase(*endpoint, homebase, *pin, nullptr);
  if (!conn) co_return std::move(conn.error());
  QK_LOG_INFO(LOG_TARGET, "connected to homebase (SPKI pinned)", {{"homebase", address_text(homebase)}});

  auto request = build_enroll_request(csr->der, host_name, os_info);
  if (!request) co_return std::move(request.error());

  // Sent once per call. Later rounds ask only for the status of this request, over the same
  // connection.
  HomebaseMessage enroll_message = HomebaseMessage::Enroll{std::move(*request)};
  auto first = co_await qk_transport::send_rpc_within(*conn, std::move(enroll_message), exchange_clock(),
                                                      qk_transport::RPC_LIMIT, "Enroll");
  if (!first) co_return ErrorChain(std::move(first.error()));
  Answer answer = classify_answer(std::move(*first), false);
  // A refusal goes through refuse, so the interface gets an EnrolmentFailed status along with the
  // returned error.
  if (answer.refusal) co_return refuse(std::move(*answer.refusal));
  std::optional<qk_proto::EnrollApproval> approval = std::move(answer.approval);

  // Waiting for an administrator. (Locals stay at function scope: the
  // compiler's coroutine lowering mishandles some nested-scope locals.)
  qk_runtime::SteadyTime deadline{};
  // Skipped when the first answer already carries the approval. The deadline is then never read,
  // since the loop below does not run either.
  if (!approval) {
    QK_LOG_INFO(LOG_TARGET, "enrollment submitted; waiting for admin approval");
    report_reri_status(events, ReriStatusKind{ReriStatusKind::AwaitingApproval{fingerprint}});
    deadline = clock->now() + ENROLL_APPROVAL_DEADLINE;
  }
  // A SHA-256 digest has 32 bytes and fits the cap of 64, so value() has something to return. It
  // is made once and copied into each poll.
  const auto digest = qk_proto::Bounded<64>::create(qk_proto::ByteView(csr->spki_sha256)).value();
  tl::expected<HomebaseMessage, qk_transport::TransportError> reply;
  while (!approval) {
    // Checked before the sleep, so one last poll may still go out after the deadline passed during
    // that sleep, and an approval it brings is accepted.
    if (clock->now() >= deadline)
      co_return refuse(fmt::format("still pending after {}s \u2014 approve with: qk-homebase admin approve {}",
                                   ENROLL_APPROVAL_DEADLINE.count(), fingerprint));
    // Waiting before asking spaces the polls. The first one follows a full interval after the
    // request was submitted.
    co_await qk_runtime::sleep_for(*clock, ENROLL_POLL_INTERVAL);
    HomebaseMessage status_message = HomebaseMessage::EnrollStatus{digest};
    reply = co_await qk_transport::send_rpc_within(*conn, std::move(status_message), exchange_clock(),
                                                   qk_transport::RPC_LIMIT, "EnrollStatus");
    // A failed or timed-out exchange ends the enrolment; the loop does not retry or reconnect.
    if (!reply) co_return ErrorChain(std::move(reply.error()));
    answer = classify_answer(std::move(*reply), true);
    if (answer.refusal) co_return refuse(std::move(*answer.refusal));
    approval = std::move(answer.approval);
  }

  // Must come before the certificates are stored, so that an approval which fails the check never
  // reaches the disk. The loop above ends only with approval set, so the dereference holds.
  Result<void> checked = check_enroll_approval(*approval, key->spki_der(), clock->system_now());
  // The status text is read from the error before the next line moves the error out.
  if (!checked) report_reri_status(events, failed_status(checked.error().chain()));
  if (!checked) co_return std::move(checked.error());
  QK_LOG_INFO(LOG_TARGET, "enrollment approved", {{"reri_id", qk_proto::format_reri_id(approval->reri_id)}});

  if (Result<void> written = store_certificate_chain(write_file, dir, *approval); !written)
    co_return std::move(written.error());
  QK_LOG_INFO(LOG_TARGET, "certificate chain stored", {{"dir", dir}});

  // Closed only after the chain is on disk; nothing more is asked of the homebase.
  conn->close(0, "done");

  // Loaded back from the files instead of built from the approval, so success is reported only if
  // what was stored can be read as an identity. The reported id also comes from the files.
  auto identity = load_device_identity(dir);
  if (!identity) co_return std::move(identity.error());
  report_reri_status(events, ReriStatusKind{ReriStatusKind::Enrolled{qk_proto::format_reri_id(identity->reri_id)}});
  co_return std::move(*identity);
}

namespace {
// What a start finds of writes that were killed: the temporary files of the identity files
// and of the machine key (one of them a second link to the key).
void remove_left_identity_files(const fs::path& dir) {
  // Both entry points call this first, before they read or write identity files in the directory.
  remove_abandoned_identity_files(dir);
  qk_crypto::remove_abandoned_key_files(qk_crypto::machine_key_path(dir));
}
}  // namespace

// Wraps enroll_device for callers that need only success or failure. The lambda captures nothing
// and takes args by value, so the coroutine frame holds all it uses across suspensions.
EnrollDeviceFn enroll_device_entry_point() {
  return [](EnrollArgs args) -> asio::awaitable<Result<void>> {
    remove_left_identity_files(args.deployment.data_dir);
    EnrollOptions options;
    // Only the clock is passed on; the host name, OS text and file writer keep their defaults.
    options.clock = args.clock;
    auto enrolled =
        co_await enroll_device(std::move(args.deployment), std::move(args.status_events), std::move(options));
    // The identity is dropped here (key wiped); the host and viewers load their own.
    if (!enrolled) co_return std::move(enrolled.error());
    co_return Result<void>{};
  };
}

// Returns just the outcome of the check and never starts an enrolment itself.
LoadIdentityFn load_identity_entry_point() {
  return [](const fs::path& dir) {
    remove_left_identity_files(dir);
    return check_device_identity(dir);
  };
}

}  // namespace qk_client_core
