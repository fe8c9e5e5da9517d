// Structured logging: level, target, message and ordered named fields.
//
// Call sites (the macros evaluate their fields only when the event passes
// some sink's filter):
//
//   QK_LOG_INFO("qk_client_core::host", "homebase link up");
//   QK_LOG_WARN("qk_client_core", "failed to persist unattended password", {{"error", err}});
//   QK_LOG_DEBUG("qk_client_core::host", "pin locked out", {{"attempts", n}, {"lockout_secs", secs}});
//   qk_runtime::log::info("quelmark", "settings saved");            // function form
//
// Field values: strings (std::string, string_view, const char*) are written
// quoted and escaped; integers, floats and booleans plain; paths and
// log::display(x) plain (display form); any type with an ADL-visible
// `std::string log_display(const T&)` is written plain through it (ErrorChain
// does this with its chain rendering). Control characters are escaped
// everywhere in a line, plain values and messages included, so text from a
// peer cannot start a line of its own. Never pass secrets (passwords, PINs,
// one-time codes, keys, tokens, PAKE data) as fields or inside messages.
//
// Targets are module paths ("qk_client_core::host"); filter directives match
// a target and its sub-targets ("qk_client_core=debug" covers
// "qk_client_core::host::video").
//
// Tests capture events with `qk_runtime::log::ScopedCapture cap;` and query
// cap.sink().contains(Level::Warn, "target", "message").
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <tl/expected.hpp>

#include "qk_runtime/clock.h"

namespace qk_runtime::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// A value written plain (its display form).
struct Display {
  std::string text;
};
template <class T>
Display display(const T& v) {
  return Display{fmt::format("{}", v)};
}

template <class T>
concept HasLogDisplay = requires(const T& v) {
  { log_display(v) } -> std::convertible_to<std::string>;
};

class Field {
 public:
  enum class Kind : std::uint8_t { Text, Plain };

  Field(std::string_view name, std::string_view text) : name_(name), value_(text), kind_(Kind::Text) {}
  Field(std::string_view name, const char* text) : Field(name, std::string_view(text)) {}
  Field(std::string_view name, const std::string& text) : Field(name, std::string_view(text)) {}
  Field(std::string_view name, bool b) : name_(name), value_(b ? "true" : "false"), kind_(Kind::Plain) {}
  template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view name, T v)
      : name_(name), value_(fmt::format("{}", v)), kind_(Kind::Plain) {}
  template <class T>
  requires std::floating_point<T> Field(std::string_view name, T v)
      : name_(name), value_(format_float(static_cast<double>(v))), kind_(Kind::Plain) {}
  Field(std::string_view name, const std::filesystem::path& p) : name_(name), value_(p.string()), kind_(Kind::Plain) {}
  Field(std::string_view name, Display d) : name_(name), value_(std::move(d.text)), kind_(Kind::Plain) {}
  template <class T>
  requires(HasLogDisplay<T> && !std::convertible_to<const T&, std::string_view> &&
           !std::same_as<T, std::filesystem::path>) Field(std::string_view name, const T& v)
      : name_(name), value_(log_display(v)), kind_(Kind::Plain) {}

  std::string_view name() const { return name_; }
  // The raw value: the text itself (Text) or its display form (Plain).
  const std::string& value() const { return value_; }
  Kind kind() const { return kind_; }
  // The value as written in a log line: Text quoted and escaped, Plain as is
  // but for its control characters, which are escaped (a line break never
  // ends a line early).
  std::string rendered() const;

  static std::string format_float(double v);

 private:
  std::string_view name_;
  std::string value_;
  Kind kind_;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  SystemTime time;
  std::uint64_t thread;  // per-process thread number
};

// The one line of an event, with the trailing line break:
// 2025-03-01T08:15:30.123456Z  INFO ThreadId(01) quelmark: Quelmark client version="0.1.0" pid=4242
std::string format_line(const Record& r);
// The timestamp part alone ("<unknown time>" when it cannot be written).
std::string format_timestamp(SystemTime t);

// ---- filter ----------------------------------------------------------------

inline constexpr std::string_view DEFAULT_DIRECTIVES = "info,qk_client_core=debug,qk_transport=debug";
inline constexpr const char* FILTER_ENV_VAR = "SPDLOG_LEVEL";

// Comma-separated directives: a level ("debug"), a target and a level
// ("qk_transport=debug"), or a bare target (all levels). Levels: off, error,
// warn, info, debug, trace (any letter case). An event is enabled by the
// directive with the longest target that is its target or a parent module of
// it; without such a directive, by the last bare level; otherwise not at all.
class Filter {
 public:
  // Nothing enabled.
  Filter() = default;

  // Every item must parse; empty items are skipped. The error names the
  // offending item.
  static tl::expected<Filter, std::string> parse(std::string_view directives);
  // Items that do not parse are skipped.
  static Filter parse_lenient(std::string_view directives);
  // The built-in default directives.
  static Filter default_filter();
  // The process rule: the variable replaces the default when set to valid
  // UTF-8; an empty value enables nothing; a value with any malformed item,
  // an unset variable or invalid UTF-8 gives the default.
  static Filter from_env(const char* var = FILTER_ENV_VAR);
  // The same rule applied to a value read elsewhere (nullopt = unset).
  static Filter from_value(const std::optional<std::string>& value);
  // Every level of every target.
  static Filter everything();

  bool enabled(Level level, std::string_view target) const;
  bool empty() const { return directives_.empty(); }

 private:
  struct Directive {
    std::optional<std::string> target;
    std::optional<Level> level;  // nullopt = off
  };
  static std::optional<Directive> parse_item(std::string_view item);
  std::vector<Directive> directives_;
};

// ---- sinks -------------------------------------------------------------------

class Sink {
 public:
  virtual ~Sink() = default;
  // Called concurrently from any thread; implementations serialise themselves.
  virtual void write(const Record& r) = 0;
};

// Appends whole lines to a file, one write per event, under a mutex.
class FileSink final : public Sink {
 public:
  // Opens `path` for appending, creating it when missing.
  static tl::expected<std::shared_ptr<FileSink>, std::error_code> open(const std::filesystem::path& path);
  ~FileSink() override;
  void write(const Record& r) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  FileSink(std::filesystem::path p, int fd) : path_(std::move(p)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
  std::mutex m_;
};

// Writes lines to standard error; the level is coloured unless NO_COLOR is
// set (or colour is switched off explicitly).
class ConsoleSink final : public Sink {
 public:
  explicit ConsoleSink(std::optional<bool> colour = std::nullopt);
  void write(const Record& r) override;

 private:
  bool colour_;
  std::mutex m_;
};

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, rendered value
  std::string line;                                         // format_line() output

  // The rendered value of a field ("" when absent; text fields come quoted).
  std::optional<std::string> field(std::string_view name) const;
  // The raw value of a field (text fields unquoted).
  std::optional<std::string> raw_field(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> raw_fields;
};

// Keeps every event it receives, for tests.
class CaptureSink final : public Sink {
 public:
  void write(const Record& r) override;
  std::vector<CapturedRecord> records() const;
  std::vector<std::string> lines() const;
  bool contains(Level level, std::string_view target, std::string_view message) const;
  // The first matching record (target "" matches any target).
  std::optional<CapturedRecord> find(std::string_view message, std::string_view target = "") const;
  std::size_t count(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::vector<CapturedRecord> records_;
};

// ---- the process-wide dispatcher ----------------------------------------------

using SinkId = std::uint64_t;

// Adds a sink behind its own filter; thread-safe.
SinkId add_sink(std::shared_ptr<Sink> sink, Filter filter);
void remove_sink(SinkId id);
void remove_all_sinks();
// The clock that stamps events (the real clock unless replaced).
void set_clock(std::shared_ptr<Clock> clock);

// True when some sink would take an event of this level and target.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Error, target)) emit(Level::Error, target, message, f);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Warn, target)) emit(Level::Warn, target, message, f);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Info, target)) emit(Level::Info, target, message, f);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Debug, target)) emit(Level::Debug, target, message, f);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Trace, target)) emit(Level::Trace, target, message, f);
}

// Adds a CaptureSink for its lifetime (by default taking every event).
class ScopedCapture {
 public:
  explicit ScopedCapture(Filter filter = Filter::everything());
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  const CaptureSink& sink() const { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  SinkId id_;
};

// ---- process log file ----------------------------------------------------------

inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 8388608;  // 8 MiB

// Renames `file` to its ".1" sibling (replacing one) when it is at least
// LOG_ROTATE_BYTES long. Returns whether it did; failures are silent.
bool rotate_if_oversized(const std::filesystem::path& file);

struct ProcessLoggingOptions {
  // The roaming configuration folder; nullopt = look it up (known_folders.h).
  std::optional<std::filesystem::path> roaming_dir;
  std::string version = "0.1.0";
  // nullopt = read FILTER_ENV_VAR from the environment; otherwise this value.
  std::optional<std::optional<std::string>> filter_value;
  // Also write every event to standard error (off for the desktop program).
  bool console = false;
};

struct ProcessLogging {
  std::optional<std::filesystem::path> log_file;  // when a file is written
  std::optional<std::string> error;               // why not, when not
};

// Sets up the process's logging: <roaming>/Quelmark/logs/quelmark.log with
// start-up rotation, the filter from the environment, the file sink, then
// the start banner and the "logging to file" line. Never fails the caller.
ProcessLogging init_process_logging(const ProcessLoggingOptions& options = {});

}  // namespace qk_runtime::log

#define QK_LOG_AT(level, target, ...)                                                                           \
  do {                                                                                                          \
    if (::qk_runtime::log::enabled((level), (target))) ::qk_runtime::log::emit((level), (target), __VA_ARGS__); \
  } while (0)
#define QK_LOG_ERROR(target, ...) QK_LOG_AT(::qk_runtime::log::Level::Error, target, __VA_ARGS__)
#define QK_LOG_WARN(target, ...) QK_LOG_AT(::qk_runtime::log::Level::Warn, target, __VA_ARGS__)
#define QK_LOG_INFO(target, ...) QK_LOG_AT(::qk_runtime::log::Level::Info, target, __VA_ARGS__)
#define QK_LOG_DEBUG(target, ...) QK_LOG_AT(::qk_runtime::log::Level::Debug, target, __VA_ARGS__)
#define QK_LOG_TRACE(target, ...) QK_LOG_AT(::qk_runtime::log::Level::Trace, target, __VA_ARGS__)
