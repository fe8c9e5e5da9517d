/*
 * Formats log records for a file and for stderr, and sets both up when the process starts. Each
 * sink formats before it takes its own mutex and holds that mutex for the output, so lines from
 * different threads do not mix. The set-up rotates an oversized log, opens it and only then adds
 * the sinks, so that its own closing messages reach them. Failing to get a log file is recorded in
 * the returned value and does not stop start-up.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "qk_runtime/known_folders.h"
#include "qk_runtime/log.h"

namespace qk_runtime::log {

// ---- sinks ---------------------------------------------------------------------

tl::expected<std::shared_ptr<FileSink>, std::error_code> FileSink::open(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end of the file, even when another process appends to
  // it too.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return tl::make_unexpected(std::error_code(errno, std::system_category()));
  return std::shared_ptr<FileSink>(new FileSink(path, fd));
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSink::write(const Record& r) {
  const std::string line = format_line(r);
  std::lock_guard lock(m_);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the line, so p and left move on by n until nothing remains; a
    // signal (EINTR) just repeats the call.
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Goes to stderr directly, since a log call could come back to this sink while m_ is held.
      // The rest of the line is dropped.
      std::fprintf(stderr, "log file write failed: %s\n", std::generic_category().message(errno).c_str());
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// An explicit choice wins; otherwise colour is on unless NO_COLOR exists, even with an empty
// value.
ConsoleSink::ConsoleSink(std::optional<bool> colour) : colour_(colour ? *colour : std::getenv("NO_COLOR") == nullptr) {}

void ConsoleSink::write(const Record& r) {
  std::string line = format_line(r);
  if (colour_) {
    const char* code = "";
    switch (r.level) {
      case Level::Error:
        code = "\x1b[31m";
        break;
      case Level::Warn:
        code = "\x1b[33m";
        break;
      case Level::Info:
        code = "\x1b[32m";
        break;
      case Level::Debug:
        code = "\x1b[34m";
        break;
      case Level::Trace:
        code = "\x1b[35m";
        break;
    }
    // The level sits right after the timestamp and one space.
    const auto ts = format_timestamp(r.time).size() + 1;
    // The reset goes in first: inserting the colour code at ts would shift ts + 5 by the length of
    // that code.
    line.insert(ts + 5, "\x1b[0m");
    line.insert(ts, code);
  }
  std::lock_guard lock(m_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// ---- process set-up --------------------------------------------------------------

bool rotate_if_oversized(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // A missing file sets ec and so counts as not oversized.
  if (ec || size < LOG_ROTATE_BYTES) return false;
  auto rotated = file;
  rotated.replace_extension("log.1");
  // A file x.log becomes x.log.1, replacing an earlier one of that name, so one old log is kept.
  std::filesystem::rename(file, rotated, ec);
  return !ec;
}

ProcessLogging init_process_logging(const ProcessLoggingOptions& options) {
  ProcessLogging out;
  std::shared_ptr<FileSink> file;

  std::optional<std::filesystem::path> roaming = options.roaming_dir;
  if (!roaming) {
    if (auto folders = user_folders()) roaming = folders->roaming;
  }
  if (!roaming) {
    out.error = "no per-user config directory to put a log in";
  } else {
    const auto dir = *roaming / "Quelmark" / "logs";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      out.error = "creating log directory " + dir.string();
    } else {
      const auto path = dir / "quelmark.log";
      // Rotation must come before the open, as an open descriptor would follow the renamed file.
      rotate_if_oversized(path);
      auto opened = FileSink::open(path);
      if (!opened) {
        out.error = "opening " + path.string();
      } else {
        file = std::move(*opened);
        out.log_file = path;
      }
    }
  }

  if (file) {
    Filter filter = options.filter_value ? Filter::from_value(*options.filter_value) : Filter::from_env();
    if (options.console) add_sink(std::make_shared<ConsoleSink>(), filter);
    add_sink(file, std::move(filter));
  } else if (options.console) {
    add_sink(std::make_shared<ConsoleSink>(),
             options.filter_value ? Filter::from_value(*options.filter_value) : Filter::from_env());
  }

  if (out.error)
    warn("quelmark::logging", "no log file; diagnostics are console-only", {{"error", Display{*out.error}}});
  info("quelmark", "Quelmark client", {{"version", options.version}, {"pid", static_cast<std::int64_t>(::getpid())}});
  if (out.log_file)
    info("quelmark", "logging to file", {{"path", *out.log_file}});
  else
    warn("quelmark", "no log file: this session leaves no diagnostics behind");
  return out;
}

}  // namespace qk_runtime::log
