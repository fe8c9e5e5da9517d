// Enrolment: how a reri without a device certificate obtains one.
//
// enroll_device creates (or reuses) the sealed device key, sends a certificate
// request to the homebase, waits for an administrator's approval (polling every
// 2 s for up to 600 s), checks the issued chain, stores it and loads the new
// identity. It reports its progress as ReriStatus events with a send that never
// waits (a full or closed channel drops the report).
//
// Runs as a coroutine on a single-threaded runtime (the client service's); the
// QUIC endpoint it binds is driven by that runtime's executor. Log target
// "qk_client_core::enroll".
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <qk_crypto/device_key.h>
#include <qk_proto/homebase.h>
#include <qk_runtime/clock.h>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "qk_client_core/channels/events.h"
#include "qk_client_core/error.h"
#include "qk_client_core/identity/identity.h"
#include "qk_client_core/settings/deployment_config.h"

namespace qk_client_core {

// How long an administrator has, from the homebase's EnrollPending answer.
inline constexpr std::chrono::seconds ENROLL_APPROVAL_DEADLINE{600};
// Pause between the end of one EnrollStatus exchange and the start of the next.
inline constexpr std::chrono::seconds ENROLL_POLL_INTERVAL{2};
// Caps checked before Enroll is sent.
inline constexpr std::size_t ENROLL_CSR_CAP = 8192;
inline constexpr std::size_t ENROLL_HOSTNAME_CAP = 256;
inline constexpr std::size_t ENROLL_OS_INFO_CAP = 256;

// What the enrolment is given. `status_events` is a second event sender for
// its ReriStatus reports, which it sends with try_send_event.
struct EnrollArgs {
  DeploymentConfig deployment;  // relay_only plays no part in enrolment
  ClientEventSender status_events;
  std::shared_ptr<qk_runtime::Clock> clock;
};

// Enrols this reri with the homebase and loads the new identity (which the
// service drops at once). Runs on the service's runtime.
using EnrollDeviceFn = std::function<asio::awaitable<Result<void>>(EnrollArgs args)>;
// Loads the stored identity to check it, then drops it (key wiped).
using LoadIdentityFn = std::function<Result<void>(const std::filesystem::path& data_dir)>;

// Writes one identity file (write_identity_file in production; tests replace it
// to simulate a failing or interrupted disk).
using IdentityFileWriter = std::function<Result<void>(const std::filesystem::path& dir, std::string_view name,
                                                      std::span<const std::uint8_t> bytes)>;

struct EnrollOptions {
  // Deadline and poll sleeps (monotonic) and the certificate validity check
  // (wall clock). The real clock when null.
  std::shared_ptr<qk_runtime::Clock> clock;
  // Sent in place of host_name_for_enrolment() / os_info_for_enrolment().
  std::optional<std::string> host_name;
  std::optional<std::string> os_info;
  // Writer of the three certificate files; write_identity_file when empty.
  IdentityFileWriter write_file;
};

// Enrols the reri whose data directory is `deployment.data_dir` with the
// homebase at `deployment.homebase`, whose server key must match
// `deployment.spki` (64 hex digits), and returns the newly stored identity.
// `deployment.relay_only` plays no part.
asio::awaitable<Result<DeviceIdentity>> enroll_device(DeploymentConfig deployment, ClientEventSender events,
                                                      EnrollOptions options = {});

// The service's entry points: enrolment from EnrollArgs (its clock included),
// and the identity check of an enrolled reri. Each first removes what writes
// that were killed left of the identity files and the machine key.
EnrollDeviceFn enroll_device_entry_point();
LoadIdentityFn load_identity_entry_point();

// The device key of `dir`: unsealed from device-key.sealed when the file
// exists, else generated from the OS random source, sealed and stored (mode
// 0600). Failures: "read <path>", "unseal device key", "decode device key",
// "seal device key", "write <path>", or the key generation's CryptoError.
Result<qk_crypto::DeviceKeyPair> load_or_create_device_key(const std::filesystem::path& dir);

// COMPUTERNAME, else HOSTNAME (each only when set and valid UTF-8), else the
// system's host name, else "unknown-host".
std::string host_name_for_enrolment();
// The operating system's name in lower case, a space and the processor
// architecture (e.g. "linux x86_64").
std::string os_info_for_enrolment();

// Sends ReriStatus {kind} without waiting; dropped when the channel is full or closed.
void report_reri_status(ClientEventSender& events, ReriStatusKind kind);

// The checks of an approval, in order: the three certificates parse; the device
// certificate is signed by the intermediate and the intermediate by the root;
// `now` lies within the device certificate's validity; its key is `device_spki_der`;
// its common name reads "reri:<n>" and n is the approval's reri id. The first
// failure is returned as a root message.
Result<void> check_enroll_approval(const qk_proto::EnrollApproval& approval,
                                   std::span<const std::uint8_t> device_spki_der,
                                   std::chrono::system_clock::time_point now);

}  // namespace qk_client_core
