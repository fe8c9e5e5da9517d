// The X11 clipboard backend against another X client (xclip) on a private
// Xvfb: text this backend puts on the CLIPBOARD selection reaches the other
// client, small and large (incremental), and text the other client copies is
// read back, cleaned as the backend's contract says.

#include <gtest/gtest.h>

#if defined(QK_HAVE_X11)

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <eventually.h>
#include <private_x_server.h>
#include <temp_dir.h>

#include "clipboard/clipboard_x11.h"

namespace qk_client_core::clipboard {
namespace {

using namespace std::chrono_literals;

bool have_xclip() { return ::system("command -v xclip >/dev/null 2>&1") == 0; }

// What another client reads from the CLIPBOARD selection as `target`.
std::string xclip_output(const std::string& target) {
  const std::string command = "timeout 20 xclip -selection clipboard -o -t " + target + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buf[65536];
  for (;;) {
    const std::size_t n = ::fread(buf, 1, sizeof buf, pipe);
    if (n == 0) break;
    out.append(buf, n);
  }
  ::pclose(pipe);
  return out;
}

class ClipboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_xclip()) GTEST_SKIP() << "xclip is not installed (scripts/install-deps.sh)";
    server_ = std::make_unique<qk_test::PrivateXServer>();
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
    board_ = ClipboardX11::open();
    ASSERT_TRUE(board_) << "the backend could not connect to " << display;
  }
  void TearDown() override {
    board_.reset();
    server_.reset();  // another client still holding the selection goes with the display
  }

  // Another client takes the selection with `bytes`, and keeps it until
  // someone else takes it.
  void copy_in_another_client(const std::string& bytes) {
    const auto file = dir_.path() / ("copied-" + std::to_string(++copies_));
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::string command =
        "xclip -selection clipboard -i -quiet -t UTF8_STRING '" + file.string() + "' >/dev/null 2>&1 &";
    ASSERT_EQ(::system(command.c_str()), 0);
  }

  // What read_text returns once it returns `want`, or its last answer.
  std::optional<std::string> read_until(const std::string& want) {
    std::optional<std::string> got;
    (void)qk_test::eventually_blocking(
        [&] {
          got = board_->read_text();
          return got == want;
        },
        10s, 100ms);
    return got;
  }

  std::unique_ptr<qk_test::PrivateXServer> server_;
  std::shared_ptr<ClipboardX11> board_;
  qk_test::TempDir dir_{"qk-xclip"};
  int copies_ = 0;
};

std::string large_text() {
  // Over the backend's piece size, so it goes to the other client incrementally.
  std::string text;
  while (text.size() < 3 * 1024 * 1024)
    text += "line of clipboard text \xE2\x9C\x93 " + std::to_string(text.size()) + "\n";
  return text;
}

TEST_F(ClipboardX11Test, AnotherClientReadsTheTextThatWasSet) {
  for (const std::string& text : {std::string("plain"),
                                  std::string("gr\xC3\xBC\xC3\x9F"
                                              "e \xE2\x9C\x93"),
                                  large_text()}) {
    ASSERT_TRUE(board_->set_text(text));
    EXPECT_EQ(board_->read_text(), text) << "its own text, without a round trip";
    const std::string got = xclip_output("UTF8_STRING");
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
  }
  const std::string targets = xclip_output("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
}

TEST_F(ClipboardX11Test, ReadsWhatAnotherClientCopiedCleaned) {
  struct Case {
    std::string copied;
    std::string read;
  };
  const std::string big = large_text();
  const Case cases[] = {
      {"from another program", "from another program"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                // ill-formed UTF-8 becomes U+FFFD
      {std::string("abc\0def", 7), "abc"},  // the text ends at the first NUL
      {big, big},
  };
  for (const auto& c : cases) {
    copy_in_another_client(c.copied);
    const auto got = read_until(c.read);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.read.size());
    EXPECT_TRUE(*got == c.read);
  }
  // Taking the selection back: the other client lets go, this text is read.
  ASSERT_TRUE(board_->set_text("ours again"));
  EXPECT_EQ(xclip_output("UTF8_STRING"), "ours again");
}

TEST_F(ClipboardX11Test, NoTextWithoutAnOwnerAndNothingOnceTheDisplayIsGone) {
  if (!server_->is_private()) GTEST_SKIP() << "the shared display cannot be stopped";
  EXPECT_EQ(board_->read_text(), std::nullopt) << "nobody owns the selection on a fresh display";
  server_.reset();
  // The display went away: calls fail at once instead of waiting.
  EXPECT_TRUE(qk_test::eventually_blocking(
      [&] {
        (void)board_->read_text();
        return !board_->connected();
      },
      5s, 100ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(board_->read_text(), std::nullopt);
  EXPECT_FALSE(board_->set_text("x"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "a call waited for a display that is gone";
}

}  // namespace
}  // namespace qk_client_core::clipboard

#endif  // QK_HAVE_X11
