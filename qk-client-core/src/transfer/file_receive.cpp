#include "qk_client_core/transfer/file_receive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <random>
#include <utility>

#include <asio/this_coro.hpp>

#include <qk_proto/transfer.h>
#include <qk_runtime/known_folders.h>
#include <qk_runtime/select.h>
#include <qk_runtime/utf8.h>
#include <qk_transport/framing/frame_io.h>
#include <qk_transport/framing/stream_kind_frame.h>

#include "channels/event_send.h"
#include "qk_client_core/transfer/file_send.h"
#include "transfer/partial_file.h"

namespace qk_client_core::transfer {

namespace {

using qk_proto::FileMessage;

constexpr const char* STALLED = "the transfer stalled: nothing arrived for 15 seconds";

bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The stem and extension of a file name, as the numbered names use them.
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};

NameParts split_name(const std::string& name) {
  const auto dot = name.rfind('.');
  if (name.empty()) return {"file", std::nullopt};
  if (dot == std::string::npos || dot == 0 || name == "..") return {name, std::nullopt};
  NameParts parts{name.substr(0, dot), name.substr(dot + 1)};
  if (!qk_runtime::is_valid_utf8(*parts.extension)) parts.extension.reset();
  return parts;
}

// The first `max` bytes of `text` at most, never cutting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069), each replaced by '_': shown in a file name they reorder
// what follows, so "photo\u202Egpj.exe" reads as "photoexe.jpg".
std::string without_bidi_controls(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = [&](std::size_t k) { return i + k < name.size() ? static_cast<unsigned char>(name[i + k]) : 0u; };
    const bool alm = b(0) == 0xD8 && b(1) == 0x9C;
    const bool marks = b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xAA && b(2) <= 0xAE));
    const bool isolates = b(0) == 0xE2 && b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9;
    if (alm || marks || isolates) {
      out += '_';
      i += alm ? 1 : 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

// The folder `key` names in an xdg-user-dirs file: a quoted "$HOME/..." or
// absolute path, backslash escapes taken; the last such line counts.
std::optional<std::filesystem::path> user_dirs_entry(const std::filesystem::path& file, std::string_view key,
                                                     const std::filesystem::path& home) {
  std::ifstream in(file);
  std::optional<std::filesystem::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    if (!rest.starts_with("=\"")) continue;
    rest.remove_prefix(2);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        value += rest[++i];
      } else if (rest[i] == '"') {
        closed = true;
        break;
      } else {
        value += rest[i];
      }
    }
    if (!closed) continue;
    if (value == "$HOME") {
      found = home;
    } else if (value.starts_with("$HOME/")) {
      found = home / value.substr(6);
    } else if (value.starts_with('/')) {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

asio::awaitable<void> write_reject(qk_transport::quic::BiStream& stream) {
  const FileMessage reject{FileMessage::Reject{qk_proto::RejectReason::Unavailable}};
  (void)co_await qk_transport::framing::write_frame(stream.send, reject);
  (void)stream.send.finish();
}

using FrameRead = tl::expected<std::optional<FileMessage>, qk_transport::TransportError>;

asio::awaitable<FrameRead> read_one(qk_transport::quic::RecvStream recv) {
  co_return co_await qk_transport::framing::read_frame<FileMessage>(recv);
}

// The next frame, or none when nothing arrives for TRANSFER_STALL_TIMEOUT: the stream is then
// stopped, which ends the read at once.
asio::awaitable<std::optional<FrameRead>> read_or_stall(qk_transport::quic::RecvStream& recv,
                                                        qk_runtime::Clock& clock) {
  auto read = qk_runtime::spawn_future(co_await asio::this_coro::executor, read_one(recv));
  std::minstd_rand rng;
  auto got = co_await qk_runtime::select(rng, read, qk_runtime::after(clock, TRANSFER_STALL_TIMEOUT));
  if (got.index() == 0) co_return std::move(std::get<0>(got));
  recv.stop(0);
  (void)co_await read.get();
  co_return std::nullopt;
}

using WriteDone = qk_runtime::BlockingResult<std::pair<detail::PartialFile, Result<void>>>;

asio::awaitable<WriteDone> write_on_pool(qk_runtime::BlockingPool& pool, detail::PartialFile partial,
                                         std::vector<qk_proto::Bytes> chunks) {
  auto task = [p = std::move(partial), chunks = std::move(chunks)]() mutable {
    Result<void> r;
    for (const auto& data : chunks) {
      r = detail::write_chunk(p, data);
      if (!r) break;
    }
    return std::make_pair(std::move(p), std::move(r));
  };
  co_return co_await qk_runtime::run_blocking(pool, std::move(task));
}

// Chunks written and hashed on the pool in the order they came, a batch at a time, while
// the next ones are read: at most one batch in flight, and at most WAITING_LIMIT bytes
// waiting behind it (the reading waits beyond that, so the peer's flow control holds it).
// The partial file is back with its owner once the batch in flight is settled.
class ChunkWriter {
 public:
  static constexpr std::size_t WAITING_LIMIT = 4 * CHUNK_SIZE;

  ChunkWriter(qk_runtime::BlockingPool& pool, detail::PartialFile& partial, asio::any_io_executor ex)
      : pool_(pool), partial_(partial), ex_(std::move(ex)) {}

  // Hands `data` over: a batch starts when none is in flight, else it waits behind the one
  // in flight. Fails with the failure of a batch that has ended.
  asio::awaitable<Result<void>> hand(qk_proto::Bytes data) {
    handed_ += data.size();
    waiting_bytes_ += data.size();
    waiting_.push_back(std::move(data));
    if (writing_ && (writing_->is_done() || waiting_bytes_ >= WAITING_LIMIT)) {
      if (auto settled = co_await settle_batch(); !settled) co_return settled;
    }
    if (!writing_) start_batch();
    co_return Result<void>{};
  }

  // Waits for the batch in flight, then writes what waits behind it. The first failure
  // (after which nothing more is written), or success once every chunk handed over is on disk.
  asio::awaitable<Result<void>> settle() {
    if (auto settled = co_await settle_batch(); !settled) co_return settled;
    if (waiting_.empty()) co_return Result<void>{};
    start_batch();
    co_return co_await settle_batch();
  }

  // The bytes handed over in all (all of them written once settled).
  std::uint64_t handed() const { return handed_; }

 private:
  void start_batch() {
    std::vector<qk_proto::Bytes> batch;
    batch.swap(waiting_);
    waiting_bytes_ = 0;
    writing_ = qk_runtime::spawn_future(ex_, write_on_pool(pool_, std::move(partial_), std::move(batch)));
  }

  asio::awaitable<Result<void>> settle_batch() {
    if (!writing_) co_return Result<void>{};
    auto wrote = co_await writing_->get();
    writing_.reset();
    if (!wrote) co_return fail(wrote.error(), "write task");
    partial_ = std::move(wrote->first);
    if (!wrote->second) co_return fail(std::move(wrote->second.error()), "write chunk");
    co_return Result<void>{};
  }

  qk_runtime::BlockingPool& pool_;
  detail::PartialFile& partial_;
  asio::any_io_executor ex_;
  std::optional<qk_runtime::Future<WriteDone>> writing_;
  std::vector<qk_proto::Bytes> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::uint64_t handed_ = 0;
};

// How the chunks of a transfer ended: the peer's Done, or a failure.
struct ChunksEnd {
  std::optional<ErrorChain> failure;
};

// Reads the chunks up to the peer's Done and hands each to `writer`, its progress reported
// as it is handed over.
asio::awaitable<ChunksEnd> take_chunks(qk_transport::quic::BiStream& stream, ChunkWriter& writer, std::uint64_t total,
                                       ClientEventSender& events, qk_runtime::Clock& clock) {
  for (;;) {
    auto read_next = co_await read_or_stall(stream.recv, clock);
    if (!read_next) co_return ChunksEnd{ErrorChain::msg(STALLED)};
    auto& next = *read_next;
    if (!next) co_return ChunksEnd{ErrorChain::with_context(next.error(), "read chunk")};
    if (!*next) co_return ChunksEnd{ErrorChain::msg("the peer closed the stream mid-transfer")};
    if ((*next)->is<FileMessage::Done>()) co_return ChunksEnd{};
    auto* chunk = (*next)->get_if<FileMessage::Chunk>();
    if (chunk == nullptr) co_return ChunksEnd{ErrorChain::msg("unexpected message during the transfer")};
    if (const char* refused = detail::refuse_chunk(chunk->offset, chunk->data.size(), writer.handed(), total)) {
      co_return ChunksEnd{ErrorChain::msg(refused)};
    }
    const std::uint64_t done = chunk->offset + chunk->data.size();
    if (auto handed = co_await writer.hand(chunk->data.release()); !handed)
      co_return ChunksEnd{std::move(handed.error())};
    ClientEvent progress = ClientEvent::TransferProgress{done, total};
    (void)co_await send_event(events, std::move(progress));
  }
}

asio::awaitable<Result<void>> receive(qk_transport::quic::BiStream& stream, const FileTransferPolicy& policy,
                                      const std::filesystem::path& folder, ClientEventSender& events,
                                      qk_runtime::BlockingPool& pool, qk_runtime::Clock& clock) {
  auto read_first = co_await read_or_stall(stream.recv, clock);
  if (!read_first) co_return fail_msg(STALLED);
  auto& first = *read_first;
  if (!first) co_return fail(first.error(), "read offer");
  if (!*first) co_return fail_msg("the peer closed the stream before offering");
  auto* offer = (*first)->get_if<FileMessage::Offer>();
  if (offer == nullptr) co_return fail_msg("expected a file offer");

  const std::string name(offer->name.text());
  if (!qk_runtime::is_valid_utf8(name)) co_return fail_msg("offer name is not valid UTF-8");
  if (!policy_accepts(policy, name, offer->size)) {
    co_await write_reject(stream);
    co_return fail_msg("the file was refused by local policy");
  }
  auto file_name = received_file_name(name);
  if (!file_name) co_return fail_msg("invalid file name");
  std::filesystem::path wanted = folder / *file_name;
  auto final_path = unique_destination_name(wanted);
  if (!final_path) {
    co_await write_reject(stream);
    co_return fail_msg(detail::NO_FREE_NAME);
  }

  const std::uint64_t total = offer->size;
  const auto expected = offer->sha256;
  // The partial file is made before the answer, so a destination that cannot
  // take the file refuses it instead of failing after Accept.
  auto blocking_task = [wanted, final_path = *final_path, expected] {
    return detail::create_partial_file(wanted, final_path, expected);
  };
  auto created = co_await qk_runtime::run_blocking(pool, std::move(blocking_task));
  if (!created || !*created) co_await write_reject(stream);
  if (!created) co_return fail(created.error(), "sink task");
  if (!*created) co_return fail(std::move(created->error()), "create file");
  detail::PartialFile partial = std::move(**created);

  const FileMessage accept{FileMessage::Accept{0}};
  auto accepted = co_await qk_transport::framing::write_frame(stream.send, accept);
  if (!accepted) {
    auto blocking_task0 = [p = std::move(partial)]() mutable { detail::discard_partial_file(std::move(p)); };
    (void)co_await qk_runtime::run_blocking(pool, std::move(blocking_task0));
    co_return fail(accepted.error(), "send accept");
  }

  // Every way out settles the chunks handed over first, so the partial file holds all that
  // was reported and is never left to a detached task. A receive that fails removes its
  // partial file (no transfer resumes from one), on the pool; one that is aborted drops it.
  const auto ex = co_await asio::this_coro::executor;
  ChunkWriter writer(pool, partial, ex);
  ChunksEnd end = co_await take_chunks(stream, writer, total, events, clock);
  Result<void> settled = co_await writer.settle();
  if (!settled || end.failure) {
    auto blocking_task1 = [p = std::move(partial)]() mutable { detail::discard_partial_file(std::move(p)); };
    (void)co_await qk_runtime::run_blocking(pool, std::move(blocking_task1));
    if (!settled) co_return settled;
    co_return fail(std::move(*end.failure));
  }
  auto blocking_task3 = [p = std::move(partial)]() mutable { return detail::finish_received_file(std::move(p)); };
  auto finished = co_await qk_runtime::run_blocking(pool, std::move(blocking_task3));
  if (!finished) co_return fail(finished.error(), "finish task");
  if (!*finished) co_return fail(std::move(finished->error()));
  co_return Result<void>{};
}

}  // namespace

std::filesystem::path destination_folder() {
  const char* env = std::getenv("XDG_DOWNLOAD_DIR");
  const bool env_set = env != nullptr && *env == '/';
  if (!env_set) {
    // The Downloads folder the desktop's own programs use, as xdg-user-dirs
    // records it.
    auto home = qk_runtime::profile_dir();
    auto config = qk_runtime::roaming_config_dir();
    if (home && config) {
      if (auto entry = user_dirs_entry(*config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR", *home)) return *entry;
    }
  }
  if (auto downloads = qk_runtime::downloads_dir()) return *downloads;
  return qk_runtime::temp_dir();
}

bool policy_accepts(const FileTransferPolicy& policy, std::string_view name, std::uint64_t size) {
  if (policy.max_bytes && size > *policy.max_bytes) return false;
  if (policy.allow_all) return true;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& allowed : policy.extensions) {
    if (allowed == extension) return true;
  }
  return false;
}

std::optional<std::string> received_file_name(std::string_view name) {
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;
  }
  // Both separators count, whatever the local platform: a name from the peer
  // must never reach outside the destination folder.
  std::string_view last;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t sep = name.find_first_of("/\\", pos);
    const std::size_t end = sep == std::string_view::npos ? name.size() : sep;
    const std::string_view part = name.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  const std::string shown = without_bidi_controls(last);
  if (shown.size() <= MAX_SAVED_NAME) return shown;
  const NameParts parts = split_name(shown);
  return fitted_name(parts.stem, "", parts.extension);
}

std::string fitted_name(std::string_view stem, std::string_view number, std::optional<std::string_view> extension) {
  std::string whole_stem(stem);
  // An extension that leaves no room for a stem is not kept apart.
  if (extension && extension->size() + 1 + number.size() + MIN_FITTED_STEM > MAX_SAVED_NAME) {
    whole_stem += ".";
    whole_stem += *extension;
    extension.reset();
  }
  std::string tail(number);
  if (extension) {
    tail += ".";
    tail += *extension;
  }
  std::string name(utf8_prefix(whole_stem, MAX_SAVED_NAME - std::min(tail.size(), MAX_SAVED_NAME)));
  return name + tail;
}

std::filesystem::path partial_path(const std::filesystem::path& final_path) {
  const NameParts parts = split_name(final_path.filename().string());
  std::filesystem::path p = final_path;
  p.replace_filename(fitted_name(parts.stem, "", PARTIAL_EXTENSION));
  return p;
}

std::optional<std::filesystem::path> unique_destination_name(const std::filesystem::path& path) {
  if (!exists_no_follow(path)) return path;
  NameParts parts = split_name(path.filename().string());
  if (!qk_runtime::is_valid_utf8(parts.stem)) parts.stem = "file";
  for (unsigned n = 1; n <= MAX_NAME_NUMBER; ++n) {
    std::optional<std::string_view> extension;
    if (parts.extension) extension = *parts.extension;
    const std::string candidate = fitted_name(parts.stem, " (" + std::to_string(n) + ")", extension);
    std::filesystem::path p = path;
    p.replace_filename(candidate);
    if (!exists_no_follow(p)) return p;
  }
  return std::nullopt;
}

void close_stream(qk_transport::quic::BiStream& stream) {
  if (stream.send.valid()) (void)stream.send.finish();
  if (stream.recv.valid()) stream.recv.stop(0);
}

asio::awaitable<void> receive_file(qk_transport::quic::BiStream stream, FileTransferPolicy policy,
                                   std::filesystem::path folder, ClientEventSender events,
                                   qk_runtime::BlockingPool& pool, std::shared_ptr<qk_runtime::Clock> clock) {
  std::optional<std::string> error;
  {
    struct StreamGuard {
      qk_transport::quic::BiStream& s;
      ~StreamGuard() { close_stream(s); }
    } guard{stream};
    Result<void> received = co_await receive(stream, policy, folder, events, pool, *clock);
    if (!received) error = received.error().chain();
  }
  ClientEvent finished = ClientEvent::TransferFinished{std::move(error)};
  (void)co_await send_event(events, std::move(finished));
}

asio::awaitable<void> refuse_busy_transfer(qk_transport::quic::BiStream stream) {
  (void)co_await qk_transport::framing::read_frame_bytes(stream.recv);
  co_await write_reject(stream);
  close_stream(stream);
}

void FileReceiveSlot::offer(const asio::any_io_executor& ex, qk_transport::quic::BiStream stream,
                            const FilePolicyCell& policy, ClientEventSender events, qk_runtime::BlockingPool& pool) {
  if (busy()) {
    (void)qk_runtime::TaskHandle::spawn(ex, refuse_busy_transfer(std::move(stream)));
    return;
  }
  task_ = qk_runtime::TaskHandle::spawn(
      ex, receive_file(std::move(stream), policy.get(), folder_, std::move(events), pool, clock_));
}

asio::awaitable<void> accept_host_file_streams(qk_transport::quic::Connection connection,
                                               std::shared_ptr<FilePolicyCell> policy, ClientEventSender events,
                                               qk_runtime::BlockingPool& pool,
                                               std::shared_ptr<qk_runtime::Clock> clock) {
  auto ex = co_await asio::this_coro::executor;
  FileReceiveSlot files(destination_folder(), std::move(clock));
  for (;;) {
    auto accepted = co_await connection.accept_bi();
    if (!accepted) {
      files.abort();
      co_return;
    }
    qk_transport::quic::BiStream stream = std::move(*accepted);
    auto kind = co_await qk_transport::framing::read_stream_kind_frame(stream.recv);
    if (kind && *kind && **kind == qk_proto::StreamKind::FileTransfer) {
      files.offer(ex, std::move(stream), *policy, events, pool);
    } else {
      close_stream(stream);
    }
  }
}

}  // namespace qk_client_core::transfer
