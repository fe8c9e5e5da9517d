/*
 * Starts a child program with posix_spawn and talks to it in lines over two pipes. Bytes read from
 * out_ gather in buffer_ until read_line can cut a whole line from them. The child's end is
 * recorded once in status_, which wait, running and kill all consult.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "eventually.h"

namespace qk_e2e {

Process::Process(const std::string& program, const std::vector<std::string>& args, const Env& env,
                 const std::filesystem::path& stderr_file) {
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of spawned programs; the dup2 copies on 0 and 1
  // lose the flag. A child that inherited the write end of its own input would never see it end
  // after close_input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argv_s, so argv_s must not change until the spawn; env_s and
  // envp follow the same rule.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    throw std::runtime_error("spawn " + program);
  }
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

Process::~Process() {
  if (running()) {
    // SIGKILL cannot be caught; the wait then reaps the child, which would otherwise remain a
    // zombie.
    kill(SIGKILL);
    (void)wait(std::chrono::seconds(10));
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered text comes before the deadline check, so a line already held is returned even with
    // a zero timeout. From "a\nb" this returns "a" and keeps "b" until its line break arrives.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got <= 0) {
      ::close(out_);
      out_ = -1;
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

bool Process::write_line(const std::string& line) {
  if (in_ < 0) return false;
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Process::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto reaped = [&] {
    int st = 0;
    // WNOHANG makes each poll return at once. Signal 9 gives 137.
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_)
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_.has_value();
  };
  if (!qk_test::eventually_blocking(reaped, timeout, std::chrono::milliseconds(20))) return std::nullopt;
  return status_;
}

bool Process::running() { return !wait(std::chrono::milliseconds(0)); }

void Process::kill(int sig) {
  // A reaped pid may belong to another process, so nothing is sent once status_ is set.
  if (!status_) ::kill(pid_, sig);
}

}  // namespace qk_e2e
