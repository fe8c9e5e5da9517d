// Sending one file to the other reri of a session.
//
//   // From the session's command handling, on its runtime (each side's send task):
//   FileSendSlot& slot = ...;                      // one per session
//   co_await slot.start(ex, [&] { return send_file(connection, path, events, pool); }, events);
//   ...
//   slot.abort();                                  // when the session ends
//
// A session starts its sends through its environment's transfer tasks, one at a time: its
// FileSendSlot refuses a send asked for while one runs. send_file measures and hashes the file
// on the blocking pool, opens a file stream, offers the file, waits for the answer and streams
// the content in chunks read by a blocking reader through a queue of four. The user learns
// everything through TransferProgress events and exactly one TransferFinished (none when the
// task is aborted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <qk_crypto/sha256.h>
#include <qk_runtime/task.h>
#include <qk_runtime/thread.h>
#include <qk_runtime/unique_function.h>
#include <qk_transport/quic/connection.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "qk_client_core/channels/events.h"
#include "qk_client_core/error.h"

namespace qk_client_core::transfer {

// The largest single read of file content, hence the largest chunk sent.
inline constexpr std::size_t CHUNK_SIZE = 131'072;
// Pieces read ahead of the network.
inline constexpr std::size_t CHUNK_QUEUE_CAPACITY = 4;
// Pieces filled by one read: one trip to the blocking pool brings the queue's worth, so
// the reader keeps ahead of a fast link.
inline constexpr std::size_t PIECES_PER_READ = CHUNK_QUEUE_CAPACITY;
// Pieces in which hash_file reads: large, so the hash pass before the offer is
// not spent in system calls.
inline constexpr std::size_t HASH_READ_SIZE = 1'048'576;

// What a send request is answered with while the session's send still runs, and in a
// session that has no way to send files.
inline constexpr std::string_view TRANSFER_IN_PROGRESS = "a transfer is already in progress";
inline constexpr std::string_view TRANSFER_UNAVAILABLE = "file transfer is not available";

// The name offered for `path`: its last component as UTF-8 of at most
// MAX_FILE_NAME bytes. Fails with "invalid file name" (no last component,
// the component "..", or not UTF-8) or "file name too long".
Result<std::string> offered_name(const std::filesystem::path& path);

// Blocking: the length of the regular file at `path`; fails with the system's error when it
// cannot be opened, and a directory or device with "not a regular file" (reading it would not
// end or not give its content).
Result<std::uint64_t> read_file_size(const std::filesystem::path& path);
// The SHA-256 of the whole content, read in pieces of HASH_READ_SIZE on `pool` while the
// piece before is hashed there: at most two of its tasks at a time, and no thread of its
// own. Fails with the reader's error. `pool` must outlive the pass.
asio::awaitable<Result<qk_crypto::Sha256::Digest>> hash_file(qk_runtime::BlockingPool& pool,
                                                             std::filesystem::path path);

// One outgoing transfer from start to end; see above. `pool` must outlive the
// task. Runs on the session's single-threaded runtime.
asio::awaitable<void> send_file(qk_transport::quic::Connection connection, std::filesystem::path path,
                                ClientEventSender events, qk_runtime::BlockingPool& pool);

// The one outgoing transfer of a session, on the host's side and the viewer's alike.
class FileSendSlot {
 public:
  // The session's transfer of one path (its own TransferFinished included), made only
  // when it starts; empty where the session cannot send files.
  using SendTask = qk_runtime::UniqueFunction<asio::awaitable<void>()>;

  // Starts `send` as a task of its own on `ex`, unless the one started before
  // is still running or there is no `send`: then it sends TransferFinished
  // with TRANSFER_IN_PROGRESS or TRANSFER_UNAVAILABLE (waiting for room) and
  // drops the path.
  asio::awaitable<void> start(asio::any_io_executor ex, SendTask send, ClientEventSender& events);
  bool busy() const { return !task_.finished(); }
  // Stops a running transfer without an event (the session is over).
  void abort() { task_.abort(); }

 private:
  qk_runtime::TaskHandle task_;
};

}  // namespace qk_client_core::transfer
