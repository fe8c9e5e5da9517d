// What a crash leaves of an incoming file: a receive killed at each of its file steps in
// turn, what the next receive makes of what was left, and the order in which the content and
// the names reach the disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <qk_crypto/sha256.h>
#include <temp_dir.h>

#include "qk_client_core/transfer/file_receive.h"
#include "qk_client_core/transfer/file_send.h"
#include "support/file_steps.h"
#include "transfer/partial_file.h"

namespace qk_client_core::transfer {
namespace {

namespace fs = std::filesystem;
using qk_client_core::testing::FileStep;
using Bytes = std::vector<std::uint8_t>;

Bytes received_content(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return b;
}

Bytes content_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every file of `folder` by name, with its content.
std::map<std::string, Bytes> files_in(const fs::path& folder) {
  std::map<std::string, Bytes> out;
  for (const auto& entry : fs::directory_iterator(folder)) out[entry.path().filename().string()] = content_of(entry);
  return out;
}

// One whole receive of `name` into `folder` by the blocking steps receive_file runs, in
// pieces of the size the sender sends; the name it ends under, or none.
std::optional<fs::path> receive_whole(const fs::path& folder, const std::string& name, const Bytes& content) {
  const fs::path wanted = folder / name;
  auto final_path = unique_destination_name(wanted);
  if (!final_path) return std::nullopt;
  auto partial = detail::create_partial_file(wanted, *final_path, qk_crypto::Sha256::of(content));
  if (!partial) return std::nullopt;
  for (std::size_t at = 0; at < content.size(); at += CHUNK_SIZE) {
    const std::size_t n = std::min(CHUNK_SIZE, content.size() - at);
    if (!detail::write_chunk(*partial, std::span<const std::uint8_t>(content.data() + at, n))) return std::nullopt;
  }
  auto finished = detail::finish_received_file(std::move(*partial));
  if (!finished) return std::nullopt;
  return *finished;
}

bool same_file(const FileStep& step, const struct stat& st) {
  return step.device == st.st_dev && step.inode == st.st_ino;
}

// A kill at any file step of a receive leaves nothing, a partial file or the received file
// whole, never a file the next receive of that name cannot use: that one takes over or
// replaces what was left, and afterwards the folder holds only received files, each whole.
TEST(ReceivedFileCrash, AKillAtAnyStepLeavesWhatTheNextReceiveOfTheNameFinishes) {
  const Bytes first = received_content(3 * CHUNK_SIZE + 1000, 1);
  const Bytes second = received_content(2 * CHUNK_SIZE + 10, 2);
  std::size_t steps = 0;
  {
    qk_test::TempDir scratch("qk-kill");
    steps = qk_client_core::testing::file_steps_of([&] {
              ASSERT_TRUE(receive_whole(scratch.path(), "big.bin", first));
            }).size();
  }
  ASSERT_GT(steps, 0u);
  std::size_t at = 0;
  for (;; ++at) {
    SCOPED_TRACE("killed before file step " + std::to_string(at));
    qk_test::TempDir dir("qk-kill");
    const fs::path d = dir.path();
    if (!qk_client_core::testing::killed_at_step(at, [&] { (void)receive_whole(d, "big.bin", first); })) break;
    for (const auto& [name, content] : files_in(d)) {
      if (name == "big.bin") {
        EXPECT_EQ(content, first) << "a received name over missing content";
      } else {
        EXPECT_EQ(name, "big.qkpart");
      }
    }
    const bool arrived = fs::exists(d / "big.bin");

    auto next = receive_whole(d, "big.bin", second);
    ASSERT_TRUE(next);
    std::map<std::string, Bytes> want{{next->filename().string(), second}};
    if (arrived) want["big.bin"] = first;
    EXPECT_EQ(files_in(d), want) << "only received files are left, each whole";
  }
  EXPECT_EQ(at, steps) << "a kill came before every file step";
}

// The received file keeps the partial mark for a moment after its move: a file whose own name
// is a partial name, killed in that moment, is never taken for a partial file by the receive
// that next uses that partial name.
TEST(ReceivedFileCrash, AReceivedFileNamedLikeAPartialFileIsNeverTakenOver) {
  const Bytes first = received_content(5000, 3);
  const Bytes second = received_content(7000, 4);
  std::vector<FileStep> steps;
  {
    qk_test::TempDir scratch("qk-kill");
    steps = qk_client_core::testing::file_steps_of(
        [&] { ASSERT_TRUE(receive_whole(scratch.path(), "notes.qkpart", first)); });
  }
  const auto unmark =
      std::find_if(steps.begin(), steps.end(), [](const FileStep& s) { return s.call == "fremovexattr"; });
  ASSERT_NE(unmark, steps.end());
  qk_test::TempDir dir("qk-kill");
  const fs::path d = dir.path();
  ASSERT_TRUE(qk_client_core::testing::killed_at_step(static_cast<std::size_t>(unmark - steps.begin()),
                                                      [&] { (void)receive_whole(d, "notes.qkpart", first); }));
  ASSERT_EQ(content_of(d / "notes.qkpart"), first);

  auto next = receive_whole(d, "notes.bin", second);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, d / "notes.bin");
  EXPECT_EQ(files_in(d), (std::map<std::string, Bytes>{{"notes.qkpart", first}, {"notes.bin", second}}));
}

// The content is flushed to the disk before the final name appears, and the folder after it,
// so a power cut cannot leave a finished name over missing data; the mark goes last.
TEST(ReceivedFileCrash, TheContentReachesTheDiskBeforeItsNameAndTheNameAfter) {
  const Bytes content = received_content(CHUNK_SIZE + 77, 5);
  qk_test::TempDir dir("qk-sync");
  std::optional<fs::path> received;
  const auto steps =
      qk_client_core::testing::file_steps_of([&] { received = receive_whole(dir.path(), "report.pdf", content); });
  ASSERT_TRUE(received);
  struct stat file {};
  struct stat folder {};
  ASSERT_EQ(::stat(received->c_str(), &file), 0);
  ASSERT_EQ(::stat(dir.path().c_str(), &folder), 0);

  const auto named = std::find_if(steps.begin(), steps.end(), [&](const FileStep& s) {
    return (s.call == "renameat2" || s.call == "link") && s.name == received->string();
  });
  ASSERT_NE(named, steps.end()) << "no step gave the file its final name";
  const auto flushed = [&](auto from, auto to, const struct stat& st) {
    return std::any_of(
        from, to, [&](const FileStep& s) { return (s.call == "fsync" || s.call == "fdatasync") && same_file(s, st); });
  };
  EXPECT_TRUE(flushed(steps.begin(), named, file)) << "the content was not flushed before the final name";
  EXPECT_TRUE(flushed(named + 1, steps.end(), folder)) << "the folder was not flushed after the final name";
  EXPECT_TRUE(std::any_of(named + 1, steps.end(), [&](const FileStep& s) {
    return s.call == "fremovexattr" && same_file(s, file);
  })) << "the partial mark came off before the final name";
}

}  // namespace
}  // namespace qk_client_core::transfer
