#pragma once
// The yardstick of the transfer figures: the same file through a TLS pipe on the
// same loopback, socat with OpenSSL on both ends (Debian's socat and openssl, see
// scripts/install-deps.sh), the receiver writing to /dev/null. One key and
// certificate per benchmark, made with the openssl command line.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"

extern char** environ;

namespace qk_bench {

class TlsPipe {
 public:
  // Makes the key and certificate in `dir`; `available()` says whether both
  // tools are there and that worked.
  explicit TlsPipe(std::filesystem::path dir) : dir_(std::move(dir)) {
    if (std::system("command -v socat >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1") != 0) {
      why_ = "socat or openssl is missing (scripts/install-deps.sh installs them)";
      return;
    }
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench"
        " -keyout '" +
        (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why_ = "openssl could not make a certificate";
      return;
    }
    ok_ = true;
  }

  bool available() const { return ok_; }
  const std::string& why_not() const { return why_; }

  // Seconds to move `file` through the pipe, from starting the sender to the
  // receiver's exit; none when a tool failed.
  std::optional<double> send(const std::filesystem::path& file) const {
    if (!ok_) return std::nullopt;
    const int port = free_port();
    if (port <= 0) return std::nullopt;
    const std::string listen = "OPENSSL-LISTEN:" + std::to_string(port) +
                               ",bind=127.0.0.1,reuseaddr,cert=" + (dir_ / "cert.pem").string() +
                               ",key=" + (dir_ / "key.pem").string() + ",verify=0";
    const pid_t server = spawn({"socat", "-u", listen, "OPEN:/dev/null"});
    if (server <= 0) return std::nullopt;
    if (!wait_listening(port)) {
      ::kill(server, SIGTERM);
      (void)reap(server);
      return std::nullopt;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t client =
        spawn({"socat", "-u", "OPEN:" + file.string(), "OPENSSL:127.0.0.1:" + std::to_string(port) + ",verify=0"});
    const bool client_ok = client > 0 && reap(client);
    if (!client_ok) ::kill(server, SIGTERM);
    // The receiver's exit is the end of the data; its status is not: some OpenSSL versions call
    // the sender's plain close an unexpected end.
    (void)reap(server);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!client_ok) return std::nullopt;
    return s;
  }

 private:
  static pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  static bool reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Waits (up to five seconds) until the kernel lists a listener on the port:
  // probing with a connection would use up the receiver's one connection.
  static bool wait_listening(int port) {
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream tcp("/proc/net/tcp");
      std::string line;
      while (std::getline(tcp, line)) {
        // "sl local_address rem_address st ...": state 0A is LISTEN.
        std::istringstream fields(line);
        std::string sl, local, remote, state;
        fields >> sl >> local >> remote >> state;
        if (local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0 && state == "0A") return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::filesystem::path dir_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace qk_bench
