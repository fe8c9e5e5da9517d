// Receiving the files the other reri of a session sends.
//
//   // The host: one acceptor per session, on the session's runtime.
//   auto acceptor = qk_runtime::TaskHandle::spawn(ex,
//       accept_host_file_streams(peer, file_policy_cell, events, runtime.blocking_pool()));
//
//   // The viewer's own acceptor, for a stream tagged FileTransfer:
//   FileReceiveSlot files(destination_folder());
//   files.offer(ex, std::move(stream), *policy_cell, events, pool);
//
// receive_file reads the offer, applies this reri's policy, picks a free name
// in the destination folder, writes the content into a partial file created
// exclusively (never over an existing file) while hashing it, checks the
// digest and moves the partial file to its final name without replacing
// anything. It counts the bytes and fails as soon as the peer sends more than
// it offered. A receive that fails or is aborted removes its partial file; one
// that was killed leaves it for the next receive of that name to take over.
// Progress and exactly one TransferFinished go to the UI (none when the task is
// aborted); nothing is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qk_runtime/clock.h>
#include <qk_runtime/task.h>
#include <qk_runtime/thread.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/stream.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "qk_client_core/channels/events.h"
#include "qk_client_core/channels/file_transfer_policy.h"
#include "qk_client_core/session/locked_cell.h"

namespace qk_client_core::transfer {

// This reri's policy for incoming files, shared with its session.
using FilePolicyCell = LockedCell<FileTransferPolicy>;

inline constexpr const char* PARTIAL_EXTENSION = "qkpart";
// A receive that hears nothing from the sender for this long fails and frees its slot.
inline constexpr std::chrono::seconds TRANSFER_STALL_TIMEOUT{15};
// Numbered names tried after the name itself.
inline constexpr unsigned MAX_NAME_NUMBER = 9999;
// The longest file name, in bytes, the local file systems take. An offered
// name may be a byte longer, and the numbered and partial names add to it:
// their stems are shortened to fit.
inline constexpr std::size_t MAX_SAVED_NAME = 255;
// The fewest stem bytes a shortened name keeps beside its extension.
inline constexpr std::size_t MIN_FITTED_STEM = 8;

// The folder received files go to: the user's Downloads folder
// ($XDG_DOWNLOAD_DIR when absolute, else XDG_DOWNLOAD_DIR of user-dirs.dirs
// in $XDG_CONFIG_HOME or ~/.config, else ~/Downloads), else the system's
// temporary folder. A receive makes the folder when it is missing.
std::filesystem::path destination_folder();

// Whether the policy accepts an offered name and size (the name is UTF-8).
bool policy_accepts(const FileTransferPolicy& policy, std::string_view name, std::uint64_t size);

// The file name an offered name is saved under: its last component, where
// both '/' and '\' separate components, with every bidirectional control
// replaced by '_' and the stem shortened to fit MAX_SAVED_NAME. None for an
// empty component, "." or "..", and for a name holding NUL or another control
// character. `name` is UTF-8.
std::optional<std::string> received_file_name(std::string_view name);

// The stem, the number (" (n)" or empty) and ".extension", the stem cut back
// at a UTF-8 boundary so the whole fits MAX_SAVED_NAME bytes. An extension too
// long to leave MIN_FITTED_STEM bytes is treated as part of the stem.
std::string fitted_name(std::string_view stem, std::string_view number, std::optional<std::string_view> extension);

// The partial file's path for a final path: the extension replaced by
// "qkpart", or ".qkpart" appended when the name has none, the stem shortened
// to fit.
std::filesystem::path partial_path(const std::filesystem::path& final_path);

// A path in the same folder under which nothing exists yet: `path` itself,
// else the stem, " (n)" and the extension for n from 1 to 9999 (the stem
// shortened to fit). None when all are taken.
std::optional<std::filesystem::path> unique_destination_name(const std::filesystem::path& path);

// One incoming transfer on a stream whose FileTransfer tag was read.
// Each wait for the sender's next frame ends after TRANSFER_STALL_TIMEOUT on `clock`.
asio::awaitable<void> receive_file(qk_transport::quic::BiStream stream, FileTransferPolicy policy,
                                   std::filesystem::path folder, ClientEventSender events,
                                   qk_runtime::BlockingPool& pool,
                                   std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock());

// Answers a file stream that arrives while a receive runs: reads one frame,
// writes Reject and closes the stream. Sends no event.
asio::awaitable<void> refuse_busy_transfer(qk_transport::quic::BiStream stream);

// At most one receive at a time for one session.
class FileReceiveSlot {
 public:
  explicit FileReceiveSlot(std::filesystem::path folder,
                           std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock())
      : folder_(std::move(folder)), clock_(std::move(clock)) {}

  // Starts receive_file with a copy of the policy in force, or, while the
  // last one runs, refuse_busy_transfer as a detached task.
  void offer(const asio::any_io_executor& ex, qk_transport::quic::BiStream stream, const FilePolicyCell& policy,
             ClientEventSender events, qk_runtime::BlockingPool& pool);
  bool busy() const { return !task_.finished(); }
  void abort() { task_.abort(); }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<qk_runtime::Clock> clock_;
  qk_runtime::TaskHandle task_;
};

// The host's acceptor: takes the streams the viewer opens, keeps those tagged
// FileTransfer and runs one receive at a time; ends (aborting a running
// receive) when accepting fails. `pool` must outlive the task.
asio::awaitable<void> accept_host_file_streams(qk_transport::quic::Connection connection,
                                               std::shared_ptr<FilePolicyCell> policy, ClientEventSender events,
                                               qk_runtime::BlockingPool& pool,
                                               std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock());

// Ends a stream this side is done with: finishes its sending half and tells
// the peer to stop sending.
void close_stream(qk_transport::quic::BiStream& stream);

}  // namespace qk_client_core::transfer
