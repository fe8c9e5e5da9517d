// A coroutine started on an executor that its owner can ask about and abort.
//
//   auto task = qk_runtime::TaskHandle::spawn(ex, receive_file(...));
//   if (task.finished()) ...            // ran to its end (or was aborted and unwound)
//   task.abort();                        // the task stops at its next suspension
//
// Aborting emits a terminal cancellation: the operation the task waits on
// ends, and the task's next co_await throws operation_aborted, which unwinds
// it; nothing after that point runs. A task that waits on blocking work (see
// run_blocking) stops once that work returns. Dropping the handle neither
// aborts nor waits for the task. Every member runs on the task's executor.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

namespace qk_runtime {

class TaskHandle {
 public:
  TaskHandle() = default;

  // Starts `task` on `ex`; an exception escaping it (an abort among them) ends
  // it quietly.
  static TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    auto state = std::make_shared<State>();
    // The completion handler goes away when the task ends, and also when its runtime is
    // destroyed with the task still suspended (the handler is then dropped, never run). Either
    // way the task's cancellation handler, which lives in the task's frames, is gone with it:
    // the guard marks the task ended and empties the slot, so a later abort touches nothing.
    auto guard = std::make_shared<EndGuard>(state);
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), [guard](std::exception_ptr) {
                     guard->state->finished = true;
                   }));
    TaskHandle h;
    h.state_ = std::move(state);
    return h;
  }

  bool valid() const { return state_ != nullptr; }
  // True once the task has ended; true for a handle that holds no task.
  bool finished() const { return !state_ || state_->finished; }
  // Asks the task to stop; nothing happens when it has already ended.
  void abort() {
    if (state_ && !state_->finished) state_->signal.emit(asio::cancellation_type::terminal);
  }

 private:
  struct State {
    asio::cancellation_signal signal;
    bool finished = false;
  };
  struct EndGuard {
    explicit EndGuard(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~EndGuard() {
      state->finished = true;
      state->signal.slot().clear();
    }
    EndGuard(const EndGuard&) = delete;
    EndGuard& operator=(const EndGuard&) = delete;
    std::shared_ptr<State> state;
  };
  std::shared_ptr<State> state_;
};

// Aborts its task when it goes out of scope (also while unwinding).
class ScopedTask {
 public:
  explicit ScopedTask(TaskHandle task) : task_(std::move(task)) {}
  ~ScopedTask() { task_.abort(); }
  ScopedTask(const ScopedTask&) = delete;
  ScopedTask& operator=(const ScopedTask&) = delete;
  TaskHandle& get() { return task_; }

 private:
  TaskHandle task_;
};

}  // namespace qk_runtime
