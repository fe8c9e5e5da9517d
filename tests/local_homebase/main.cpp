// qk-local-homebase: the test homebase and the test relay as one small program, for trying
// Quelmark on one machine (scripts/run.sh starts it when no homebase is configured).
//
// Both listen on 127.0.0.1 only. Every enrolment is approved at once, each reri with a reri id
// of its own; a viewer's ConnectRequest gets the homebase's rendezvous with this relay and a
// fresh relay token. Nothing is kept: a new run has a new certificate authority and key pin,
// so desks enrolled with an earlier run must enrol again.
//
// Accounts are served as the test homebase serves them (test_homebase_accounts.h). A new
// account waits for the operator: SIGUSR1 approves every waiting request (the program prints
// the command and each approved name). With --auto-approve-accounts every request is approved
// at once.
//
// Prints its address and key pin as two lines of shell assignments, then "ready":
//   QK_HOMEBASE=127.0.0.1:<port>
//   QK_HOMEBASE_SPKI=<64 hex digits>
// With --env-file PATH it also writes those two lines to PATH (replaced atomically) and
// removes the file when it stops. It runs until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "test_ca.h"
#include "test_homebase.h"
#include "test_homebase_accounts.h"
#include "test_homebase_enroll.h"
#include "test_relay.h"

namespace {

constexpr std::uint64_t FIRST_RERI_ID = 100'000'001;

int usage() {
  std::fprintf(stderr, "usage: qk-local-homebase [--env-file PATH] [--auto-approve-accounts]\n");
  return 2;
}

bool write_env_file(const std::filesystem::path& path, const std::string& text) {
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

// A name as the operator's terminal may show it: control bytes become '?'.
std::string printable(std::string_view name) {
  std::string out;
  for (unsigned char c : name) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path env_file;
  bool auto_approve = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--env-file") == 0 && i + 1 < argc) {
      env_file = argv[++i];
    } else if (std::strcmp(argv[i], "--auto-approve-accounts") == 0) {
      auto_approve = true;
    } else {
      return usage();
    }
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "qk-local-homebase: libsodium did not start\n");
    return 1;
  }

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  sigaddset(&stop, SIGUSR1);  // the operator's approval of waiting accounts
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    qk_test::TestRelay relay;
    qk_test::TestHomebase homebase;
    const qk_test::TestCa& ca = homebase.ca();

    // Enrolments: approved at once, one reri id per certificate request, valid for a year.
    auto next_id = std::make_shared<std::atomic<std::uint64_t>>(FIRST_RERI_ID);
    qk_test::TestEnrollment enrolment(homebase);
    enrolment.set_pending_answers(0);
    enrolment.set_names_from_hostname(true);
    enrolment.set_approval_maker([&ca, next_id](std::span<const std::uint8_t> csr_der) {
      const std::uint64_t id = next_id->fetch_add(1);
      auto spec = qk_test::TestCa::device_defaults(id);
      spec.not_after = std::chrono::hours(24 * 365);
      const qk_test::TestCert device = ca.sign_csr(csr_der, spec);
      return qk_test::TestEnrollment::make_approval(id, device.der, ca.intermediate().der, ca.root().der);
    });

    // Rendezvous through this relay, with a token of its own for every connect request (the
    // relay pairs the two sockets that present the same token).
    const std::string relay_addr = "127.0.0.1:" + std::to_string(relay.address().port());
    auto options_for = [relay_addr] {
      qk_test::RendezvousOptions options;
      options.relay_addr = relay_addr;
      options.relay_token.resize(16);
      randombytes_buf(options.relay_token.data(), options.relay_token.size());
      return options;
    };
    homebase.set_rendezvous_options(options_for());
    homebase.on<qk_proto::HomebaseMessage::ConnectRequest>(
        [&homebase, options_for](const qk_proto::HomebaseMessage&,
                                 const qk_test::PeerInfo&) -> std::optional<qk_proto::HomebaseMessage> {
          homebase.set_rendezvous_options(options_for());
          return std::nullopt;  // the homebase's own rendezvous, with the new token
        });

    qk_test::TestAccounts accounts(homebase, qk_test::TestAccounts::Options{.auto_approve = auto_approve});

    const std::string env_text =
        "QK_HOMEBASE=" + homebase.address_text() + "\nQK_HOMEBASE_SPKI=" + homebase.spki_pin_hex() + "\n";
    if (!env_file.empty() && !write_env_file(env_file, env_text)) {
      std::fprintf(stderr, "qk-local-homebase: cannot write %s\n", env_file.c_str());
      return 1;
    }
    std::cout << env_text << "relay " << relay_addr << "\n";
    if (!auto_approve) std::cout << "accounts: approve waiting requests with kill -USR1 " << getpid() << "\n";
    std::cout << "ready" << std::endl;

    int sig = 0;
    for (;;) {
      sigwait(&stop, &sig);
      if (sig != SIGUSR1) break;
      for (const auto& name : accounts.approve_all()) std::cout << "account approved: " << printable(name) << std::endl;
    }
    if (!env_file.empty()) {
      std::error_code ec;
      std::filesystem::remove(env_file, ec);
    }
    std::cout << "stopping (" << strsignal(sig) << ")" << std::endl;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qk-local-homebase: %s\n", e.what());
    return 1;
  }
  return 0;
}
