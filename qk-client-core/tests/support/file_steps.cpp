/*
 * Replaces the C library's flush, rename, link, unlink and extended attribute calls for the test
 * program, so that a test can record them or kill a process just before a chosen one. Each
 * replacement notes its step and then makes the system call itself. The crash helpers fork a
 * child, arm a step number in it and read its wait status, while recording happens in the calling
 * process. Both ways share the global counter, kill step and record pointer, so a process should
 * use one at a time.
 */
#include "support/file_steps.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

namespace qk_client_core::testing {
// Named apart: the test program's files are compiled in batches, where anonymous names clash.
namespace file_steps_impl {

// The step to kill the process at (a child's), or -1.
std::atomic<long> g_kill_at{-1};
// Also counts while a record is being made, so a forked child has to reset it.
std::atomic<long> g_steps{0};
std::mutex g_record_mutex;
std::atomic<std::vector<FileStep>*> g_record{nullptr};  // appended to under g_record_mutex

// Keeps the replaced calls cheap, without stat or counting, while no test is watching.
bool watching() { return g_kill_at.load() >= 0 || g_record.load() != nullptr; }

// The step is counted and the kill struck before the real call is made, so the step numbered
// g_kill_at has not happened on the disk. fetch_add gives the old count, which makes the first
// step number 0.
void note(FileStep step) {
  const long n = g_steps.fetch_add(1);
  if (n == g_kill_at.load()) crash();
  std::lock_guard lock(g_record_mutex);
  // The pointer is read under the lock because file_steps_of clears it under the same lock; a late
  // thread then finds null instead of a vector that is gone.
  if (auto* record = g_record.load()) record->push_back(std::move(step));
}

FileStep step_of(const char* call, const struct stat& st, const char* name) {
  return FileStep{call, st.st_dev, st.st_ino, name != nullptr ? name : ""};
}

void note_fd(const char* call, int fd) {
  if (!watching()) return;
  // Zeroed first, so a failed fstat leaves device and inode 0 rather than stray stack contents.
  struct stat st {};
  (void)::fstat(fd, &st);
  note(step_of(call, st, nullptr));
}

// A call on the file `dirfd`/`path` names (the link itself unless `follow`) that makes or
// removes `name`.
void note_path(const char* call, int dirfd, const char* path, bool follow, const char* name) {
  // The file is looked up before the call, because after a rename or unlink the old path no longer
  // leads to it.
  if (!watching()) return;
  struct stat st {};
  (void)::fstatat(dirfd, path, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
  note(step_of(call, st, name));
}

// A failed syscall() gives -1 with errno set, just what callers of the replaced functions expect.
int forwarded(long result) { return static_cast<int>(result); }

// The kernel lists one entry for each thread in this folder. If it cannot be read the count is 0,
// which run_child refuses as well.
std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Forks a child that runs `steps` with a kill armed at step `at` (-1: none); its wait status,
// or none when it could not be started.
std::optional<int> run_child(long at, const std::function<void()>& steps) {
  // fork copies the calling thread alone, so a lock held by another thread would stay locked in
  // the child for good.
  if (const std::size_t threads = thread_count(); threads != 1) {
    ADD_FAILURE() << "a crash test forks, and this process runs " << threads << " threads";
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return std::nullopt;
  }
  if (pid == 0) {
    // Reset before the kill is armed, so that the child's steps count from 0. The child leaves
    // through _exit, which skips the exit handlers and stream flushes that belong to the parent.
    g_steps.store(0);
    g_kill_at.store(at);
    steps();
    ::_exit(0);
  }
  int status = 0;
  // A signal can interrupt the wait, which is then simply taken up again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

}  // namespace file_steps_impl

using namespace file_steps_impl;

// SIGKILL cannot be caught, so no destructor or exit handler tidies up, as in a real crash.
void crash() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(125);  // never reached
}

bool killed_at_step(std::size_t at, const std::function<void()>& steps) {
  const auto status = run_child(static_cast<long>(at), steps);
  // False also when no child could be started, so a loop over the steps ends instead of running
  // on.
  if (!status) return false;
  if (killed(*status)) return true;
  // Surviving is fine when `steps` ran to its end; any other ending is a test failure.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the child ended with status " << *status;
  return false;
}

void run_until_crash(const std::function<void()>& steps) {
  // No step is armed; the child has to call crash() itself.
  const auto status = run_child(-1, steps);
  if (status) {
    EXPECT_TRUE(killed(*status)) << "the child ended with status " << *status << " instead of a crash";
  }
}

std::vector<FileStep> file_steps_of(const std::function<void()>& steps) {
  std::vector<FileStep> record;
  g_record.store(&record);
  steps();
  // Waits for a thread that is still adding a step before the local vector is handed back.
  std::lock_guard lock(g_record_mutex);
  g_record.store(nullptr);
  return record;
}

}  // namespace qk_client_core::testing

// The calls themselves, in place of the C library's for the whole test program: each is noted,
// then made straight to the kernel.
using qk_client_core::testing::file_steps_impl::forwarded;
using qk_client_core::testing::file_steps_impl::note_fd;
using qk_client_core::testing::file_steps_impl::note_path;

extern "C" {

int fsync(int fd) {
  note_fd("fsync", fd);
  return forwarded(::syscall(SYS_fsync, fd));
}

int fdatasync(int fd) {
  note_fd("fdatasync", fd);
  return forwarded(::syscall(SYS_fdatasync, fd));
}

// Made through renameat2 with no flags, which acts as a plain rename. The link itself is noted, as
// rename does not follow it.
int rename(const char* from, const char* to) noexcept {
  note_path("rename", AT_FDCWD, from, false, to);
  return forwarded(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  note_path("renameat", from_dir, from, false, to);
  return forwarded(::syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  note_path("renameat2", from_dir, from, false, to);
  return forwarded(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

int link(const char* from, const char* to) noexcept {
  note_path("link", AT_FDCWD, from, false, to);
  return forwarded(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  // linkat follows a symbolic link when asked to, so the noted file must be chosen by the same
  // flag.
  note_path("linkat", from_dir, from, (flags & AT_SYMLINK_FOLLOW) != 0, to);
  return forwarded(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
}

int unlink(const char* path) noexcept {
  note_path("unlink", AT_FDCWD, path, false, path);
  return forwarded(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) noexcept {
  note_fd("fsetxattr", fd);
  return forwarded(::syscall(SYS_fsetxattr, fd, name, value, size, flags));
}

int fremovexattr(int fd, const char* name) noexcept {
  note_fd("fremovexattr", fd);
  return forwarded(::syscall(SYS_fremovexattr, fd, name));
}

}  // extern "C"
