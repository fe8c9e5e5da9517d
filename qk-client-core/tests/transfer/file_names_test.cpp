// The name rules of file transfers: what a sender offers, what a receiver's
// policy accepts, where a received name may land and which free names are
// picked.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <qk_runtime/known_folders.h>
#include <qk_runtime/utf8.h>
#include <temp_dir.h>

#include "qk_client_core/transfer/file_receive.h"
#include "qk_client_core/transfer/file_send.h"
#include "support/file_steps.h"
#include "transfer/partial_file.h"

namespace qk_client_core::transfer {
namespace {

TEST(OfferedNameTest, TakesTheLastComponentAndCountsBytes) {
  struct Case {
    std::string path;
    std::string result;  // the name, or the error text
    bool ok;
  };
  const std::string n256(256, 'a');
  std::string three_byte_100;
  for (int i = 0; i < 100; ++i) three_byte_100 += "\xE2\x82\xAC";  // 300 bytes
  const Case cases[] = {
      {"/home/ada/report.pdf", "report.pdf", true},
      {"dir/", "dir", true},
      {"dir/./", "dir", true},
      {"/tmp/" + n256, n256, true},
      {"/tmp/" + n256 + "b", "file name too long", false},
      {"/tmp/" + three_byte_100, "file name too long", false},
      {"", "invalid file name", false},
      {"/", "invalid file name", false},
      {"a/..", "invalid file name", false},
      {"..", "invalid file name", false},
      {"/tmp/bad\xFFname", "invalid file name", false},
  };
  for (const auto& c : cases) {
    auto got = offered_name(c.path);
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *got : got.error().chain(), c.result) << c.path;
  }
}

TEST(PolicyTest, SizeSeparatorAndExtensionRules) {
  FileTransferPolicy pdf_only{1000, {"pdf"}, false};
  FileTransferPolicy all{1000, {}, true};
  FileTransferPolicy off{0, {}, false};
  struct Case {
    const FileTransferPolicy* policy;
    const char* name;
    std::uint64_t size;
    bool accepted;
  };
  const Case cases[] = {
      {&pdf_only, "a.pdf", 1000, true},   {&pdf_only, "a.pdf", 1001, false},
      {&pdf_only, "Report.PDF", 1, true}, {&pdf_only, "report", 1, false},
      {&pdf_only, "report.", 1, false},   {&pdf_only, ".pdf", 1, true},
      {&pdf_only, "dir/b.pdf", 1, false}, {&pdf_only, "dir\\b.pdf", 1, false},
      {&pdf_only, "b.pdfx", 1, false},    {&all, "dir/b.exe", 1, true},
      {&all, "x", 1001, false},           {&off, "a.pdf", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy_accepts(*c.policy, c.name, c.size), c.accepted) << c.name << " " << c.size;
  }
}

TEST(ReceivedNameTest, NeverLeavesTheDestinationFolder) {
  struct Case {
    std::string name;
    std::optional<std::string> saved;
  };
  const Case cases[] = {
      {"b.pdf", "b.pdf"},
      {"dir/b.pdf", "b.pdf"},
      {"../../etc/evil.pdf", "evil.pdf"},
      {"..\\..\\evil.pdf", "evil.pdf"},
      {"/abs/path.pdf", "path.pdf"},
      {"dir/", "dir"},
      {"..", std::nullopt},
      {"dir/..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {std::string("a\0b.pdf", 7), std::nullopt},
      {"a\nb.pdf", std::nullopt},
      {"a\x7F.pdf", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(received_file_name(c.name), c.saved) << c.name;
}

// A name that reorders itself when shown cannot pose as another: every
// bidirectional control is saved as '_'.
TEST(ReceivedNameTest, BidirectionalControlsAreReplaced) {
  struct Case {
    std::string name;
    std::string saved;
  };
  const Case cases[] = {
      {"photo\u202Egpj.exe", "photo_gpj.exe"},                 // right-to-left override
      {"a\u202Ab\u202Bc\u202Cd\u202De.txt", "a_b_c_d_e.txt"},  // embeddings, pop, left-to-right override
      {"\u2066x\u2067y\u2068z\u2069.txt", "_x_y_z_.txt"},      // isolates
      {"m\u200Eo\u200Fp\u061C.txt", "m_o_p_.txt"},             // marks
      {"dir/\u202Efdp.exe", "_fdp.exe"},
      // Other text outside ASCII stays as it is, neighbours of the controls included.
      {"r\u00e9sum\u00e9 \u202F\u2065\u2070 \u05d0.pdf", "r\u00e9sum\u00e9 \u202F\u2065\u2070 \u05d0.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(received_file_name(c.name), c.saved) << c.name;
}

bool valid_utf8(const std::string& s) { return qk_runtime::is_valid_utf8(s); }

// Names of 249 to 256 bytes are valid offers; the saved, numbered and partial
// names built from them all fit a file system's 255 bytes, cut only between
// characters and keeping the extension.
TEST(ReceivedNameTest, LongNamesAreShortenedToFit) {
  std::string euros;
  for (int i = 0; i < 84; ++i) euros += "\u20ac";  // 252 bytes
  struct Case {
    std::string name;
    std::string extension;  // what the saved names end with
  };
  std::vector<Case> cases;
  for (std::size_t length = 249; length <= 256; ++length) {
    cases.push_back({std::string(length - 4, 'a') + ".pdf", ".pdf"});
    cases.push_back({std::string(length, 'n'), ""});
  }
  cases.push_back({euros + ".pdf", ".pdf"});  // 256 bytes, three to a character
  cases.push_back({"\u00e9" + euros + ".c", ".c"});
  cases.push_back({"a." + std::string(254, 'x'), ""});  // an "extension" with no room beside it
  for (const auto& c : cases) {
    auto saved = received_file_name(c.name);
    ASSERT_TRUE(saved) << c.name;
    EXPECT_LE(saved->size(), MAX_SAVED_NAME) << c.name;
    EXPECT_TRUE(valid_utf8(*saved)) << c.name;
    if (c.name.size() <= MAX_SAVED_NAME) {
      EXPECT_EQ(*saved, c.name);
    }
    if (!c.extension.empty()) {
      EXPECT_TRUE(saved->ends_with(c.extension)) << *saved;
    }
    const std::filesystem::path final_path = std::filesystem::path("/d") / *saved;
    const std::string partial = partial_path(final_path).filename().string();
    EXPECT_LE(partial.size(), MAX_SAVED_NAME) << c.name;
    EXPECT_TRUE(partial.ends_with(".qkpart")) << partial;
    EXPECT_TRUE(valid_utf8(partial)) << partial;
    qk_test::TempDir dir("qk-names");
    std::ofstream(dir.path() / *saved) << "x";
    auto numbered = unique_destination_name(dir.path() / *saved);
    ASSERT_TRUE(numbered) << c.name;
    const std::string numbered_name = numbered->filename().string();
    EXPECT_LE(numbered_name.size(), MAX_SAVED_NAME) << c.name;
    EXPECT_TRUE(numbered_name.ends_with(" (1)" + c.extension)) << numbered_name;
    EXPECT_TRUE(valid_utf8(numbered_name)) << numbered_name;
  }
}

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Received files go where the desktop's own programs put downloads, as
// xdg-user-dirs records it.
TEST(DestinationFolderTest, TheDesktopsDownloadsFolder) {
  struct Case {
    const char* file;  // user-dirs.dirs, or none
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "/home/rer/Downloads"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n",
       "/home/rer/T\u00e9l\u00e9chargements"},
      {"# written by xdg-user-dirs-update\n  XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n", "/srv/incoming"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/rer"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", "/home/rer/My \"Files\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/rer/b"},
      // Not a folder of this user's: relative, unquoted, unterminated, another key.
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", "/home/rer/Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/bare\n", "/home/rer/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/open\n", "/home/rer/Downloads"},
      {"XDG_DOWNLOAD_DIRS=\"/other\"\n", "/home/rer/Downloads"},
  };
  qk_test::TempDir config("qk-user-dirs");
  for (const Case& c : cases) {
    EnvGuard env;
    env.set("HOME", "/home/rer");
    env.set("XDG_CONFIG_HOME", config.path().c_str());
    env.set("XDG_DOWNLOAD_DIR", nullptr);
    std::filesystem::remove(config.path() / "user-dirs.dirs");
    if (c.file) std::ofstream(config.path() / "user-dirs.dirs") << c.file;
    EXPECT_EQ(destination_folder(), std::filesystem::path(c.expected)) << (c.file ? c.file : "no file");
  }
  EnvGuard env;
  env.set("HOME", "/home/rer");
  env.set("XDG_CONFIG_HOME", config.path().c_str());
  std::ofstream(config.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n";
  env.set("XDG_DOWNLOAD_DIR", "/dl");
  EXPECT_EQ(destination_folder(), "/dl") << "the environment's own value comes first";
  env.set("HOME", nullptr);
  EXPECT_EQ(destination_folder(), qk_runtime::temp_dir()) << "no home, no Downloads";
}

void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

TEST(UniqueNameTest, NumbersBeforeTheExtension) {
  qk_test::TempDir dir("qk-names");
  const auto d = dir.path();
  struct Case {
    std::vector<std::string> present;
    std::string wanted;
    std::string picked;
  };
  const Case cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report (1).pdf"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"notes"}, "notes", "notes (1)"},
      {{".bashrc"}, ".bashrc", ".bashrc (1)"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(d);
    std::filesystem::create_directory(d);
    for (const auto& p : c.present) touch(d / p);
    auto got = unique_destination_name(d / c.wanted);
    ASSERT_TRUE(got) << c.wanted;
    EXPECT_EQ(got->filename().string(), c.picked) << c.wanted;
  }
  // A dangling link takes its name too.
  std::filesystem::create_symlink(d / "nowhere", d / "link.pdf");
  EXPECT_EQ(unique_destination_name(d / "link.pdf")->filename().string(), "link (1).pdf");
}

TEST(UniqueNameTest, PartialNames) {
  EXPECT_EQ(partial_path("/d/report (1).pdf"), std::filesystem::path("/d/report (1).qkpart"));
  EXPECT_EQ(partial_path("/d/notes"), std::filesystem::path("/d/notes.qkpart"));
  EXPECT_EQ(partial_path("/d/.bashrc"), std::filesystem::path("/d/.bashrc.qkpart"));
  EXPECT_EQ(partial_path("/d/archive.tar.gz"), std::filesystem::path("/d/archive.tar.qkpart"));
}

TEST(UniqueNameTest, NoneWhenEveryNumberedNameIsTaken) {
  qk_test::TempDir dir("qk-names");
  touch(dir.path() / "a.txt");
  for (unsigned n = 1; n <= MAX_NAME_NUMBER; ++n) touch(dir.path() / ("a (" + std::to_string(n) + ").txt"));
  EXPECT_FALSE(unique_destination_name(dir.path() / "a.txt"));
  std::filesystem::remove(dir.path() / "a (5000).txt");
  EXPECT_EQ(unique_destination_name(dir.path() / "a.txt")->filename().string(), "a (5000).txt");
}

// Two receives whose final names differ only in the extension share a partial
// name; each creates its own partial file and neither touches the other's.
TEST(UniqueNameTest, OverlappingReceivesGetTheirOwnPartialFiles) {
  qk_test::TempDir dir("qk-names");
  const auto d = dir.path();
  const qk_crypto::Sha256::Digest digest{};
  auto pdf = detail::create_partial_file(d / "report.pdf", d / "report.pdf", digest);
  auto docx = detail::create_partial_file(d / "report.docx", d / "report.docx", digest);
  ASSERT_TRUE(pdf);
  ASSERT_TRUE(docx);
  EXPECT_EQ(pdf->partial.filename().string(), "report.qkpart");
  EXPECT_EQ(docx->partial.filename().string(), "report (1).qkpart");
  const std::uint8_t a[] = {'a'};
  const std::uint8_t b[] = {'b', 'b'};
  ASSERT_TRUE(detail::write_chunk(*pdf, a));
  ASSERT_TRUE(detail::write_chunk(*docx, b));
  EXPECT_EQ(std::filesystem::file_size(d / "report.qkpart"), 1u);
  EXPECT_EQ(std::filesystem::file_size(d / "report (1).qkpart"), 2u);
}

// A partial file dropped before it was finished, as by a receive that failed or
// was aborted, is removed; a finished one is the received file.
TEST(UniqueNameTest, APartialFileDroppedUnfinishedIsRemoved) {
  qk_test::TempDir dir("qk-names");
  const auto d = dir.path();
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  {
    auto dropped = detail::create_partial_file(d / "cut.bin", d / "cut.bin", qk_crypto::Sha256::of(abc));
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(detail::write_chunk(*dropped, abc));
    ASSERT_TRUE(std::filesystem::exists(d / "cut.qkpart"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(d));
  auto finished = detail::create_partial_file(d / "cut.bin", d / "cut.bin", qk_crypto::Sha256::of(abc));
  ASSERT_TRUE(finished);
  ASSERT_TRUE(detail::write_chunk(*finished, abc));
  auto received = detail::finish_received_file(std::move(*finished));
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, d / "cut.bin");
  EXPECT_EQ(std::filesystem::file_size(d / "cut.bin"), 3u);
  EXPECT_FALSE(std::filesystem::exists(d / "cut.qkpart"));
}

// What a killed receive left is taken over by the next receive of that name,
// emptied; the user's own file under a partial name, a second link to a left
// partial file and a partial file a receive still writes are not.
TEST(UniqueNameTest, LeftPartialFilesAreReusedAndNothingElseIs) {
  qk_test::TempDir dir("qk-names");
  const auto d = dir.path();
  const qk_crypto::Sha256::Digest digest{};
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  // Killed in the middle of the content, with the file open.
  const auto left_by_a_kill = [&](const std::string& name) {
    qk_client_core::testing::run_until_crash([&] {
      auto left = detail::create_partial_file(d / name, d / name, digest);
      if (left && detail::write_chunk(*left, abc)) qk_client_core::testing::crash();
    });
  };
  left_by_a_kill("cut.bin");
  ASSERT_EQ(std::filesystem::file_size(d / "cut.qkpart"), 3u);
  auto again = detail::create_partial_file(d / "cut.bin", d / "cut.bin", digest);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->partial.filename().string(), "cut.qkpart");
  EXPECT_EQ(std::filesystem::file_size(d / "cut.qkpart"), 0u) << "emptied for the new content";
  // While that one runs, another receive of the same name gets its own.
  auto beside = detail::create_partial_file(d / "cut.bin", d / "cut.bin", digest);
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->partial.filename().string(), "cut (1).qkpart");

  std::ofstream(d / "mine.qkpart") << "mine";
  left_by_a_kill("linked.bin");
  std::filesystem::create_hard_link(d / "linked.qkpart", d / "elsewhere");
  auto mine = detail::create_partial_file(d / "mine.txt", d / "mine.txt", digest);
  auto linked = detail::create_partial_file(d / "linked.bin", d / "linked.bin", digest);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(linked);
  EXPECT_EQ(mine->partial.filename().string(), "mine (1).qkpart");
  EXPECT_EQ(linked->partial.filename().string(), "linked (1).qkpart");
  std::ifstream kept(d / "mine.qkpart");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
  EXPECT_EQ(std::filesystem::file_size(d / "elsewhere"), 3u);
}

}  // namespace
}  // namespace qk_client_core::transfer
