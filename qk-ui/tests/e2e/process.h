// Child processes for the end-to-end tests: started with a chosen environment, their standard
// input and output on pipes, their standard error in a file; killed and reaped when the owner
// goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qk_e2e {

using Env = std::map<std::string, std::string>;

class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args, const Env& env,
          const std::filesystem::path& stderr_file);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // One line of standard output (without its line break); none on timeout or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  bool write_line(const std::string& line);
  // Closes standard input.
  void close_input();
  // Waits for the process to end; its exit status (128 + signal when killed), none on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void kill(int sig);

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace qk_e2e
