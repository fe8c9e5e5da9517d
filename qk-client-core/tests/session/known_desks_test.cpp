/*
 * Exercises a file store that remembers which key each desk showed, as a JSON object from decimal
 * desk id to lower-case hex fingerprint. Checking a desk reads the file, compares, and on a first
 * contact writes a new file through a temporary one and a rename; looking a desk up stops after
 * the comparison. Each test gets its own folder on disk and judges both the returned outcome and
 * the exact bytes left behind. Refused, malformed or unreadable stores must come out unchanged,
 * and the read-compare-write sequence has to hold when threads pin at once.
 */
#include "session/known_desks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qk_client_core/error.h"

namespace qk_client_core {
namespace {

namespace fs = std::filesystem;
using Fingerprint = std::array<std::uint8_t, KEY_FINGERPRINT_LENGTH>;

// Each byte is the seed plus seven times its index, cut to 8 bits: seed 1 gives 1, 8, 15 and so
// on, while seed 0xC3 wraps past 255 on the way. Two different seeds differ in every byte, so they
// can never pass for the same key.
Fingerprint fingerprint_of(std::uint8_t seed) {
  Fingerprint f{};
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(seed + i * 7);
  return f;
}

// The store folder dir_ is a child of root_ and is not created here, so a test can tell whether
// the code under test made it. Tests may point dir_ elsewhere below root_ and still be cleaned up.
class KnownDesksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the name keep test processes that run at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("qk-known-desks-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
    dir_ = root_ / "data";
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path file() const { return dir_ / KNOWN_DESKS_FILE; }
  fs::path temp() const { return dir_ / KNOWN_DESKS_TEMP_FILE; }

  // Binary mode keeps the bytes as they are, since the tests compare exact content. A file that
  // cannot be opened reads as an empty string, the same as an empty file.
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Creates the folder first, because most tests that plant a store do so before any pin has made
  // it. Existing content is cut off, not appended to.
  void write(const fs::path& p, const std::string& text) const {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // For tests that expect the check to succeed. An error is recorded as a failure with its chain,
  // and Changed then stands in, so it cannot pass for a pin or a match. Tests that expect an error
  // call check_known_reri directly.
  KnownReriOutcome check(std::uint64_t id, const Fingerprint& f) const {
    auto r = check_known_reri(dir_, qk_proto::ReriId{id}, f);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain());
    return r.value_or(KnownReriOutcome::Changed);
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(KnownDesksTest, FirstContactPinsThenMatchesThenRefusesAnotherKey) {
  dir_ = root_ / "a" / "b" / "data";  // parents created on the first pin
  Fingerprint f{};
  // A first byte of 0xAB and then 1, 2, 3 up to 31 shows both halves of the hex form: letters in
  // lower case and small values padded to two digits, as in "ab0102".
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i == 0 ? 0xAB : i);

  EXPECT_EQ(check(42, f), KnownReriOutcome::NewlyPinned);
  // Two-space indent and no line break after the closing brace; the comparison is on the whole
  // text.
  const std::string expected = "{\n  \"42\": \"ab0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\"\n}";
  EXPECT_EQ(read(file()), expected);
  EXPECT_FALSE(fs::exists(temp()));

  EXPECT_EQ(check(42, f), KnownReriOutcome::Matches);
  EXPECT_EQ(check(42, fingerprint_of(9)), KnownReriOutcome::Changed);
  // Neither outcome touches the file, and a changed key stays changed.
  EXPECT_EQ(read(file()), expected);
  // Asking again with the refused key shows that the first refusal did not pin it; the next line
  // shows the original key is still accepted.
  EXPECT_EQ(check(42, fingerprint_of(9)), KnownReriOutcome::Changed);
  EXPECT_EQ(check(42, f), KnownReriOutcome::Matches);
}

// Looking a key up never writes: a desk seen for the first time stays unknown
// (and the store absent) until a check pins it.
TEST_F(KnownDesksTest, LookUpComparesWithoutPinning) {
  // Same scheme as the fixture's check, but for the call that only reads.
  const auto look_up = [&](std::uint64_t id, const Fingerprint& f) {
    auto r = look_up_known_reri(dir_, qk_proto::ReriId{id}, f);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain());
    return r.value_or(KnownKey::Changed);
  };
  EXPECT_EQ(look_up(42, fingerprint_of(1)), KnownKey::Unknown);
  // The second look-up would say Matches if the first one had stored the key.
  EXPECT_EQ(look_up(42, fingerprint_of(1)), KnownKey::Unknown);
  EXPECT_FALSE(fs::exists(dir_)) << "a look-up created the data folder";

  EXPECT_EQ(check(42, fingerprint_of(1)), KnownReriOutcome::NewlyPinned);
  const std::string pinned = read(file());
  struct Case {
    std::uint64_t id;
    std::uint8_t key;
    KnownKey expected;
  };
  for (const Case& c :
       {Case{42, 1, KnownKey::Matches}, Case{42, 2, KnownKey::Changed}, Case{43, 1, KnownKey::Unknown}}) {
    // The key is a std::uint8_t, which a stream would print as a character, so it is widened to
    // int for the trace.
    SCOPED_TRACE(::testing::Message() << c.id << "/" << int{c.key});
    EXPECT_EQ(look_up(c.id, fingerprint_of(c.key)), c.expected);
    EXPECT_EQ(read(file()), pinned);
  }

  // A broken store fails the look-up as it fails a check, and stays as it is.
  write(file(), "{\"42\": 5}");
  auto broken = look_up_known_reri(dir_, qk_proto::ReriId{42}, fingerprint_of(1));
  ASSERT_FALSE(broken.has_value());
  // rfind with start position 0 can only find the prefix at the very beginning, so a result of 0
  // means "starts with". The text after the prefix is left open here.
  EXPECT_EQ(broken.error().chain().rfind("known_desks.json is malformed: ", 0), 0u) << broken.error().chain();
  EXPECT_EQ(read(file()), "{\"42\": 5}");
}

// The stored text is this very fingerprint with its hex letters raised, for example "C3" for "c3".
// It counts as a changed key, and the file is not normalised, so a hand-edited entry has to use
// lower case.
TEST_F(KnownDesksTest, StoredValuesCompareByteForByte) {
  const Fingerprint f = fingerprint_of(0xC3);
  std::string upper = fingerprint_hex(f);
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string content = "{\"7\": \"" + upper + "\"}";
  write(file(), content);

  EXPECT_EQ(check(7, f), KnownReriOutcome::Changed);
  EXPECT_EQ(read(file()), content);
}

// Names sort as text and not as numbers: "10", "1234567890123" and "18446744073709551615" share a
// first character and are ordered by the second, and "9" comes last although it is the smallest
// id. The pins are made in another order to show that insertion order has no effect.
TEST_F(KnownDesksTest, MembersAreSortedByNameInByteOrderWithDecimalNames) {
  EXPECT_EQ(check(9, fingerprint_of(1)), KnownReriOutcome::NewlyPinned);
  EXPECT_EQ(check(10, fingerprint_of(2)), KnownReriOutcome::NewlyPinned);
  // The largest 64-bit unsigned value; a detour through a signed or floating type would change its
  // digits.
  EXPECT_EQ(check(18446744073709551615ull, fingerprint_of(3)), KnownReriOutcome::NewlyPinned);
  EXPECT_EQ(check(1234567890123, fingerprint_of(4)), KnownReriOutcome::NewlyPinned);

  const std::string expected =
      "{\n"
      "  \"10\": \"" +
      fingerprint_hex(fingerprint_of(2)) +
      "\",\n"
      "  \"1234567890123\": \"" +
      fingerprint_hex(fingerprint_of(4)) +
      "\",\n"
      "  \"18446744073709551615\": \"" +
      fingerprint_hex(fingerprint_of(3)) +
      "\",\n"
      "  \"9\": \"" +
      fingerprint_hex(fingerprint_of(1)) +
      "\"\n"
      "}";
  EXPECT_EQ(read(file()), expected);
}

TEST_F(KnownDesksTest, EntriesWrittenByHandAreKeptOnTheNextPin) {
  // Foreign names and odd spacing survive a rewrite; only the layout changes.
  write(file(), "{ \"00 1\" : \"x\",\"5\":\"" + fingerprint_hex(fingerprint_of(5)) + "\" }");
  EXPECT_EQ(check(5, fingerprint_of(5)), KnownReriOutcome::Matches);
  EXPECT_EQ(check(6, fingerprint_of(6)), KnownReriOutcome::NewlyPinned);
  const auto doc = nlohmann::json::parse(read(file()));
  // The foreign entry, desk 5 and the new desk 6. Neither the name "00 1" nor the value "x" has
  // the form of a real entry, yet loading accepts them, because a value only needs to be a string.
  EXPECT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc["00 1"], "x");
  EXPECT_EQ(doc["5"], fingerprint_hex(fingerprint_of(5)));
}

TEST_F(KnownDesksTest, MalformedStoreIsRefusedAndLeftUntouched) {
  // Several of the texts below begin with a good entry for desk 1. A reader that kept what it had
  // parsed before the damage would answer Matches for that desk instead of failing.
  const std::string pinned = fingerprint_hex(fingerprint_of(1));
  const std::vector<std::string> contents = {
      "",
      "   \n",
      "{\"1\": \"" + pinned + "\"} trailing",
      "{\"1\": \"" + pinned + "\"}{}",
      "[\"1\"]",
      "\"1\"",
      "{\"1\": \"" + pinned + "\", \"2\": 5}",
      "{\"1\": \"" + pinned + "\", \"2\": null}",
      "{\"1\": {\"k\": \"v\"}}",
      "{\"1\": \"" + pinned + "\", \"1\": \"" + fingerprint_hex(fingerprint_of(2)) + "\"}",
      "{\"1\": \"" + pinned + "\"",
      "\xff\xfe{}",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    write(file(), content);
    // For the new desk a lenient reader would pin and rewrite the file, losing whatever it had not
    // understood. Both ids must therefore fail before anything is written, the temporary file
    // included.
    for (const std::uint64_t id : {1ull, 3ull}) {  // a desk it holds, and a new one
      auto r = check_known_reri(dir_, qk_proto::ReriId{id}, fingerprint_of(1));
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().root_message(), nullptr);
      EXPECT_EQ(r.error().chain().rfind("known_desks.json is malformed: ", 0), 0u) << r.error().chain();
      EXPECT_EQ(read(file()), content);
      EXPECT_FALSE(fs::exists(temp()));
    }
  }
}

// Shows how the error's views differ. A malformed store gives one message, so chain and debug
// agree. A failed read has two levels: plain gives the step alone, chain joins step and cause with
// a colon, and elements lists them from the outside in.
TEST_F(KnownDesksTest, ErrorsRenderWithTheStepAndReachTheErrorChain) {
  write(file(), "{\"1\": 5}");
  auto r = check_known_reri(dir_, qk_proto::ReriId{1}, fingerprint_of(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), "known_desks.json is malformed: entry \"1\" is not a string");
  EXPECT_EQ(r.error().debug(), "known_desks.json is malformed: entry \"1\" is not a string");

  // The regular file has to go first, since create_directories fails when something other than a
  // directory has that name.
  fs::remove(file());
  fs::create_directories(file());  // a directory in place of the file cannot be read
  r = check_known_reri(dir_, qk_proto::ReriId{1}, fingerprint_of(1));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().root_is<IoError>());
  EXPECT_EQ(r.error().plain(), "read known_desks.json");
  const IoError io = *r.error().root_as<IoError>();
  EXPECT_EQ(io.code, std::errc::is_a_directory);
  EXPECT_EQ(r.error().chain(), "read known_desks.json: " + to_string(io));
  EXPECT_EQ(r.error().elements(), (std::vector<std::string>{"read known_desks.json", to_string(io)}));
}

TEST_F(KnownDesksTest, UnreadableStoreFailsAndLaterChecksStillWork) {
  write(file(), "{}");
  // Mode 0 stops the file from being opened but not from being deleted, which depends on the
  // folder's permissions, so TearDown can still remove it.
  ASSERT_EQ(::chmod(file().c_str(), 0), 0);
  if (::geteuid() == 0) {
    // Permissions do not stop the superuser; a directory in the file's place does.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(file());
    // The child makes the directory non-empty, so a plain remove or a rename of a file over it
    // could not clear it away.
    fs::create_directories(file() / "x");
  }
  auto r = check_known_reri(dir_, qk_proto::ReriId{1}, fingerprint_of(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().root_is<IoError>());
  EXPECT_EQ(r.error().plain(), "read known_desks.json");
  // An unreadable store must not be treated as a missing one; that would start a fresh store and
  // forget the pins.
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(temp()));

  // The failure did not leave the process-wide lock held.
  dir_ = root_ / "other";
  // A lock still held would block this call forever instead of failing it. The new folder keeps
  // the unreadable store out of the way.
  EXPECT_EQ(check(1, fingerprint_of(1)), KnownReriOutcome::NewlyPinned);
}

// Uses the inode number to tell a replaced file from a rewritten one. The new file is created
// while the old one still exists, so the two cannot share a number.
TEST_F(KnownDesksTest, StoreIsReplacedThroughTheTemporaryFile) {
  EXPECT_EQ(check(1, fingerprint_of(1)), KnownReriOutcome::NewlyPinned);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);

  // A leftover temporary file from an earlier failure is simply overwritten.
  write(temp(), std::string(100000, 'z'));
  // The leftover is far longer than the new store. Without truncation its tail would follow the
  // JSON, and the parse below would fail.
  EXPECT_EQ(check(2, fingerprint_of(2)), KnownReriOutcome::NewlyPinned);
  EXPECT_FALSE(fs::exists(temp()));
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file was renamed in, not rewritten in place
  EXPECT_EQ(nlohmann::json::parse(read(file())).size(), 2u);

  // When the temporary file cannot be written the store stays as it was.
  const std::string kept = read(file());
  // A directory under the temporary name cannot be opened for writing, and its child keeps a plain
  // remove from clearing it. The pin of desk 3 therefore fails before the rename.
  fs::create_directories(temp() / "busy");
  auto r = check_known_reri(dir_, qk_proto::ReriId{3}, fingerprint_of(3));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().root_is<IoError>());
  // The step names the store and not the temporary file, although the latter is what could not be
  // written.
  EXPECT_EQ(r.error().plain(), "write known_desks.json");
  EXPECT_EQ(read(file()), kept);
  fs::remove_all(temp());
  // NewlyPinned, not Matches: the failed attempt left no memory of desk 3 behind.
  EXPECT_EQ(check(3, fingerprint_of(3)), KnownReriOutcome::NewlyPinned);
}

// Each pin reads the whole store and writes it back with one more entry. If two threads read the
// same state, the later rename would drop the other's entry, so the whole sequence has to be
// serialised. Counting entries afterwards reveals a lost one, even when each call reported
// success.
TEST_F(KnownDesksTest, ConcurrentFirstContactsAreAllKept) {
  constexpr int per_thread = 40;
  // Holds both threads back until both exist, so that their pins overlap, the creation of the
  // folder included.
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  auto worker = [&](std::uint64_t base) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < per_thread; ++i) {
      const std::uint64_t id = base + static_cast<std::uint64_t>(i);
      // The seed is the id cut to 8 bits, so 1000 gives 232. The final loop derives the same key
      // from the id again, and nothing has to be passed between the threads.
      auto r = check_known_reri(dir_, qk_proto::ReriId{id}, fingerprint_of(static_cast<std::uint8_t>(id)));
      if (!r || *r != KnownReriOutcome::NewlyPinned) ++failures;
    }
  };
  // The ranges 1000 to 1039 and 2000 to 2039 do not meet, so each check is a first contact and
  // must return NewlyPinned.
  std::thread a(worker, 1000);
  std::thread b(worker, 2000);
  go = true;
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);

  const auto doc = nlohmann::json::parse(read(file()));
  EXPECT_EQ(doc.size(), 2u * per_thread);
  for (const std::uint64_t base : {1000ull, 2000ull}) {
    for (int i = 0; i < per_thread; ++i) {
      const std::uint64_t id = base + static_cast<std::uint64_t>(i);
      EXPECT_EQ(check(id, fingerprint_of(static_cast<std::uint8_t>(id))), KnownReriOutcome::Matches);
    }
  }
}

}  // namespace
}  // namespace qk_client_core
