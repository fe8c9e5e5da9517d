// The desktop program's entry: logging, both windows, the stored settings, the client core and
// the two pumps, the callback handlers, preview mode, the tray, the first show, then the UI
// event loop and the teardown. `quelmark` is this function and nothing else.
#pragma once

#include <QQuickWindow>
#include <functional>
#include <memory>

namespace qk_ui::shell {

class Tray;

// What the program has built when its event loop is about to run.
struct ProgramParts {
  QQuickWindow* main = nullptr;
  QQuickWindow* session = nullptr;
  // Null when the desktop has no tray.
  std::shared_ptr<Tray> tray;
  // A client core runs (false in a first-run start).
  bool client_core = false;
};

struct ProgramHooks {
  // Runs on the UI thread right before the event loop starts (the test driver uses it).
  std::function<void(const ProgramParts&)> before_loop;
};

// Runs the program; returns the process exit status (0, or 1 after writing "Error: ..." to
// standard error).
int run_program(int argc, char** argv, const ProgramHooks& hooks = {});

// Ends the process with `status` once `run_program` has returned. The worker threads are
// detached and may still be running, so the static objects they use (error categories, the
// logger) must not be destroyed under them: output is flushed and the process ends without
// running static destructors.
[[noreturn]] void end_process(int status);

}  // namespace qk_ui::shell
