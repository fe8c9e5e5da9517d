#include "qk_client_core/transfer/file_send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <qk_proto/transfer.h>
#include <qk_runtime/channel.h>
#include <qk_runtime/select.h>
#include <qk_runtime/task.h>
#include <qk_runtime/utf8.h>
#include <qk_transport/framing/frame_io.h>
#include <qk_transport/framing/stream_kind_frame.h>
#include <asio/this_coro.hpp>

#include "channels/event_send.h"
#include "qk_client_core/transfer/file_receive.h"
#include "qk_runtime/channel_await.h"
#include "transfer/file_io.h"

namespace qk_client_core::transfer {

namespace {

using qk_proto::FileMessage;
using Bytes = std::vector<std::uint8_t>;

// One entry of the queue between the blocking reader and the sender: a piece
// of the file at its position, or the reader's error.
struct ChunkEntry {
  std::uint64_t position = 0;
  Bytes data;
  std::optional<ErrorChain> error;
};
using ChunkSender = qk_runtime::Sender<ChunkEntry>;

using PiecesRead = qk_runtime::BlockingResult<Result<std::vector<Bytes>>>;

// One read on the blocking pool into PIECES_PER_READ pieces of CHUNK_SIZE: the pieces that
// hold what was read, in order; none at the end of the file. The closure shares the
// descriptor, so an abandoned read still has an open file.
asio::awaitable<PiecesRead> read_pieces(qk_runtime::BlockingPool& pool, std::shared_ptr<detail::FileDescriptor> file) {
  auto read_task = [file]() -> Result<std::vector<Bytes>> {
    std::vector<Bytes> pieces(PIECES_PER_READ, Bytes(CHUNK_SIZE, 0));
    auto n = file->read_some(std::span<Bytes>(pieces));
    if (!n) return fail(std::move(n.error()));
    std::size_t left = *n;
    std::size_t used = 0;
    for (; used < pieces.size() && left > 0; ++used) {
      const std::size_t here = std::min(left, CHUNK_SIZE);
      pieces[used].resize(here);
      left -= here;
    }
    pieces.resize(used);
    return pieces;
  };
  co_return co_await qk_runtime::run_blocking(pool, std::move(read_task));
}

// Reads the file from `offset` on into the queue, PIECES_PER_READ pieces of CHUNK_SIZE per
// read on the blocking pool, one read ahead of the queue, waiting (on the runtime, never on
// a pool thread) while four pieces wait, until the end of the file, an error, or the sender
// stops taking. Ending drops `queue`, which closes it. No pool thread ever waits for the network: a runtime
// torn down in the middle of a transfer never waits for a reader that cannot go on.
asio::awaitable<void> read_file_chunks(std::filesystem::path path, std::uint64_t offset, ChunkSender queue,
                                       qk_runtime::BlockingPool& pool) {
  using Opened = Result<std::shared_ptr<detail::FileDescriptor>>;
  auto open_task = [path, offset]() -> Opened {
    auto file = detail::FileDescriptor::open_read(path);
    if (!file) return fail(std::move(file.error()));
    if (::lseek(file->get(), static_cast<off_t>(offset), SEEK_SET) < 0) return detail::fail_errno(errno);
    return std::make_shared<detail::FileDescriptor>(std::move(*file));
  };
  auto opened = co_await qk_runtime::run_blocking(pool, std::move(open_task));
  if (!opened || !*opened) {
    ErrorChain error = opened ? std::move(opened->error()) : ErrorChain(opened.error());
    ChunkEntry failed{0, {}, std::move(error)};
    (void)co_await queue.send(std::move(failed));
    co_return;
  }
  std::shared_ptr<detail::FileDescriptor> file = std::move(**opened);
  std::uint64_t position = offset;
  const auto ex = co_await asio::this_coro::executor;
  qk_runtime::Future<PiecesRead> next = qk_runtime::spawn_future(ex, read_pieces(pool, file));
  for (;;) {
    auto read = co_await next.get();
    if (!read || !*read) {
      ErrorChain error = read ? std::move(read->error()) : ErrorChain(read.error());
      ChunkEntry failed{position, {}, std::move(error)};
      (void)co_await queue.send(std::move(failed));
      co_return;
    }
    if ((*read)->empty()) co_return;  // the end of the file
    // The next read runs on the pool while these pieces wait for room in the queue.
    next = qk_runtime::spawn_future(ex, read_pieces(pool, file));
    for (Bytes& piece : **read) {
      const std::size_t n = piece.size();
      ChunkEntry entry{position, std::move(piece), std::nullopt};
      if (!co_await queue.send(std::move(entry))) co_return;
      position += n;
    }
  }
}

// The transfer itself.
asio::awaitable<Result<void>> transfer(qk_transport::quic::Connection& connection, const std::filesystem::path& path,
                                       ClientEventSender& events, qk_runtime::BlockingPool& pool) {
  auto name = offered_name(path);
  if (!name) co_return fail(std::move(name.error()));

  auto blocking_task = [path] { return read_file_size(path); };
  auto size = co_await qk_runtime::run_blocking(pool, std::move(blocking_task));
  if (!size) co_return fail(size.error(), "size task");
  if (!*size) co_return fail(std::move(size->error()), "open file");
  const std::uint64_t total = **size;

  auto digest = co_await hash_file(pool, path);
  if (!digest) co_return fail(std::move(digest.error()), "hash file");

  auto opened = co_await connection.open_bi();
  if (!opened) co_return fail(opened.error(), "open stream");
  qk_transport::quic::BiStream stream = std::move(*opened);
  stream.send.set_priority(qk_transport::quic::StreamPriority::Bulk);  // after the session's own streams
  struct StreamGuard {
    qk_transport::quic::BiStream& s;
    ~StreamGuard() { close_stream(s); }
  } guard{stream};

  auto tagged =
      co_await qk_transport::framing::write_stream_kind_frame(stream.send, qk_proto::StreamKind::FileTransfer);
  if (!tagged) co_return fail(tagged.error(), "tag stream");

  FileMessage::Offer offer{};
  offer.name = *qk_proto::Bounded<qk_proto::MAX_FILE_NAME>::create(*name);
  offer.size = total;
  offer.sha256 = *digest;
  const FileMessage offer_message{std::move(offer)};
  auto offered = co_await qk_transport::framing::write_frame(stream.send, offer_message);
  if (!offered) co_return fail(offered.error(), "send offer");

  auto reply = co_await qk_transport::framing::read_frame<FileMessage>(stream.recv);
  if (!reply) co_return fail(reply.error(), "read offer reply");
  if (!*reply) co_return fail_msg("the peer closed the stream before replying");
  if ((*reply)->is<FileMessage::Reject>()) co_return fail_msg("the peer rejected the transfer");
  const auto* accept = (*reply)->get_if<FileMessage::Accept>();
  if (accept == nullptr) co_return fail_msg("unexpected reply to the file offer");
  const std::uint64_t offset = accept->offset;

  auto [queue_tx, queue_rx] = qk_runtime::bounded_channel<ChunkEntry>(CHUNK_QUEUE_CAPACITY);
  auto ex = co_await asio::this_coro::executor;
  // Stopped with this task, also when it is aborted.
  qk_runtime::ScopedTask reader(
      qk_runtime::TaskHandle::spawn(ex, read_file_chunks(path, offset, std::move(queue_tx), pool)));
  // Closing the queue makes a reader still running end at its next put.
  struct QueueGuard {
    qk_runtime::Receiver<ChunkEntry>& rx;
    ~QueueGuard() { rx.close(); }
  } queue_guard{queue_rx};

  for (;;) {
    std::optional<ChunkEntry> entry = co_await queue_rx.recv();
    if (!entry) break;
    if (entry->error) co_return fail(std::move(*entry->error), "read chunk");
    if (entry->data.size() > qk_proto::MAX_CHUNK_DATA) co_return fail_msg("chunk exceeds the wire limit");
    const std::uint64_t done = entry->position + entry->data.size();
    // The chunk's head, then the piece as read: the piece is not copied into a message first.
    const qk_proto::Bytes head = qk_proto::encode_file_chunk_head(entry->position, entry->data.size());
    auto sent = co_await qk_transport::framing::write_frame_parts(stream.send, head, entry->data);
    if (!sent) co_return fail(sent.error(), "send chunk");
    ClientEvent progress = ClientEvent::TransferProgress{done, total};
    (void)co_await send_event(events, std::move(progress));
  }

  const FileMessage done_message{FileMessage::Done{}};
  auto finished = co_await qk_transport::framing::write_frame(stream.send, done_message);
  if (!finished) co_return fail(finished.error(), "send done");
  (void)stream.send.finish();
  co_return Result<void>{};
}

}  // namespace

Result<std::string> offered_name(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // The last component, as a path's components are read: empty parts and "."
  // are skipped, so "dir/" and "dir/." name "dir"; ".." names nothing.
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= native.size()) {
    const std::size_t slash = native.find('/', pos);
    const std::size_t end = slash == std::string::npos ? native.size() : slash;
    const std::string_view part(native.data() + pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (last.empty() || last == ".." || !qk_runtime::is_valid_utf8(last)) {
    return fail_msg("invalid file name");
  }
  if (last.size() > qk_proto::MAX_FILE_NAME) return fail_msg("file name too long");
  return std::string(last);
}

Result<std::uint64_t> read_file_size(const std::filesystem::path& path) {
  auto file = detail::FileDescriptor::open_read(path);
  if (!file) return fail(std::move(file.error()));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return detail::fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail_msg("not a regular file");
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

using Digest = qk_crypto::Sha256::Digest;

// A piece of the file read on the pool: the buffer back, holding its bytes (none at the end
// of the file), or the reader's error.
using HashRead = qk_runtime::BlockingResult<Result<Bytes>>;

asio::awaitable<HashRead> read_hash_piece(qk_runtime::BlockingPool& pool, std::shared_ptr<detail::FileDescriptor> file,
                                          Bytes buf) {
  auto read_task = [file, buf = std::move(buf)]() mutable -> Result<Bytes> {
    buf.resize(HASH_READ_SIZE);
    auto n = file->read_some(buf);
    if (!n) return fail(std::move(n.error()));
    buf.resize(*n);
    return std::move(buf);
  };
  co_return co_await qk_runtime::run_blocking(pool, std::move(read_task));
}

}  // namespace

asio::awaitable<Result<Digest>> hash_file(qk_runtime::BlockingPool& pool, std::filesystem::path path) {
  using Opened = Result<std::shared_ptr<detail::FileDescriptor>>;
  auto open_task = [path]() -> Opened {
    auto file = detail::FileDescriptor::open_read(path);
    if (!file) return fail(std::move(file.error()));
    (void)::posix_fadvise(file->get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // read ahead of a file not yet cached
    return std::make_shared<detail::FileDescriptor>(std::move(*file));
  };
  auto opened = co_await qk_runtime::run_blocking(pool, std::move(open_task));
  if (!opened) co_return fail(opened.error());
  if (!*opened) co_return fail(std::move(opened->error()));
  std::shared_ptr<detail::FileDescriptor> file = std::move(**opened);

  // The next piece is read while the one before is hashed, both on the pool: the pass costs
  // the hash alone once the file is cached, and no thread waits for another.
  const auto ex = co_await asio::this_coro::executor;
  auto sha = std::make_unique<qk_crypto::Sha256>();
  Bytes spare;
  qk_runtime::Future<HashRead> next = qk_runtime::spawn_future(ex, read_hash_piece(pool, file, Bytes{}));
  for (;;) {
    HashRead read = co_await next.get();
    if (!read) co_return fail(read.error());
    if (!*read) co_return fail(std::move(read->error()));
    Bytes piece = std::move(**read);
    if (piece.empty()) co_return sha->finish();
    next = qk_runtime::spawn_future(ex, read_hash_piece(pool, file, std::move(spare)));
    auto hash_task = [sha = std::move(sha), piece = std::move(piece)]() mutable {
      sha->update(piece);
      return std::make_pair(std::move(sha), std::move(piece));
    };
    auto hashed = co_await qk_runtime::run_blocking(pool, std::move(hash_task));
    if (!hashed) co_return fail(hashed.error());
    sha = std::move(hashed->first);
    spare = std::move(hashed->second);
  }
}

asio::awaitable<void> send_file(qk_transport::quic::Connection connection, std::filesystem::path path,
                                ClientEventSender events, qk_runtime::BlockingPool& pool) {
  Result<void> sent = co_await transfer(connection, path, events, pool);
  std::optional<std::string> error;
  if (!sent) error = sent.error().chain();
  ClientEvent finished = ClientEvent::TransferFinished{std::move(error)};
  (void)co_await send_event(events, std::move(finished));
}

asio::awaitable<void> FileSendSlot::start(asio::any_io_executor ex, SendTask send, ClientEventSender& events) {
  std::optional<std::string_view> refusal;
  if (busy()) {
    refusal = TRANSFER_IN_PROGRESS;
  } else if (!send) {
    refusal = TRANSFER_UNAVAILABLE;
  }
  if (refusal) {
    ClientEvent refused = ClientEvent::TransferFinished{std::string(*refusal)};
    (void)co_await send_event(events, std::move(refused));
    co_return;
  }
  task_ = qk_runtime::TaskHandle::spawn(ex, send());
}

}  // namespace qk_client_core::transfer
