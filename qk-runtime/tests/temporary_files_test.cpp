// The temporary files of writers: what a cleanup at start removes of them and what it leaves.
#include "qk_runtime/temporary_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace qk_runtime {
namespace {

namespace fs = std::filesystem;

class TemporaryFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qk-temporaries-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  fs::path at(const std::string& name) const { return folder_ / name; }
  void write(const std::string& name, const std::string& text) const { std::ofstream(at(name)) << text; }
  // A temporary file as its writer creates it, not yet held.
  int create(const std::string& name) const {
    return ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path folder_;
};

// Left by writers that died: a temporary file with part of its content, and one that had
// already become the key (a second link to it). A writer still at work, other names, and a
// folder or a link under a temporary name stay.
TEST_F(TemporaryFilesTest, WhatDeadWritersLeftGoesAndNothingElse) {
  write("machine.key", "key");
  write("machine.key.tmp-torn", "ke");
  fs::create_hard_link(at("machine.key"), at("machine.key.tmp-linked"));
  const int held = create("machine.key.tmp-writing");
  ASSERT_GE(held, 0);
  ASSERT_TRUE(hold_temporary(held));
  write("machine.key.old", "mine");
  write("outside", "kept");
  fs::create_directory(at("machine.key.tmp-folder"));
  fs::create_symlink(at("outside"), at("machine.key.tmp-link"));

  remove_abandoned_temporaries(folder_, "machine.key.tmp-");
  EXPECT_EQ(names(), (std::set<std::string>{"machine.key", "machine.key.tmp-writing", "machine.key.old", "outside",
                                            "machine.key.tmp-folder", "machine.key.tmp-link"}));
  EXPECT_EQ(fs::hard_link_count(at("machine.key")), 1u);
  EXPECT_EQ(fs::file_size(at("outside")), 4u);

  // Once its writer is done with it (or dies), the held one goes too.
  ::close(held);
  remove_abandoned_temporaries(folder_, "machine.key.tmp-");
  EXPECT_FALSE(fs::exists(at("machine.key.tmp-writing")));
  remove_abandoned_temporaries(folder_ / "missing", "machine.key.tmp-");  // nothing to do, nothing fails
}

// A cleanup that comes between a writer's creation of its file and its lock takes the file;
// the writer learns it and makes another.
TEST_F(TemporaryFilesTest, AWriterWhoseFileWasTakenBeforeItsLockIsTold) {
  const int fd = create(".cert.tmp-a");
  ASSERT_GE(fd, 0);
  remove_abandoned_temporaries(folder_, ".cert.tmp-");
  EXPECT_FALSE(hold_temporary(fd));
  ::close(fd);
  const int again = create(".cert.tmp-b");
  ASSERT_GE(again, 0);
  EXPECT_TRUE(hold_temporary(again));
  remove_abandoned_temporaries(folder_, ".cert.tmp-");
  EXPECT_TRUE(fs::exists(at(".cert.tmp-b")));
  ::close(again);
}

}  // namespace
}  // namespace qk_runtime
