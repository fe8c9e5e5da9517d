#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace qk_test {

// A private Xvfb for one test, so screen changes and drawings of other tests running at the
// same time on the shared display cannot interfere. While it lives, DISPLAY names it; the old
// value comes back when it is dropped. When no Xvfb can be started the shared display is used.
class PrivateXServer {
 public:
  // `extra_args` go to Xvfb after the screen, e.g. {"-extension", "DAMAGE"}.
  explicit PrivateXServer(const std::string& screen = "1280x720x24", const std::vector<std::string>& extra_args = {});
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool is_private() const { return pid_ > 0; }
  // Ends the server at once (SIGKILL), as a crash would; DISPLAY still names it.
  void kill_server();

 private:
  pid_t pid_ = -1;
  bool had_display_ = false;
  std::string old_display_;
};

}  // namespace qk_test
