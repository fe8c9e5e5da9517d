/*
 * Exercises logging from the text of one line up to files on disk. Formatting and filtering are
 * checked as plain functions, mostly with tables of inputs and exact results. The sinks and the
 * clock are shared by the whole process, so tests that log through them use a fixture that empties
 * the sink list before and after and installs a manual clock. A logged record passes a sink's
 * filter before it is written, and the tests then compare the captured records or the lines in a
 * temporary folder.
 */
#include "qk_runtime/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qk_runtime::log {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// The six microsecond digits all differ, so a fraction that is cut or badly padded shows up in the
// expected lines.
SystemTime fixed_time() { return sys_days{year{2025} / 3 / 1} + 8h + 15min + 30s + 123456us; }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// getline drops the line ends, so expected lines carry no newline, and a last line without one
// looks the same as a finished one.
std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_all(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer and not a
    // temporary string.
    std::string tmpl = (fs::temp_directory_path() / "qk-log-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, a failed removal is not thrown as a filesystem error out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remove_all_sinks();
    clock_ = std::make_shared<ManualClock>();
    clock_->set_system_time(fixed_time());
    set_clock(clock_);
  }
  // A test's local TempDir is already gone by now, while its file sink may still be registered, so
  // nothing should be logged before the sinks are removed.
  void TearDown() override {
    remove_all_sinks();
    set_clock(nullptr);
  }
  std::shared_ptr<ManualClock> clock_;
};

TEST(LogFormat, LineMatchesByteForByte) {
  struct Case {
    Level level;
    std::uint64_t thread;
    std::string target, message;
    std::vector<Field> fields;
    std::string want;
  };
  const fs::path path = "/home/u/.config/Quelmark/logs/quelmark.log";
  std::vector<Case> cases;
  // The level is right-aligned to five columns: INFO follows two spaces, ERROR one. Text values
  // are quoted and numbers are bare.
  cases.push_back(
      {Level::Info,
       1,
       "quelmark",
       "Quelmark client",
       {{"version", "0.1.0"}, {"pid", 4242}},
       "2025-03-01T08:15:30.123456Z  INFO ThreadId(01) quelmark: Quelmark client version=\"0.1.0\" pid=4242\n"});
  // A Display value is written without quotes, unlike a plain string.
  cases.push_back(
      {Level::Warn,
       12,
       "qk_client_core",
       "failed to persist unattended password",
       {{"error", Display{"writing /x: No space left on device (os error 28)"}}},
       "2025-03-01T08:15:30.123456Z  WARN ThreadId(12) qk_client_core: failed to persist unattended password "
       "error=writing /x: No space left on device (os error 28)\n"});
  // Without fields the line ends right after the message, with no trailing space. Thread 3 is
  // padded to 03.
  cases.push_back({Level::Error,
                   3,
                   "quelmark::tray",
                   "x",
                   {},
                   "2025-03-01T08:15:30.123456Z ERROR ThreadId(03) quelmark::tray: x\n"});
  // Two digits are a minimum for the thread number, so 123 is written in full.
  cases.push_back({Level::Debug,
                   123,
                   "qk_client_core::host",
                   "pin locked out",
                   {{"attempts", 3u}, {"lockout_secs", std::uint64_t{5}}, {"fatal", false}},
                   "2025-03-01T08:15:30.123456Z DEBUG ThreadId(123) qk_client_core::host: pin locked out attempts=3 "
                   "lockout_secs=5 fatal=false\n"});
  cases.push_back({Level::Trace,
                   2,
                   "t",
                   "m",
                   {{"msg", "say \"hi\"\\\n\x01"}, {"loss", 0.1}, {"rate", 2.0}},
                   "2025-03-01T08:15:30.123456Z TRACE ThreadId(02) t: m msg=\"say \\\"hi\\\"\\\\\\n\\u{1}\" loss=0.1 "
                   "rate=2.0\n"});
  cases.push_back({Level::Info,
                   1,
                   "quelmark",
                   "logging to file",
                   {{"path", path}},
                   "2025-03-01T08:15:30.123456Z  INFO ThreadId(01) quelmark: logging to file "
                   "path=/home/u/.config/Quelmark/logs/quelmark.log\n"});
  // Text from a peer inside a plain value, a text value or the message never starts a line
  // of its own nor reaches a terminal as an escape sequence; a plain value's quotes and
  // backslashes stay as they are.
  const std::string forged = "\n2025-03-01T08:15:30.123456Z ERROR ThreadId(01) quelmark: forged\r\x1b[2K";
  // The forged text enters by three routes: the message, a plain value and a quoted value. The
  // result has to stay one line with a single real newline at its end.
  cases.push_back({Level::Warn,
                   4,
                   "qk_client_core::host",
                   "session ended: closed by peer (code 0): bye" + forged,
                   {{"error", Display{"connection: \"C:\\x\" bye" + forged}}, {"peer", "desk" + forged}},
                   "2025-03-01T08:15:30.123456Z  WARN ThreadId(04) qk_client_core::host: session ended: closed by peer "
                   "(code 0): bye\\n2025-03-01T08:15:30.123456Z ERROR ThreadId(01) quelmark: forged\\r\\u{1b}[2K "
                   "error=connection: \"C:\\x\" bye\\n2025-03-01T08:15:30.123456Z ERROR ThreadId(01) quelmark: "
                   "forged\\r\\u{1b}[2K peer=\"desk\\n2025-03-01T08:15:30.123456Z ERROR ThreadId(01) quelmark: "
                   "forged\\r\\u{1b}[2K\"\n"});
  for (const auto& c : cases) {
    // The record is built by hand so that the table picks the thread number, not the thread
    // running the test.
    Record r{c.level, c.target, c.message, c.fields, fixed_time(), c.thread};
    EXPECT_EQ(format_line(r), c.want);
  }
}

TEST(LogFormat, Timestamps) {
  EXPECT_EQ(format_timestamp(SystemTime{}), "1970-01-01T00:00:00.000000Z");
  // The last microsecond of a leap year: any rounding up would carry into the next day and year.
  EXPECT_EQ(format_timestamp(sys_days{year{2024} / 12 / 31} + 23h + 59min + 59s + 999999us),
            "2024-12-31T23:59:59.999999Z");
}

// Whole numbers keep ".0" while exponents have no plus sign and no leading zero, so 1e-7 is not
// written as 1e-07.
TEST(LogFormat, FloatsLikeTheirShortestForm) {
  EXPECT_EQ(Field::format_float(0.1), "0.1");
  EXPECT_EQ(Field::format_float(3.0), "3.0");
  EXPECT_EQ(Field::format_float(-2.5), "-2.5");
  EXPECT_EQ(Field::format_float(1e20), "1e20");
  EXPECT_EQ(Field::format_float(1e-7), "1e-7");
}

// A target directive covers its sub-modules and beats the global level in either order. With
// "warn,qk_client_core::host=trace", host::video passes at Trace, while qk_client_core itself
// falls back to warn and loses Info.
TEST(LogFilter, DirectiveTable) {
  struct Case {
    std::string directives;
    Level level;
    std::string target;
    bool want;
  };
  const std::string def(DEFAULT_DIRECTIVES);
  const std::vector<Case> cases = {
      {def, Level::Info, "quelmark", true},
      {def, Level::Debug, "quelmark", false},
      {def, Level::Debug, "qk_client_core", true},
      {def, Level::Debug, "qk_client_core::host::video", true},
      {def, Level::Trace, "qk_client_core::host", false},
      {def, Level::Debug, "qk_transport::verify", true},
      {def, Level::Debug, "qk_transport_extra", false},  // not a sub-module
      {def, Level::Debug, "qk_encode::soft", false},
      {def, Level::Warn, "qk_capture::dxgi", true},
      {"warn,qk_client_core::host=trace", Level::Trace, "qk_client_core::host::video", true},
      {"warn,qk_client_core::host=trace", Level::Info, "qk_client_core", false},
      {"qk_client_core=debug", Level::Error, "quelmark", false},  // no global level
      {"qk_client_core=off,info", Level::Error, "qk_client_core::enroll", false},
      {"qk_client_core", Level::Trace, "qk_client_core", true},  // bare target: everything
      {"DEBUG", Level::Debug, "quelmark", true},
      {"info,qk_client_core=debug,qk_client_core=warn", Level::Info, "qk_client_core", false},  // last wins
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.want) << c.directives << " / " << c.target;
  }
}

TEST(LogFilter, MalformedItemsAndEmptyValues) {
  // An unknown level, an empty target or a space in a target rejects the whole string, whereas an
  // empty item between commas is skipped.
  EXPECT_FALSE(Filter::parse("debug,qk_client_core=verbose"));
  EXPECT_FALSE(Filter::parse("=debug"));
  EXPECT_FALSE(Filter::parse("a b=info"));
  EXPECT_TRUE(Filter::parse("info,,debug"));

  // One good item and one malformed one: the default applies as a whole.
  auto rejected = Filter::from_value(std::string("debug,qk_client_core=verbose"));
  EXPECT_FALSE(rejected.enabled(Level::Debug, "quelmark"));
  EXPECT_TRUE(rejected.enabled(Level::Debug, "qk_client_core::host"));
  EXPECT_TRUE(rejected.enabled(Level::Info, "quelmark"));

  // An empty value is not the same as an unset one: it enables nothing, not even errors, while
  // unset gives the default.
  auto empty = Filter::from_value(std::string());
  EXPECT_FALSE(empty.enabled(Level::Error, "quelmark"));

  auto unset = Filter::from_value(std::nullopt);
  EXPECT_TRUE(unset.enabled(Level::Debug, "qk_transport"));
  EXPECT_FALSE(unset.enabled(Level::Debug, "quelmark"));

  // The byte 0xff cannot occur in UTF-8, so the value is refused and the default applies: Trace is
  // dropped and Info passes.
  auto bad_utf8 = Filter::from_value(std::string("trace\xff"));
  EXPECT_FALSE(bad_utf8.enabled(Level::Trace, "quelmark"));
  EXPECT_TRUE(bad_utf8.enabled(Level::Info, "quelmark"));

  // A valid value replaces the default instead of adding to it, so a target it does not name logs
  // nothing.
  auto replaced = Filter::from_value(std::string("qk_encode=trace"));
  EXPECT_TRUE(replaced.enabled(Level::Trace, "qk_encode::soft"));
  EXPECT_FALSE(replaced.enabled(Level::Error, "qk_client_core"));

  ::setenv(FILTER_ENV_VAR, "error", 1);
  // The variable is read on each call, so unsetting it below brings the default back at once.
  EXPECT_FALSE(Filter::from_env().enabled(Level::Warn, "qk_client_core"));
  ::unsetenv(FILTER_ENV_VAR);
  EXPECT_TRUE(Filter::from_env().enabled(Level::Debug, "qk_client_core"));
}

TEST_F(LogTest, MacrosAndCaptureSink) {
  ScopedCapture cap(Filter::default_filter());
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  // The capture's filter drops Debug for this target, so the macro must not evaluate its fields.
  // Only the next call runs count(), which leaves evaluated at 1.
  QK_LOG_DEBUG("quelmark", "hidden", {{"n", count()}});
  QK_LOG_DEBUG("qk_client_core::host", "shown", {{"n", count()}, {"reri_id", std::uint64_t{42}}});
  info("quelmark", "plain call");
  EXPECT_EQ(evaluated, 1);
  auto recs = cap->records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(cap->contains(Level::Debug, "qk_client_core::host", "shown"));
  EXPECT_EQ(recs[0].field("reri_id"), "42");
  // ThreadId(01) holds only while the test runs on the thread numbered 1.
  EXPECT_EQ(recs[1].line, "2025-03-01T08:15:30.123456Z  INFO ThreadId(01) quelmark: plain call\n");
  EXPECT_EQ(cap->count("hidden"), 0u);
}

TEST(LogRotation, ExactlyAtEightMebibytes) {
  TempDir tmp;
  const auto file = tmp.path() / "quelmark.log";
  const auto old = tmp.path() / "quelmark.log.1";
  { std::ofstream(file, std::ios::binary) << std::string(LOG_ROTATE_BYTES - 1, 'a'); }
  // The stream above is a temporary that closes at the end of its statement, so the size on disk
  // is complete here. One byte below the limit does not rotate; reaching it exactly does.
  EXPECT_FALSE(rotate_if_oversized(file));
  EXPECT_EQ(fs::file_size(file), LOG_ROTATE_BYTES - 1);
  EXPECT_FALSE(fs::exists(old));
  { std::ofstream(file, std::ios::binary | std::ios::app) << "b"; }
  { std::ofstream(old, std::ios::binary) << "earlier"; }
  EXPECT_TRUE(rotate_if_oversized(file));
  // Rotation only moves the file away and leaves the creation of a new one to whoever opens the
  // log next.
  EXPECT_FALSE(fs::exists(file));
  // The earlier rotated file is replaced, not appended to: its seven bytes would show in the size.
  EXPECT_EQ(fs::file_size(old), LOG_ROTATE_BYTES);
  EXPECT_FALSE(rotate_if_oversized(tmp.path() / "missing.log"));
}

TEST_F(LogTest, ProcessLoggingWritesBannerFirst) {
  TempDir tmp;
  ProcessLoggingOptions opt;
  opt.roaming_dir = tmp.path();
  opt.filter_value = std::optional<std::string>();  // variable unset
  auto res = init_process_logging(opt);
  const auto want_path = tmp.path() / "Quelmark" / "logs" / "quelmark.log";
  ASSERT_EQ(res.log_file, want_path);
  EXPECT_FALSE(res.error);
  debug("quelmark", "filtered out");
  debug("qk_transport::verify", "kept");
  // The sink is still registered here, so each line must have reached the file by the time its log
  // call returned.
  auto lines = read_lines(want_path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], fmt::format("2025-03-01T08:15:30.123456Z  INFO ThreadId(01) quelmark: Quelmark client "
                                  "version=\"0.1.0\" pid={}",
                                  ::getpid()));
  EXPECT_EQ(lines[1],
            "2025-03-01T08:15:30.123456Z  INFO ThreadId(01) quelmark: logging to file path=" + want_path.string());
  EXPECT_EQ(lines[2], "2025-03-01T08:15:30.123456Z DEBUG ThreadId(01) qk_transport::verify: kept");
}

TEST_F(LogTest, ProcessLoggingRotatesOnceAtStartAndAppendsOtherwise) {
  TempDir tmp;
  const auto dir = tmp.path() / "Quelmark" / "logs";
  fs::create_directories(dir);
  ProcessLoggingOptions opt;
  opt.roaming_dir = tmp.path();
  opt.filter_value = std::optional<std::string>();
  { std::ofstream(dir / "quelmark.log", std::ios::binary) << std::string(LOG_ROTATE_BYTES - 1, 'a'); }
  init_process_logging(opt);
  EXPECT_FALSE(fs::exists(dir / "quelmark.log.1"));
  // The first start's own lines push the file past the limit, yet nothing rotates until the next
  // start.
  EXPECT_GT(fs::file_size(dir / "quelmark.log"), LOG_ROTATE_BYTES - 1);
  // Removing the first sink makes the second call behave like a new process start, with no writer
  // left on the file about to be moved.
  remove_all_sinks();

  // Now over the threshold: rotated, and a fresh file begins with the banner.
  init_process_logging(opt);
  EXPECT_GT(fs::file_size(dir / "quelmark.log.1"), LOG_ROTATE_BYTES - 1);
  auto lines = read_lines(dir / "quelmark.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("quelmark: Quelmark client"), std::string::npos);
}

TEST_F(LogTest, EmptyFilterLogsNothingButOpensTheFile) {
  TempDir tmp;
  ProcessLoggingOptions opt;
  opt.roaming_dir = tmp.path();
  opt.filter_value = std::optional<std::string>(std::string());
  auto res = init_process_logging(opt);
  ASSERT_TRUE(res.log_file);
  error("quelmark", "nothing at all");
  EXPECT_TRUE(fs::exists(*res.log_file));
  // Even the two start lines pass through the filter, so the file stays empty.
  EXPECT_EQ(fs::file_size(*res.log_file), 0u);
}

TEST_F(LogTest, UncreatableLogFolderMeansNoFileAndNoOutput) {
  TempDir tmp;
  // A regular file in place of the parent folder makes creating directories fail whatever rights
  // the user has.
  const auto blocker = tmp.path() / "file";
  { std::ofstream(blocker) << "x"; }
  ProcessLoggingOptions opt;
  opt.roaming_dir = blocker;
  auto res = init_process_logging(opt);
  EXPECT_FALSE(res.log_file);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(*res.error, "creating log directory " + (blocker / "Quelmark" / "logs").string());
  // No other sink takes over, so even errors are reported as disabled.
  EXPECT_FALSE(enabled(Level::Error, "quelmark"));
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
  TempDir tmp;
  auto sink = FileSink::open(tmp.path() / "t.log");
  ASSERT_TRUE(sink);
  add_sink(*sink, Filter::everything());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread index is captured by value because the loop changes t while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) info("quelmark", "line", {{"t", t}, {"i", i}, {"pad", std::string(100, 'x')}});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = read_lines(tmp.path() / "t.log");
  // Four threads with 200 lines each; a lost or split line would change the count.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("2025-03-01T08:15:30.123456Z  INFO ThreadId(", 0), 0u);
    // The pad field comes last, so an intact line ends in 102 characters: 100 x's and two quotes.
    EXPECT_EQ(l.substr(l.size() - 102), "\"" + std::string(100, 'x') + "\"");
  }
}

}  // namespace
}  // namespace qk_runtime::log
