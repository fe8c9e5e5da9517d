// The name rules of file transfers: what a sender offers, what a receiver's
// policy accepts, where a received name may land and which free names are
// picked.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include <temp_dir.h>

#include "qk_client_core/transfer/file_receive.h"
#include "qk_client_core/transfer/file_send.h"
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
    EXPECT_EQ(c.ok ? *got : got.error(), c.result) << c.path;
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

}  // namespace
}  // namespace qk_client_core::transfer
