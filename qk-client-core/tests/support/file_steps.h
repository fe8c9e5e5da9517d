// The file steps of the code under test, for crash tests. In the client core's test program
// the calls that change what a crash leaves on the disk (flushes, names made, moved and
// removed, marks set and taken off) pass through here on their way to the kernel, so a test
// can kill a process just before any one of them, as a crash would, or see the order in which
// they came.
//
//   // Every point a kill can strike, the first to the last:
//   for (std::size_t at = 0; killed_at_step(at, receive_one); ++at) check_what_is_left();
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qk_client_core::testing {

// One file step: the call ("fsync", "fdatasync", "rename", "renameat", "renameat2", "link",
// "linkat", "unlink", "fsetxattr", "fremovexattr"), the file it acted on (a flushed folder
// is a file too) and, for the calls that name a file, the name it made or removed.
struct FileStep {
  std::string call;
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
};

// Runs `steps` in a child process, a fork of this one, killed with SIGKILL just before its
// file step number `at` (from 0). True when the child was killed there, false when `steps`
// ended first. This process must run no other thread (the test fails otherwise).
bool killed_at_step(std::size_t at, const std::function<void()>& steps);

// Runs `steps` in a child process as killed_at_step does; `steps` ends it with crash() where
// the kill is to come, before anything it holds is dropped. The test fails when the child
// ends any other way.
void run_until_crash(const std::function<void()>& steps);
[[noreturn]] void crash();

// The file steps `steps` takes in this process, in order (those of every thread).
std::vector<FileStep> file_steps_of(const std::function<void()>& steps);

}  // namespace qk_client_core::testing
