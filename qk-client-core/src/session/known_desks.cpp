/*
 * Keeps one JSON file of pinned key fingerprints and answers whether a peer's key is new, the same
 * or different. The look-up, the check and the plain store test each take the process-wide lock
 * and load the whole file through the same reader and parser, so they reject a broken file alike.
 * Only the check writes, and only for a peer without an entry: it serializes the enlarged map,
 * writes a temporary file and renames it into place. The awaitable variants run these same
 * blocking functions on a pool, or inline without one.
 */
#include "session/known_desks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qk_client_core/error.h"

namespace qk_client_core {
namespace {

namespace fs = std::filesystem;
using DeskMap = std::map<std::string, std::string>;

// One lock for every check in the process.
std::mutex& store_lock() {
  static std::mutex m;
  return m;
}

// The I/O error of `step` ("read", "create dir", "serialize", "write", "rename").
tl::unexpected<ErrorChain> io_failure(std::string_view step, std::error_code code) {
  return fail(IoError{code}, fmt::format("{} {}", step, KNOWN_DESKS_FILE));
}
tl::unexpected<ErrorChain> io_failure(std::string_view step, int errnum) {
  return io_failure(step, std::error_code(errnum, std::generic_category()));
}
tl::unexpected<ErrorChain> malformed(std::string_view detail) {
  return fail_fmt("{} is malformed: {}", KNOWN_DESKS_FILE, detail);
}

// Owns one descriptor and closes it on every exit path. Copying is deleted because two owners
// would close the same number twice. A negative number, from a failed open, is held but not
// closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own failure.
  int close() {
    const int r = ::close(fd_);
    // Forgetting the number, even after a failed close, keeps the destructor from closing it again
    // when another thread may already have reused it.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> read_store(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is the normal state before the first pin, so it becomes nullopt; any other
    // open failure is an error and is not mistaken for an empty store.
    if (errno == ENOENT) return std::optional<std::string>{};
    return io_failure("read", errno);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data was transferred, so the same read is simply
      // repeated.
      if (errno == EINTR) continue;
      return io_failure("read", errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

Result<DeskMap> parse_store(const std::string& text) {
  using nlohmann::json;
  // The parser keeps the last of two equal names; a second pin for one desk
  // would then be dropped silently on the next write, so refuse it.
  std::set<std::string> names;
  std::optional<std::string> duplicate;
  const json::parser_callback_t on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 is where the names of the outermost object are reported; names inside a nested
    // object come deeper and are skipped, since such a value is rejected below anyway. With
    // {"7":"aa","7":"bb"} the second insert fails and "7" is recorded.
    if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
      auto name = parsed.get<std::string>();
      if (!names.insert(name).second && !duplicate) duplicate = std::move(name);
    }
    return true;
  };
  const json doc = json::parse(text, on_event, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error yields a discarded value, so this test must come before
  // the document is used.
  if (doc.is_discarded()) return malformed("not valid JSON");
  if (!doc.is_object()) return malformed("not a JSON object");
  if (duplicate) return malformed(fmt::format("duplicate entry \"{}\"", *duplicate));
  DeskMap desks;
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string()) return malformed(fmt::format("entry \"{}\" is not a string", name));
    desks.emplace(name, value.get<std::string>());
  }
  return desks;
}

// Members sorted by name in byte order, two-space indent, no final newline.
Result<std::string> serialize_store(const DeskMap& desks) {
  try {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [name, value] : desks) doc[name] = value;
    // The strict handler throws on a string that is not valid UTF-8 rather than replacing bytes,
    // so a damaged entry stops the write.
    return doc.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return io_failure("serialize", std::make_error_code(std::errc::illegal_byte_sequence));
  }
}

Result<void> write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  // A write may accept fewer bytes than asked. If 4096 of 10000 are taken, the next round starts
  // at offset 4096 with 5904 left.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes the temporary file whole, then renames it over the store.
Result<void> replace_store(const fs::path& dir, const std::string& bytes) {
  // The temporary file sits in the same directory as the store, because a rename cannot cross file
  // systems.
  const fs::path temp = dir / KNOWN_DESKS_TEMP_FILE;
  const fs::path file = dir / KNOWN_DESKS_FILE;
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return io_failure("write", errno);
    auto written = write_all(fd.get(), bytes);
    // The data is synced before the rename, so that the store's name does not come to refer to
    // contents still unwritten. The steps are chained on `written`: after the first failure the
    // later ones are skipped and its error is kept.
    if (written && ::fsync(fd.get()) != 0) written = io_failure("write", errno);
    if (written && fd.close() != 0) written = io_failure("write", errno);
    if (!written) {
      ::unlink(temp.c_str());
      return written;
    }
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) return io_failure("rename", errno);
  return {};
}

// The stored desks; an empty map when there is no file yet.
Result<DeskMap> load_store(const fs::path& data_dir) {
  auto text = read_store(data_dir / KNOWN_DESKS_FILE);
  if (!text) return std::move(text.error());
  if (!text->has_value()) return DeskMap{};
  return parse_store(**text);
}

using Fingerprint = std::span<const std::uint8_t, KEY_FINGERPRINT_LENGTH>;
// The look-up and the check share this signature, so on_pool can run either one.
template <typename T>
using StoreStep = Result<T> (*)(const fs::path&, qk_proto::ReriId, Fingerprint);

// `step` of the store on `pool` (none: inline). The task owns copies of what it reads: it runs
// on the pool while the caller's frame waits.
template <typename T>
asio::awaitable<Result<T>> on_pool(qk_runtime::BlockingPool* pool, const fs::path& data_dir, qk_proto::ReriId peer,
                                   Fingerprint fingerprint, StoreStep<T> step) {
  // Without a pool the step blocks the calling thread for its file work, and the caller's own path
  // and fingerprint are used directly.
  if (pool == nullptr) co_return step(data_dir, peer, fingerprint);
  std::array<std::uint8_t, KEY_FINGERPRINT_LENGTH> key{};
  std::copy(fingerprint.begin(), fingerprint.end(), key.begin());
  auto task = [dir = data_dir, peer, key, step] { return step(dir, peer, key); };
  auto done = co_await qk_runtime::run_blocking(*pool, std::move(task));
  // There are two layers of failure: the outer one means the task itself did not complete, the
  // inner one is the store's own result and is passed on unchanged.
  if (!done) co_return fail(std::move(done.error()), "known desks task panicked");
  co_return std::move(*done);
}

}  // namespace

std::string_view to_string(KnownKey key) {
  switch (key) {
    case KnownKey::Unknown:
      return "Unknown";
    case KnownKey::Matches:
      return "Matches";
    case KnownKey::Changed:
      return "Changed";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "?";
}

std::string_view to_string(KnownReriOutcome outcome) {
  switch (outcome) {
    case KnownReriOutcome::NewlyPinned:
      return "NewlyPinned";
    case KnownReriOutcome::Matches:
      return "Matches";
    case KnownReriOutcome::Changed:
      return "Changed";
  }
  return "?";
}

std::string fingerprint_hex(std::span<const std::uint8_t, KEY_FINGERPRINT_LENGTH> fingerprint) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * fingerprint.size());
  for (const std::uint8_t b : fingerprint) {
    // The high half of the byte comes first: 0xa5 gives 10, then 5, and so "a5".
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0x0f]);
  }
  return hex;
}

Result<void> check_known_desks_store(const fs::path& data_dir) {
  // The mutex is not recursive, so the functions that take it must not call one another.
  const std::lock_guard<std::mutex> guard(store_lock());
  if (auto desks = load_store(data_dir); !desks) return std::move(desks.error());
  return {};
}

Result<KnownKey> look_up_known_reri(const fs::path& data_dir, qk_proto::ReriId peer,
                                    std::span<const std::uint8_t, KEY_FINGERPRINT_LENGTH> fingerprint) {
  const std::lock_guard<std::mutex> guard(store_lock());
  auto desks = load_store(data_dir);
  if (!desks) return std::move(desks.error());
  const auto it = desks->find(std::to_string(peer.value));
  if (it == desks->end()) return KnownKey::Unknown;
  // The comparison is of text, so a stored fingerprint in upper-case digits counts as Changed.
  return it->second == fingerprint_hex(fingerprint) ? KnownKey::Matches : KnownKey::Changed;
}

std::string known_desks_context(const fs::path& data_dir) {
  return fmt::format("pinned desk keys in {}", (data_dir / KNOWN_DESKS_FILE).string());
}

Result<KnownReriOutcome> check_known_reri(const fs::path& data_dir, qk_proto::ReriId peer,
                                          std::span<const std::uint8_t, KEY_FINGERPRINT_LENGTH> fingerprint) {
  // Held from the load to the rename. If two first contacts for one peer arrive together with
  // different keys, the second finds the entry of the first and reports Changed instead of
  // overwriting it.
  const std::lock_guard<std::mutex> guard(store_lock());

  auto loaded = load_store(data_dir);
  if (!loaded) return std::move(loaded.error());
  DeskMap desks = std::move(*loaded);

  std::string key = std::to_string(peer.value);
  std::string value = fingerprint_hex(fingerprint);
  // An existing entry returns before anything is written, so a differing key never replaces the
  // pinned one.
  if (const auto it = desks.find(key); it != desks.end()) {
    return it->second == value ? KnownReriOutcome::Matches : KnownReriOutcome::Changed;
  }

  desks.emplace(std::move(key), std::move(value));
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return io_failure("create dir", ec);
  auto bytes = serialize_store(desks);
  if (!bytes) return std::move(bytes.error());
  if (auto r = replace_store(data_dir, *bytes); !r) return std::move(r.error());
  // Reported only after the rename has succeeded; a failure in an earlier step returns its error
  // instead.
  return KnownReriOutcome::NewlyPinned;
}

asio::awaitable<Result<KnownReriOutcome>> check_known_reri_on(
    qk_runtime::BlockingPool* pool, const fs::path& data_dir, qk_proto::ReriId peer,
    std::span<const std::uint8_t, KEY_FINGERPRINT_LENGTH> fingerprint) {
  // The path and the fingerprint are passed by reference and span, so the caller must keep both
  // alive until the await finishes.
  co_return co_await on_pool<KnownReriOutcome>(pool, data_dir, peer, fingerprint, check_known_reri);
}

asio::awaitable<Result<KnownKey>> look_up_known_reri_on(
    qk_runtime::BlockingPool* pool, const fs::path& data_dir, qk_proto::ReriId peer,
    std::span<const std::uint8_t, KEY_FINGERPRINT_LENGTH> fingerprint) {
  co_return co_await on_pool<KnownKey>(pool, data_dir, peer, fingerprint, look_up_known_reri);
}

}  // namespace qk_client_core
