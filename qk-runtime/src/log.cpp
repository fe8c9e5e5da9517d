/*
 * Formats log records as single lines, decides by directive which are wanted, and hands them to
 * the registered sinks. emit() takes the clock and the sink list from one process-wide dispatcher,
 * builds a record and passes it to each sink whose filter accepts its level and target. The sink
 * list is replaced as a whole on each change and never edited in place, so a logging thread can
 * walk its copy of the pointer without the lock. A capturing sink keeps records in memory for
 * later queries.
 */
#include "qk_runtime/log.h"
#include "qk_runtime/utf8.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "qk_runtime/text_escape.h"
#include "qk_runtime/thread.h"

namespace qk_runtime::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

// ---- values ---------------------------------------------------------------------

std::string Field::format_float(double v) {
  // The shortest form that reads back as the same double, which is then adjusted: 3 becomes 3.0,
  // so a float can be told from an integer.
  std::string s = fmt::format("{}", v);
  // No finite number's text contains n or i, so either letter marks a special value.
  if (s.find_first_of("ni") != std::string::npos) {  // nan, inf
    if (s == "nan" || s == "-nan") return "NaN";
    return s[0] == '-' ? "-inf" : "inf";
  }
  auto e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // 1e+20 -> 1e20, 1e-07 -> 1e-7
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool neg = false;
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    neg = exp[0] == '-';
    exp.erase(0, 1);
  }
  // Strips leading zeros but keeps the last digit: 07 becomes 7, and 00 becomes 0, because the
  // npos of an all-zero search is capped at size - 1.
  exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
  return mant + "e" + (neg ? "-" : "") + exp;
}

// Text is quoted, so spaces inside it cannot be mistaken for the gap between fields; other kinds
// stay bare but still cannot break the line.
std::string Field::rendered() const {
  return kind_ == Kind::Text ? qk_runtime::quoted(value_) : escape_controls(value_);
}

// ---- line format -------------------------------------------------------------------

std::string format_timestamp(SystemTime t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 µs gives secs 0 and
  // frac -1, corrected to secs -1 and frac 999999, which prints as 23:59:59.999999 on 1969-12-31.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The year must fit four digits, or the fixed-width timestamp would change its length.
  if (gmtime_r(&tt, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return "<unknown time>";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

namespace {
void append_body(std::string& out, const Record& r) {
  out += escape_controls(r.target);
  out += ": ";
  out += escape_controls(r.message);
  for (const auto& f : r.fields) {
    // With an empty message the line already ends in the space after the colon, so none is added:
    // "net: a=1", not "net:  a=1".
    if (!out.empty() && out.back() != ' ') out.push_back(' ');
    out += f.name();
    out.push_back('=');
    out += f.rendered();
  }
}
}  // namespace

std::string format_line(const Record& r) {
  std::string out = format_timestamp(r.time);
  // Levels are right-aligned to five characters and thread numbers padded to two digits, which
  // lines up the targets: " INFO ThreadId(01) ".
  out += fmt::format(" {:>5} ThreadId({:02}) ", level_name(r.level), r.thread);
  append_body(out, r);
  out.push_back('\n');
  return out;
}

// ---- filter ------------------------------------------------------------------------

namespace {

// Two layers of optional keep two answers apart: an empty outer one means the word is no level, an
// empty inner one means "off". Case is ignored.
std::optional<std::optional<Level>> parse_level(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "off") return std::optional<Level>();
  if (l == "error") return std::optional<Level>(Level::Error);
  if (l == "warn") return std::optional<Level>(Level::Warn);
  if (l == "info") return std::optional<Level>(Level::Info);
  if (l == "debug") return std::optional<Level>(Level::Debug);
  if (l == "trace") return std::optional<Level>(Level::Trace);
  return std::nullopt;
}

// Rejects spaces and '=' among others, so a malformed directive such as "a b" is reported instead
// of becoming a target that never matches.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t) {
    if (!(std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// `target` is `prefix` or one of its sub-modules.
bool target_matches(std::string_view target, std::string_view prefix) {
  if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  // The prefix must end at a module boundary: "qk" covers "qk" and "qk::net" but not "qk_net".
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// The comma-separated items of a directive list, trimmed; empty items dropped.
std::vector<std::string_view> directive_items(std::string_view directives) {
  std::vector<std::string_view> items;
  std::size_t pos = 0;
  while (pos <= directives.size()) {
    auto comma = directives.find(',', pos);
    auto item = trim(directives.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return items;
}

}  // namespace

// A lone word is tried as a level first: "debug" sets the global level, while "qk_net" enables
// that target up to Trace. A target called "info" therefore needs the form "info=trace". Only the
// first '=' splits, so "a=b=c" fails on the level "b=c".
std::optional<Filter::Directive> Filter::parse_item(std::string_view item) {
  auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    if (auto lvl = parse_level(item)) return Directive{std::nullopt, *lvl};
    if (valid_target(item)) return Directive{std::string(item), Level::Trace};
    return std::nullopt;
  }
  auto target = trim(item.substr(0, eq));
  auto level = trim(item.substr(eq + 1));
  if (!valid_target(target)) return std::nullopt;
  auto lvl = parse_level(level);
  if (!lvl) return std::nullopt;
  return Directive{std::string(target), *lvl};
}

// Stops at the first bad item and returns its text as the error, so no partly built filter
// escapes.
tl::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter f;
  for (auto item : directive_items(directives)) {
    auto d = parse_item(item);
    if (!d) return tl::make_unexpected(std::string(item));
    f.directives_.push_back(std::move(*d));
  }
  return f;
}

// Skips bad items and keeps the good ones: "info,a b" yields just the global info level.
Filter Filter::parse_lenient(std::string_view directives) {
  Filter f;
  for (auto item : directive_items(directives)) {
    if (auto d = parse_item(item)) f.directives_.push_back(std::move(*d));
  }
  return f;
}

Filter Filter::default_filter() { return parse_lenient(DEFAULT_DIRECTIVES); }

// Unset, ill-formed UTF-8 and unparsable values all fall back to the default filter. An empty
// value is different: it gives a filter without directives, which lets nothing through.
Filter Filter::from_value(const std::optional<std::string>& value) {
  if (!value || !is_valid_utf8(*value)) return default_filter();
  if (value->empty()) return Filter{};
  auto parsed = parse(*value);
  if (!parsed) return default_filter();
  return std::move(*parsed);
}

Filter Filter::from_env(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr) return from_value(std::nullopt);
  return from_value(std::string(v));
}

Filter Filter::everything() {
  Filter f;
  f.directives_.push_back(Directive{std::nullopt, Level::Trace});
  return f;
}

// The longest matching target wins whatever its place in the list, and on equal length the later
// one does; the last global directive serves only when no target matches. With
// "info,qk=off,qk::net=debug", target "qk::net::tcp" gets debug, "qk::ui" gets nothing and "other"
// gets info.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  const Directive* global = nullptr;
  for (const auto& d : directives_) {
    if (!d.target) {
      global = &d;
      continue;
    }
    if (target_matches(target, *d.target) && (best == nullptr || d.target->size() >= best->target->size())) {
      best = &d;
    }
  }
  const Directive* use = best != nullptr ? best : global;
  if (use == nullptr || !use->level) return false;
  // Relies on the numeric order of Level: a record passes when its value is not above the
  // directive's.
  return static_cast<int>(level) <= static_cast<int>(*use->level);
}

// ---- dispatcher -----------------------------------------------------------------------

namespace {

struct Entry {
  SinkId id;
  std::shared_ptr<Sink> sink;
  Filter filter;
};

// `m` guards entries, clock and next_id. The vector behind `entries` is immutable once published;
// writers copy it, change the copy and swap the pointer. `count` mirrors its size outside the
// lock, so logging with no sinks costs one atomic load.
struct Dispatcher {
  std::mutex m;
  std::shared_ptr<const std::vector<Entry>> entries = std::make_shared<std::vector<Entry>>();
  std::shared_ptr<Clock> clock = real_clock();
  SinkId next_id = 1;
  std::atomic<std::size_t> count{0};

  std::shared_ptr<const std::vector<Entry>> snapshot() {
    std::lock_guard lock(m);
    return entries;
  }
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher();  // never destroyed: threads may log during exit
  return *d;
}

}  // namespace

// Copying the list under the lock keeps two concurrent changes from losing each other, while
// threads already walking the old list are undisturbed.
SinkId add_sink(std::shared_ptr<Sink> sink, Filter filter) {
  auto& d = dispatcher();
  std::lock_guard lock(d.m);
  auto next = std::make_shared<std::vector<Entry>>(*d.entries);
  SinkId id = d.next_id++;
  next->push_back(Entry{id, std::move(sink), std::move(filter)});
  d.entries = std::move(next);
  d.count.store(d.entries->size(), std::memory_order_release);
  return id;
}

// An unknown id leaves the sinks as they were. A thread that took the list earlier may still write
// to the removed sink after this returns; its shared_ptr keeps the sink alive until then.
void remove_sink(SinkId id) {
  auto& d = dispatcher();
  std::lock_guard lock(d.m);
  auto next = std::make_shared<std::vector<Entry>>(*d.entries);
  next->erase(std::remove_if(next->begin(), next->end(), [&](const Entry& e) { return e.id == id; }), next->end());
  d.entries = std::move(next);
  d.count.store(d.entries->size(), std::memory_order_release);
}

// next_id is not reset, so an id handed out before cannot later remove a newer sink.
void remove_all_sinks() {
  auto& d = dispatcher();
  std::lock_guard lock(d.m);
  d.entries = std::make_shared<std::vector<Entry>>();
  d.count.store(0, std::memory_order_release);
}

// A null clock restores the real one, so emit() can use d.clock without a check.
void set_clock(std::shared_ptr<Clock> clock) {
  auto& d = dispatcher();
  std::lock_guard lock(d.m);
  d.clock = clock ? std::move(clock) : real_clock();
}

// True when at least one sink would accept such a record, which lets a caller skip preparing a
// message nobody wants.
bool enabled(Level level, std::string_view target) {
  auto& d = dispatcher();
  if (d.count.load(std::memory_order_acquire) == 0) return false;
  auto entries = d.snapshot();
  for (const auto& e : *entries) {
    if (e.filter.enabled(level, target)) return true;
  }
  return false;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  auto& d = dispatcher();
  if (d.count.load(std::memory_order_acquire) == 0) return;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<const std::vector<Entry>> entries;
  {
    // Clock and list are taken under one lock, which is released before any sink runs. A sink may
    // therefore log or change the sinks itself without deadlock, and may be called from several
    // threads at once.
    std::lock_guard lock(d.m);
    clock = d.clock;
    entries = d.entries;
  }
  Record r{level, target, message, fields, clock->system_now(), thread_number()};
  for (const auto& e : *entries) {
    if (e.filter.enabled(level, target)) e.sink->write(r);
  }
}

// ---- capture ---------------------------------------------------------------------------

std::optional<std::string> CapturedRecord::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return std::nullopt;
}

// The same lookup over the values before quoting and escaping.
std::optional<std::string> CapturedRecord::raw_field(std::string_view name) const {
  for (const auto& [n, v] : raw_fields)
    if (n == name) return v;
  return std::nullopt;
}

// Copies the target, message and fields into strings of its own, since emit() was given them as
// views that need not outlive the call. The copying and formatting come before the lock, so
// threads contend only for the append.
void CaptureSink::write(const Record& r) {
  CapturedRecord c{r.level, std::string(r.target), std::string(r.message), {}, format_line(r), {}};
  for (const auto& f : r.fields) {
    c.fields.emplace_back(std::string(f.name()), f.rendered());
    c.raw_fields.emplace_back(std::string(f.name()), f.value());
  }
  std::lock_guard lock(m_);
  records_.push_back(std::move(c));
}

// Returns a copy, so the caller can go through it while other threads go on logging.
std::vector<CapturedRecord> CaptureSink::records() const {
  std::lock_guard lock(m_);
  return records_;
}

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.line);
  return out;
}

bool CaptureSink::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(m_);
  return std::any_of(records_.begin(), records_.end(), [&](const CapturedRecord& r) {
    return r.level == level && r.target == target && r.message == message;
  });
}

// Gives the oldest match; an empty `target` accepts a record from any target.
std::optional<CapturedRecord> CaptureSink::find(std::string_view message, std::string_view target) const {
  std::lock_guard lock(m_);
  for (const auto& r : records_) {
    if (r.message == message && (target.empty() || r.target == target)) return r;
  }
  return std::nullopt;
}

std::size_t CaptureSink::count(std::string_view message) const {
  std::lock_guard lock(m_);
  return static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(), [&](const CapturedRecord& r) { return r.message == message; }));
}

void CaptureSink::clear() {
  std::lock_guard lock(m_);
  records_.clear();
}

// Registers with the process-wide dispatcher, so records from other threads are captured too until
// the destructor removes the sink.
ScopedCapture::ScopedCapture(Filter filter) : sink_(std::make_shared<CaptureSink>()) {
  id_ = add_sink(sink_, std::move(filter));
}

ScopedCapture::~ScopedCapture() { remove_sink(id_); }

}  // namespace qk_runtime::log
