// Files sent and received over a real loopback QUIC connection: the real
// sender against a scripted receiver, the real receiver against a scripted
// sender, and both together through the host's acceptor.

#include "transfer/transfer_fixture.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <qk_runtime/select.h>
#include <qk_runtime/sleep.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include "support/resident_memory.h"
#include "support/scripted_viewer.h"

namespace qk_client_core::transfer::testing {
namespace {

TEST_F(TransferTest, SendsThreeHundredThousandBytesInThreeChunks) {
  const Bytes content = pattern(300'000);
  const auto path = source("big.bin", content);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    start_send(path);
    auto taken = co_await take_offer(peers.host());
    CO_REQUIRE(taken);
    auto& [stream, offer] = *taken;
    EXPECT_EQ(offer.name.text(), "big.bin");
    EXPECT_EQ(offer.size, 300'000u);
    EXPECT_EQ(offer.sha256, qk_crypto::Sha256::of(content));
    CO_REQUIRE(co_await answer(stream, FileMessage{FileMessage::Accept{0}}));
    std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
    Bytes got;
    for (;;) {
      auto m = co_await reply(stream);
      CO_REQUIRE(m);
      if (m->is<FileMessage::Done>()) break;
      const auto* c = m->get_if<FileMessage::Chunk>();
      CO_REQUIRE(c);
      chunks.emplace_back(c->offset, c->data.size());
      got.insert(got.end(), c->data.bytes().begin(), c->data.bytes().end());
    }
    const std::vector<std::pair<std::uint64_t, std::size_t>> want{{0, 131'072}, {131'072, 131'072}, {262'144, 37'856}};
    EXPECT_EQ(chunks, want);
    EXPECT_EQ(got, content);
    auto events = co_await until_finished(sent.second);
    EXPECT_EQ(finish_error(events), std::nullopt);
    EXPECT_EQ(progress_done(events), (std::vector<std::uint64_t>{131'072, 262'144, 300'000}));
    for (const auto& e : events) {
      if (const auto* p = e.get_if<ClientEvent::TransferProgress>()) {
        EXPECT_EQ(p->total, 300'000u);
      }
    }
  }()));
}

// The hash pass reads on the pool while the piece before is hashed there: every size
// around the piece boundaries gives the digest of the whole content, and a file that
// cannot be read gives the reader's error.
TEST_F(TransferTest, TheHashPassGivesTheDigestOfTheWholeFileAtEverySize) {
  const std::size_t sizes[] = {0, 1, HASH_READ_SIZE - 1, HASH_READ_SIZE, HASH_READ_SIZE + 1, 3 * HASH_READ_SIZE + 7};
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    for (const std::size_t size : sizes) {
      const Bytes content = pattern(size, static_cast<std::uint8_t>(size));
      const auto path = source("hashed-" + std::to_string(size) + ".bin", content);
      auto digest = co_await hash_file(pool, path);
      EXPECT_TRUE(digest) << size << ": " << digest.error().chain();
      if (digest) {
        EXPECT_EQ(*digest, qk_crypto::Sha256::of(content)) << size;
      }
    }
    EXPECT_FALSE(co_await hash_file(pool, sources.path() / "missing.bin"));
    // A folder opens but cannot be read: the reader's failure ends the pass.
    auto folder = co_await hash_file(pool, sources.path());
    EXPECT_FALSE(folder);
    if (!folder) {
      EXPECT_FALSE(folder.error().chain().empty());
    }
  }()));
}

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Many hash passes at once (one per offered file) share the pool: none starts a thread of
// its own, and a pool of one thread carries them all to their digests.
TEST_F(TransferTest, AFloodOfHashPassesStartsNoThreadsAndEndsOnAPoolOfOne) {
  constexpr std::size_t PASSES = 24;
  const Bytes content = pattern(3 * HASH_READ_SIZE + 7, 3);
  const auto path = source("flood.bin", content);
  const auto want = qk_crypto::Sha256::of(content);
  qk_runtime::BlockingPool one{1};
  const std::size_t before = process_threads();
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<qk_runtime::Future<Result<qk_crypto::Sha256::Digest>>> passes;
    for (std::size_t i = 0; i < PASSES; ++i) passes.push_back(qk_runtime::spawn_future(ex, hash_file(one, path)));
    std::size_t most = 0;
    for (auto& pass : passes) {
      while (!pass.is_done()) {
        most = std::max(most, process_threads());
        co_await asio::post(ex, asio::use_awaitable);
      }
      auto digest = co_await pass.get();
      EXPECT_TRUE(digest && *digest == want);
    }
    EXPECT_LE(most, before);
  }()));
}

TEST_F(TransferTest, SenderFailuresEachEndWithOneTransferFinished) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(qk_transport::quic::BiStream&)> receiver;
    std::string error;
  };
  const Case cases[] = {
      {"reject",
       [](qk_transport::quic::BiStream& s) -> asio::awaitable<void> {
         co_await answer(s, FileMessage{FileMessage::Reject{}});
       },
       "the peer rejected the transfer"},
      {"closed without reply",
       [](qk_transport::quic::BiStream& s) -> asio::awaitable<void> {
         (void)s.send.finish();
         co_return;
       },
       "the peer closed the stream before replying"},
      {"offer as reply",
       [](qk_transport::quic::BiStream& s) -> asio::awaitable<void> {
         co_await answer(s, FileMessage{FileMessage::Done{}});
       },
       "unexpected reply to the file offer"},
  };
  const auto path = source("a.txt", pattern(10));
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    for (const auto& c : cases) {
      start_send(path);
      auto taken = co_await take_offer(peers.host());
      CO_REQUIRE(taken);
      co_await c.receiver(taken->first);
      auto events = co_await until_finished(sent.second);
      EXPECT_EQ(finish_error(events), c.error) << c.name;
      EXPECT_EQ(events.size(), 1u) << c.name;
    }
  }()));
}

TEST_F(TransferTest, AcceptAtOrPastTheEndSendsNoChunk) {
  const auto path = source("a.txt", pattern(100));
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    start_send(path);
    auto taken = co_await take_offer(peers.host());
    CO_REQUIRE(taken);
    CO_REQUIRE(co_await answer(taken->first, FileMessage{FileMessage::Accept{100}}));
    auto m = co_await reply(taken->first);
    CO_REQUIRE(m);
    EXPECT_TRUE(m->is<FileMessage::Done>());
    auto events = co_await until_finished(sent.second);
    EXPECT_EQ(finish_error(events), std::nullopt);
    EXPECT_TRUE(progress_done(events).empty());
  }()));
}

TEST_F(TransferTest, NameAndOpenFailuresComeBeforeAnyStream) {
  const std::string long_name(257, 'n');
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {sources.path() / long_name, "file name too long"},  // never opened: it does not exist
      {sources.path() / "..", "invalid file name"},
      {sources.path() / "missing.txt", "open file: No such file or directory"},
      {sources.path(), "open file: not a regular file"},
  };
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    for (const auto& c : cases) {
      start_send(c.path);
      auto events = co_await until_finished(sent.second);
      EXPECT_EQ(finish_error(events), c.error) << c.path;
    }
    // No stream reached the receiving side.
    std::minstd_rand rng;
    auto deadline = qk_runtime::after(*qk_runtime::real_clock(), 300ms);
    auto ex = co_await asio::this_coro::executor;
    auto accept = qk_runtime::spawn_future(ex, peers.host().accept_bi());
    auto got = co_await qk_runtime::select(rng, deadline, accept);
    EXPECT_EQ(got.index(), 0u);
  }()));
}

// A slot's refusal while its send runs is shown through the hosted session, which holds one
// send and asks for another (streaming_session_test).
TEST_F(TransferTest, ASessionWithoutASendTaskRefusesEverySend) {
  FileSendSlot slot;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 2; ++i) {
      co_await slot.start(ex, nullptr, sent.first);
      auto refused = co_await until_finished(sent.second);
      EXPECT_EQ(finish_error(refused), TRANSFER_UNAVAILABLE);
      EXPECT_EQ(refused.size(), 1u);
      EXPECT_FALSE(slot.busy());
    }
  }()));
}

// ---- both sides ------------------------------------------------------------------

TEST_F(TransferTest, FilesArriveWithTheirDigestChecked) {
  const Bytes content = pattern(300'000, 3);
  const Bytes empty;
  const auto big = source("report.pdf", content);
  const auto nothing = source("empty.txt", empty);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto acceptor = start_acceptor();
    start_send(big);
    auto send_events = co_await until_finished(sent.second);
    auto recv_events = co_await until_finished(received.second);
    EXPECT_EQ(finish_error(send_events), std::nullopt);
    EXPECT_EQ(finish_error(recv_events), std::nullopt);
    EXPECT_EQ(progress_done(recv_events), (std::vector<std::uint64_t>{131'072, 262'144, 300'000}));
    EXPECT_EQ(read_all(downloads.path() / "report.pdf"), content);

    // An empty file: accepted, created and named, without progress.
    start_send(nothing);
    send_events = co_await until_finished(sent.second);
    recv_events = co_await until_finished(received.second);
    EXPECT_EQ(finish_error(send_events), std::nullopt);
    EXPECT_EQ(finish_error(recv_events), std::nullopt);
    EXPECT_EQ(recv_events.size(), 1u);
    EXPECT_EQ(send_events.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(downloads.path() / "empty.txt"));

    // The same name again: numbered, through its own partial name.
    start_send(big);
    (void)co_await until_finished(sent.second);
    recv_events = co_await until_finished(received.second);
    EXPECT_EQ(finish_error(recv_events), std::nullopt);
    EXPECT_EQ(read_all(downloads.path() / "report (1).pdf"), content);
    EXPECT_FALSE(std::filesystem::exists(downloads.path() / "report (1).qkpart"));
    acceptor.abort();
  }()));
}

TEST_F(TransferTest, PolicyRefusalRejectsAndNothingIsWritten) {
  policy->set(FileTransferPolicy{0, {}, false});  // file transfer switched off
  const auto path = source("a.pdf", pattern(10));
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto acceptor = start_acceptor();
    start_send(path);
    EXPECT_EQ(finish_error(co_await until_finished(sent.second)), "the peer rejected the transfer");
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), "the file was refused by local policy");
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
    // A new policy applies from the next transfer on.
    policy->set(FileTransferPolicy{std::nullopt, {"pdf"}, false});
    start_send(path);
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(downloads.path() / "a.pdf"));
    acceptor.abort();
  }()));
}

// ---- the receiver against a scripted sender -----------------------------------------

TEST_F(TransferTest, ReceiverFailuresAndWhatTheyLeave) {
  const Bytes content = pattern(1000);
  const auto digest = qk_crypto::Sha256::of(content);
  const Bytes half(content.begin(), content.begin() + 500);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto acceptor = start_acceptor();

    // A wrong digest: the partial file is removed and no final file appears.
    auto s = co_await accepted_offer(peers.viewer(), "bad.bin", 1000, qk_crypto::Sha256::of(half));
    CO_REQUIRE(s);
    CO_REQUIRE(co_await chunk(*s, 0, content));
    CO_REQUIRE(co_await done(*s));
    EXPECT_EQ(finish_error(co_await until_finished(received.second)),
              "file transfer SHA-256 mismatch (corrupted or tampered)");
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));

    // Ended after two chunks: the partial file goes too (no transfer resumes from one).
    s = co_await offer(peers.viewer(), "cut.bin", 1000, digest);
    CO_REQUIRE(s);
    (void)co_await reply(*s);
    CO_REQUIRE(co_await chunk(*s, 0, Bytes(half.begin(), half.begin() + 250)));
    CO_REQUIRE(co_await chunk(*s, 250, Bytes(half.begin() + 250, half.end())));
    (void)s->send.finish();
    auto events = co_await until_finished(received.second);
    EXPECT_EQ(finish_error(events), "the peer closed the stream mid-transfer");
    EXPECT_EQ(progress_done(events), (std::vector<std::uint64_t>{250, 500}));
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));

    // More than offered: refused at the first byte too many, partial removed.
    s = co_await offer(peers.viewer(), "flood.bin", 500, digest);
    CO_REQUIRE(s);
    (void)co_await reply(*s);
    CO_REQUIRE(co_await chunk(*s, 0, half));
    (void)co_await chunk(*s, 500, Bytes(1, 0));
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), "the peer sent more than it offered");
    EXPECT_FALSE(std::filesystem::exists(downloads.path() / "flood.qkpart"));
    EXPECT_FALSE(std::filesystem::exists(downloads.path() / "flood.bin"));

    // Not an offer, a name that is not UTF-8, a name without a last component.
    s = co_await offer(peers.viewer(), "bad\xFF.bin", 1, digest);
    CO_REQUIRE(s);
    EXPECT_FALSE(co_await reply(*s)) << "no reply to a name that is not UTF-8";
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), "offer name is not valid UTF-8");
    s = co_await offer(peers.viewer(), "..", 1, digest);
    CO_REQUIRE(s);
    EXPECT_FALSE(co_await reply(*s));
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), "invalid file name");
    acceptor.abort();
  }()));
}

// A chunk the disk refuses ends the transfer with the write's error, even while the next
// chunk is already being read, and the partial file goes: a full disk does not stay full.
TEST_F(TransferTest, AChunkTheDiskRefusesEndsTheTransferWithItsError) {
  const Bytes content = pattern(3000);
  const auto digest = qk_crypto::Sha256::of(content);
  // Files of this process may not grow past 1,500 bytes: the second chunk's write fails.
  struct FileSizeLimit {
    rlimit before{};
    void (*handler)(int) = SIG_DFL;
    FileSizeLimit() {
      ::getrlimit(RLIMIT_FSIZE, &before);
      handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit low = before;
      low.rlim_cur = 1500;
      ::setrlimit(RLIMIT_FSIZE, &low);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &before);
      std::signal(SIGXFSZ, handler);
    }
  };
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto acceptor = start_acceptor();
    auto s = co_await accepted_offer(peers.viewer(), "full.bin", content.size(), digest);
    CO_REQUIRE(s);
    std::optional<ClientEvent> finished;
    {
      FileSizeLimit limit;
      for (std::size_t at = 0; at < content.size(); at += 1000) {
        (void)co_await chunk(*s, at, Bytes(content.begin() + at, content.begin() + at + 1000));
      }
      (void)co_await done(*s);
      auto events = co_await until_finished(received.second);
      EXPECT_EQ(finish_error(events), "write chunk: " + std::string(std::strerror(EFBIG)));
    }
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
    acceptor.abort();
  }()));
}

// While the disk does not keep up, the receiver holds a bounded number of chunks in memory
// and reads no further, so the peer's flow control holds the rest; once the disk is back,
// every chunk is written in order.
TEST_F(TransferTest, AReceiverWhoseDiskStallsHoldsABoundedPartAndThenWritesItAll) {
  constexpr std::size_t CHUNKS = 40;
  Bytes content = pattern(CHUNKS * CHUNK_SIZE);
  const auto digest = qk_crypto::Sha256::of(content);
  std::promise<void> disk_back;
  std::shared_future<void> back = disk_back.get_future().share();
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } release{disk_back};
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto acceptor = start_acceptor();
    auto s = co_await accepted_offer(peers.viewer(), "stall.bin", content.size(), digest);
    CO_REQUIRE(s);
    // Every thread of the pool waits: no write gets through.
    for (int i = 0; i < 2; ++i) asio::post(pool.executor(), [back] { back.wait(); });
    for (std::size_t i = 0; i < CHUNKS; ++i) {
      const auto at = content.begin() + static_cast<std::ptrdiff_t>(i * CHUNK_SIZE);
      CO_REQUIRE(co_await chunk(*s, i * CHUNK_SIZE, Bytes(at, at + CHUNK_SIZE)));
    }
    CO_REQUIRE(co_await done(*s));
    std::vector<ClientEvent> events;
    while (auto e = co_await next_event(received.second, 500ms)) events.push_back(std::move(*e));
    const auto stalled = progress_done(events);
    CO_REQUIRE(!stalled.empty());
    // The chunk of the stuck write and at most four behind it.
    EXPECT_LE(stalled.back(), 5 * CHUNK_SIZE);
    release();
    auto rest = co_await until_finished(received.second);
    EXPECT_EQ(finish_error(rest), std::nullopt);
    events.insert(events.end(), rest.begin(), rest.end());
    const auto all = progress_done(events);
    EXPECT_EQ(all.size(), CHUNKS);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(read_all(downloads.path() / "stall.bin"), content);
    acceptor.abort();
  }()));
}

// A chunk that cannot belong to the offered file ends the transfer at once:
// nothing of it is written or reported, and the partial file goes.
TEST_F(TransferTest, ChunksThatCannotBelongToTheOfferAreRefused) {
  struct Case {
    const char* what;
    std::size_t before;  // bytes sent in order first
    std::uint64_t offset;
    std::size_t size;
    const char* error;
  };
  const Case cases[] = {
      {"empty, at the start", 0, 0, 0, "the peer sent an empty chunk"},
      {"empty, after content", 400, 400, 0, "the peer sent an empty chunk"},
      {"a huge offset", 0, 0xFFFF'FFFF'FFFF'0000, 1, "the peer sent a chunk past the offered size"},
      {"starts at the offered size", 400, 1000, 1, "the peer sent a chunk past the offered size"},
      {"ends one byte past it", 0, 999, 2, "the peer sent a chunk past the offered size"},
      {"more bytes than offered", 1000, 1000, 1, "the peer sent more than it offered"},
  };
  const Bytes content = pattern(1000);
  const auto digest = qk_crypto::Sha256::of(content);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto acceptor = start_acceptor();
    for (const Case& c : cases) {
      auto s = co_await accepted_offer(peers.viewer(), "chunks.bin", content.size(), digest);
      CO_REQUIRE(s);
      if (c.before > 0) CO_REQUIRE(co_await chunk(*s, 0, Bytes(content.begin(), content.begin() + c.before)));
      (void)co_await chunk(*s, c.offset, Bytes(c.size, 0xAB));
      auto events = co_await until_finished(received.second);
      EXPECT_EQ(finish_error(events), c.error) << c.what;
      EXPECT_EQ(progress_done(events),
                c.before > 0 ? std::vector<std::uint64_t>{c.before} : std::vector<std::uint64_t>{})
          << c.what;
      EXPECT_TRUE(std::filesystem::is_empty(downloads.path())) << c.what;
    }
    acceptor.abort();
  }()));
}

// A flood of empty chunks never passes the offered size; the first one ends
// the transfer, so the flood costs no progress events and no disk work.
TEST_F(TransferTest, AFloodOfEmptyChunksEndsAtTheFirst) {
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto acceptor = start_acceptor();
    auto s = co_await accepted_offer(peers.viewer(), "empty.bin", 10, qk_crypto::Sha256::of(pattern(10)));
    CO_REQUIRE(s);
    for (int i = 0; i < 20'000; ++i) {
      if (!co_await chunk(*s, 0, Bytes{})) break;  // the receiver stopped the stream
    }
    auto events = co_await until_finished(received.second);
    EXPECT_EQ(finish_error(events), "the peer sent an empty chunk");
    EXPECT_TRUE(progress_done(events).empty());
    acceptor.abort();
  }()));
}

// A sender that goes quiet holds the receive slot only for the stall limit:
// before its offer or between chunks, the receive fails once nothing arrived
// for 15 s, and the next file is taken. A sender that keeps sending stays.
TEST_F(TransferTest, AStalledSenderLosesItsReceiveSlot) {
  auto clock = std::make_shared<qk_runtime::ManualClock>();
  const Bytes content = pattern(1000);
  const auto digest = qk_crypto::Sha256::of(content);
  // The receive waits for the sender, its limit a full stall period away.
  auto waiting = [&]() -> asio::awaitable<bool> {
    co_return co_await qk_client_core::testing::eventually([&] {
      const auto next = clock->next_deadline();
      return next && *next == clock->now() + TRANSFER_STALL_TIMEOUT;
    });
  };
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto acceptor = qk_runtime::TaskHandle::spawn(
        io.get_executor(), accept_host_file_streams(peers.host(), policy, received.first, pool, clock));

    // Tagged, then no offer.
    auto quiet = co_await peers.viewer().open_bi();
    CO_REQUIRE(quiet);
    CO_REQUIRE(
        co_await qk_transport::framing::write_stream_kind_frame(quiet->send, qk_proto::StreamKind::FileTransfer));
    CO_REQUIRE(co_await waiting());
    clock->advance(TRANSFER_STALL_TIMEOUT);
    EXPECT_EQ(finish_error(co_await until_finished(received.second)),
              "the transfer stalled: nothing arrived for 15 seconds");

    auto s = co_await accepted_offer(peers.viewer(), "slow.bin", content.size(), digest);
    CO_REQUIRE(s);
    for (const std::size_t at : {0u, 500u}) {
      CO_REQUIRE(co_await waiting());
      clock->advance(10s);
      CO_REQUIRE(co_await chunk(*s, at, Bytes(content.begin() + at, content.begin() + at + 500)));
      auto e = co_await next_event(received.second);
      CO_REQUIRE(e && e->is<ClientEvent::TransferProgress>());
    }
    CO_REQUIRE(co_await waiting());
    clock->advance(TRANSFER_STALL_TIMEOUT - 1ms);
    EXPECT_EQ(clock->next_deadline(), clock->now() + 1ms) << "still waiting just short of the limit";
    clock->advance(1ms);
    EXPECT_EQ(finish_error(co_await until_finished(received.second)),
              "the transfer stalled: nothing arrived for 15 seconds");
    EXPECT_FALSE(std::filesystem::exists(downloads.path() / "slow.bin"));

    // The slot is free again: the next file is accepted and arrives.
    s = co_await accepted_offer(peers.viewer(), "next.bin", content.size(), digest);
    CO_REQUIRE(s);
    CO_REQUIRE(co_await chunk(*s, 0, content));
    CO_REQUIRE(co_await done(*s));
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), std::nullopt);
    EXPECT_EQ(read_all(downloads.path() / "next.bin"), content);
    acceptor.abort();
  }()));
}

TEST_F(TransferTest, ASecondFileDuringAReceiveIsRejectedAndTheFirstGoesOn) {
  const Bytes content = pattern(1000);
  const auto digest = qk_crypto::Sha256::of(content);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto acceptor = start_acceptor();
    auto first = co_await offer(peers.viewer(), "one.bin", 1000, digest);
    CO_REQUIRE(first);
    auto r = co_await reply(*first);
    CO_REQUIRE(r && r->is<FileMessage::Accept>());
    CO_REQUIRE(co_await chunk(*first, 0, Bytes(content.begin(), content.begin() + 400)));
    auto second = co_await offer(peers.viewer(), "two.bin", 1000, digest);
    CO_REQUIRE(second);
    auto busy = co_await reply(*second);
    CO_REQUIRE(busy);
    EXPECT_TRUE(busy->is<FileMessage::Reject>());
    CO_REQUIRE(co_await chunk(*first, 400, Bytes(content.begin() + 400, content.end())));
    CO_REQUIRE(co_await done(*first));
    auto events = co_await until_finished(received.second);
    EXPECT_EQ(finish_error(events), std::nullopt);
    EXPECT_EQ(read_all(downloads.path() / "one.bin"), content);
    EXPECT_FALSE(std::filesystem::exists(downloads.path() / "two.bin"));
    acceptor.abort();
  }()));
}

TEST_F(TransferTest, NeverWritesThroughOrOverExistingFiles) {
  const Bytes content = pattern(600);
  const auto digest = qk_crypto::Sha256::of(content);
  const auto d = downloads.path();
  // The user's own file under the partial name, and a link under another
  // partial name pointing outside the folder.
  { std::ofstream(d / "report.qkpart") << "mine"; }
  qk_test::TempDir outside("qk-outside");
  std::filesystem::create_symlink(outside.path() / "target", d / "notes.qkpart");
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto acceptor = start_acceptor();
    auto s = co_await offer(peers.viewer(), "report.pdf", 600, digest);
    CO_REQUIRE(s);
    (void)co_await reply(*s);
    CO_REQUIRE(co_await chunk(*s, 0, content));
    // A file appears under the chosen name while the content arrives.
    { std::ofstream(d / "report.pdf") << "appeared"; }
    CO_REQUIRE(co_await done(*s));
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), std::nullopt);

    s = co_await offer(peers.viewer(), "notes", 600, digest);
    CO_REQUIRE(s);
    (void)co_await reply(*s);
    CO_REQUIRE(co_await chunk(*s, 0, content));
    CO_REQUIRE(co_await done(*s));
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), std::nullopt);
    acceptor.abort();
  }()));
  std::ifstream mine(d / "report.qkpart");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "mine");
  std::ifstream appeared(d / "report.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(appeared), {}), "appeared");
  EXPECT_EQ(read_all(d / "report (1).pdf"), content);
  EXPECT_EQ(read_all(d / "notes"), content);
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "target"));
  EXPECT_TRUE(std::filesystem::is_symlink(d / "notes.qkpart"));
}

TEST_F(TransferTest, RefusedWhenEveryNumberedNameIsTaken) {
  const auto d = downloads.path();
  { std::ofstream(d / "a.txt") << "x"; }
  for (unsigned n = 1; n <= MAX_NAME_NUMBER; ++n) std::ofstream(d / ("a (" + std::to_string(n) + ").txt")) << "x";
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto acceptor = start_acceptor();
    auto s = co_await offer(peers.viewer(), "a.txt", 1, qk_crypto::Sha256::of(Bytes(1, 0)));
    CO_REQUIRE(s);
    auto r = co_await reply(*s);
    CO_REQUIRE(r);
    EXPECT_TRUE(r->is<FileMessage::Reject>());
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), "no free file name in the destination folder");
    acceptor.abort();
  }()));
}

// A Downloads folder that does not exist yet is made for the first file; a
// destination that cannot take files refuses the offer instead of failing
// after Accept.
TEST_F(TransferTest, TheDestinationIsCheckedBeforeAccept) {
  const Bytes content = pattern(300);
  const auto digest = qk_crypto::Sha256::of(content);
  const auto missing = downloads.path() / "not yet" / "Downloads";
  { std::ofstream(downloads.path() / "a file") << "x"; }
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    ::setenv("XDG_DOWNLOAD_DIR", missing.c_str(), 1);
    auto acceptor = start_acceptor();
    auto s = co_await accepted_offer(peers.viewer(), "a.txt", content.size(), digest);
    CO_REQUIRE(s);
    CO_REQUIRE(co_await chunk(*s, 0, content));
    CO_REQUIRE(co_await done(*s));
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), std::nullopt);
    EXPECT_EQ(read_all(missing / "a.txt"), content);
    acceptor.abort();

    ::setenv("XDG_DOWNLOAD_DIR", (downloads.path() / "a file" / "Downloads").c_str(), 1);
    acceptor = start_acceptor();
    s = co_await offer(peers.viewer(), "b.txt", content.size(), digest);
    CO_REQUIRE(s);
    auto r = co_await reply(*s);
    CO_REQUIRE(r);
    EXPECT_TRUE(r->is<FileMessage::Reject>());
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), "create file: Not a directory");
    acceptor.abort();
  }()));
}

// Every name the wire allows arrives, shortened where a file system's 255
// bytes demand it, also next to a file of the same name.
TEST_F(TransferTest, EveryValidNameLengthIsReceived) {
  const Bytes content = pattern(100);
  const auto digest = qk_crypto::Sha256::of(content);
  std::vector<std::string> names;
  for (std::size_t length = 249; length <= 256; ++length) names.push_back(std::string(length - 4, 'q') + ".pdf");
  names.push_back(std::string(256, 'n'));
  ASSERT_TRUE(run(
      [&]() -> asio::awaitable<void> {
        CO_REQUIRE(co_await peers.connect());
        auto acceptor = start_acceptor();
        for (int round = 0; round < 2; ++round) {
          for (const auto& name : names) {
            auto s = co_await accepted_offer(peers.viewer(), name, content.size(), digest);
            CO_REQUIRE(s);
            CO_REQUIRE(co_await chunk(*s, 0, content));
            CO_REQUIRE(co_await done(*s));
            EXPECT_EQ(finish_error(co_await until_finished(received.second)), std::nullopt)
                << name.size() << " bytes, round " << round;
          }
        }
        acceptor.abort();
      }(),
      60s));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(downloads.path())) {
    ++files;
    EXPECT_LE(entry.path().filename().string().size(), MAX_SAVED_NAME);
    EXPECT_NE(entry.path().extension(), ".qkpart") << entry.path();
    EXPECT_EQ(read_all(entry.path()), content);
  }
  EXPECT_EQ(files, 2 * names.size()) << "each file under a name of its own";
}

// Interrupted transfers of one file leave nothing behind, and the next transfer of that
// name starts afresh under its own partial name; the finished file leaves none.
TEST_F(TransferTest, InterruptedTransfersLeaveNoPartialFile) {
  const Bytes content = pattern(1000);
  const auto digest = qk_crypto::Sha256::of(content);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto acceptor = start_acceptor();
    for (const std::size_t sent_before_cut : {600u, 200u}) {
      auto s = co_await offer(peers.viewer(), "cut.bin", content.size(), digest);
      CO_REQUIRE(s);
      (void)co_await reply(*s);
      CO_REQUIRE(co_await chunk(*s, 0, Bytes(content.begin(), content.begin() + sent_before_cut)));
      (void)s->send.finish();
      EXPECT_EQ(finish_error(co_await until_finished(received.second)), "the peer closed the stream mid-transfer");
      EXPECT_TRUE(std::filesystem::is_empty(downloads.path())) << sent_before_cut;
    }
    auto s = co_await offer(peers.viewer(), "cut.bin", content.size(), digest);
    CO_REQUIRE(s);
    (void)co_await reply(*s);
    CO_REQUIRE(co_await chunk(*s, 0, Bytes(content.begin(), content.begin() + 10)));
    EXPECT_TRUE(std::filesystem::exists(downloads.path() / "cut.qkpart"));
    CO_REQUIRE(co_await chunk(*s, 10, Bytes(content.begin() + 10, content.end())));
    CO_REQUIRE(co_await done(*s));
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), std::nullopt);
    acceptor.abort();
  }()));
  EXPECT_EQ(read_all(downloads.path() / "cut.bin"), content);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(downloads.path())) ++files;
  EXPECT_EQ(files, 1u);
}

// The viewer's way in: the next file stream, its tag read, offered to `slot`.
asio::awaitable<void> hand_one_file_stream_to(qk_transport::quic::Connection connection, FileReceiveSlot& slot,
                                              const FilePolicyCell& policy, ClientEventSender events,
                                              qk_runtime::BlockingPool& pool) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return;
  (void)co_await qk_transport::framing::read_stream_kind_frame(stream->recv);
  slot.offer(co_await asio::this_coro::executor, std::move(*stream), policy, std::move(events), pool);
}

// A receive that ends without a failure of its own removes its partial file all the same:
// the sender's session ends mid-transfer, or the receive is aborted (its session ends on
// this side). No TransferFinished comes then; the file goes once the receive has unwound.
TEST_F(TransferTest, AReceiveEndedMidTransferRemovesItsPartialFile) {
  enum class Ending { SenderLeaves, SlotAborted };
  const Bytes content = pattern(1000);
  const auto digest = qk_crypto::Sha256::of(content);
  for (const Ending ending : {Ending::SenderLeaves, Ending::SlotAborted}) {
    SCOPED_TRACE(ending == Ending::SenderLeaves ? "the sender's session ends" : "the receive is aborted");
    qk_client_core::testing::PeerPair pair(io);
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      CO_REQUIRE(co_await pair.connect());
      FileReceiveSlot slot(downloads.path());
      qk_runtime::TaskHandle acceptor;
      if (ending == Ending::SenderLeaves) {
        acceptor = qk_runtime::TaskHandle::spawn(io.get_executor(),
                                                 accept_host_file_streams(pair.host(), policy, received.first, pool));
      } else {
        acceptor = qk_runtime::TaskHandle::spawn(
            io.get_executor(), hand_one_file_stream_to(pair.host(), slot, *policy, received.first, pool));
      }
      auto s = co_await accepted_offer(pair.viewer(), "cut.bin", content.size(), digest);
      CO_REQUIRE(s);
      CO_REQUIRE(co_await chunk(*s, 0, Bytes(content.begin(), content.begin() + 400)));
      auto progress = co_await next_event(received.second);
      CO_REQUIRE(progress && progress->is<ClientEvent::TransferProgress>());
      CO_REQUIRE(std::filesystem::exists(downloads.path() / "cut.qkpart"));
      if (ending == Ending::SenderLeaves) {
        pair.viewer().close(0, "gone");
      } else {
        slot.abort();
      }
      EXPECT_TRUE(co_await qk_client_core::testing::eventually([&] {
        return std::filesystem::is_empty(downloads.path());
      })) << "the partial file stayed";
      if (ending == Ending::SlotAborted) {
        EXPECT_FALSE(received.second.try_recv()) << "no event from an aborted receive";
      }
      acceptor.abort();
    }()));
  }
}

// A name whose override would show "gpj.exe" as ".jpg" is saved with the
// override replaced.
TEST_F(TransferTest, ABidiOverrideIsNotSaved) {
  const Bytes content = pattern(50);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto acceptor = start_acceptor();
    auto s = co_await offer(peers.viewer(), "holiday\u202Egpj.exe", content.size(), qk_crypto::Sha256::of(content));
    CO_REQUIRE(s);
    (void)co_await reply(*s);
    CO_REQUIRE(co_await chunk(*s, 0, content));
    CO_REQUIRE(co_await done(*s));
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), std::nullopt);
    acceptor.abort();
  }()));
  EXPECT_EQ(read_all(downloads.path() / "holiday_gpj.exe"), content);
}

TEST_F(TransferTest, StreamsThatNeverOfferOrBreakTheConversation) {
  const Bytes content = pattern(100);
  const auto digest = qk_crypto::Sha256::of(content);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto acceptor = start_acceptor();
    auto tagged = [&]() -> asio::awaitable<std::optional<qk_transport::quic::BiStream>> {
      auto s = co_await peers.viewer().open_bi();
      if (!s) co_return std::nullopt;
      if (!co_await qk_transport::framing::write_stream_kind_frame(s->send, qk_proto::StreamKind::FileTransfer)) {
        co_return std::nullopt;
      }
      co_return std::move(*s);
    };
    // The tag, then the end of the stream.
    auto s = co_await tagged();
    CO_REQUIRE(s);
    (void)s->send.finish();
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), "the peer closed the stream before offering");
    // The tag, then a chunk where the offer belongs.
    s = co_await tagged();
    CO_REQUIRE(s);
    CO_REQUIRE(co_await chunk(*s, 0, content));
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), "expected a file offer");
    // An accepted offer, then a message that belongs to the receiver.
    s = co_await offer(peers.viewer(), "odd.bin", 100, digest);
    CO_REQUIRE(s);
    (void)co_await reply(*s);
    CO_REQUIRE(co_await answer(*s, FileMessage{FileMessage::Accept{0}}));
    EXPECT_EQ(finish_error(co_await until_finished(received.second)), "unexpected message during the transfer");
    EXPECT_FALSE(std::filesystem::exists(downloads.path() / "odd.qkpart")) << "removed, as after any failure";
    EXPECT_FALSE(std::filesystem::exists(downloads.path() / "odd.bin"));
    acceptor.abort();
  }()));
}

// A peer that streams far more content than memory should hold: each chunk is
// written before the next frame is read, so what waits in memory is at most a
// chunk and the stream's receive window, whatever the file's size. Resident
// memory is read once the flood runs (transport buffers and the allocator's
// quarantine filled) and compared with its peak over the next 32 MiB.
TEST_F(TransferTest, AFloodOfChunksIsWrittenToDiskNotHeld) {
  constexpr std::size_t CHUNKS = 192;
  constexpr std::size_t BASELINE_AT = 64;
  const Bytes piece = pattern(qk_proto::MAX_CHUNK_DATA);  // 256 KiB, 48 MiB in all
  qk_crypto::Sha256 sha;
  for (std::size_t i = 0; i < CHUNKS; ++i) sha.update(piece);
  const auto digest = sha.finish();
  const std::uint64_t total = std::uint64_t{CHUNKS} * piece.size();
  std::size_t growth = 0;
  ASSERT_TRUE(run(
      [&]() -> asio::awaitable<void> {
        CO_REQUIRE(co_await peers.connect());
        auto acceptor = start_acceptor();
        auto s = co_await accepted_offer(peers.viewer(), "flood.bin", total, digest);
        CO_REQUIRE(s);
        std::size_t baseline = 0;
        std::size_t peak = 0;
        for (std::size_t i = 0; i < CHUNKS; ++i) {
          CO_REQUIRE(co_await chunk(*s, i * piece.size(), piece));
          // Progress is reported per chunk; taking it keeps the event channel open.
          while (received.second.try_recv()) {
          }
          const std::size_t now = qk_client_core::testing::resident_bytes();
          if (i == BASELINE_AT) baseline = now;
          if (i >= BASELINE_AT) peak = std::max(peak, now);
        }
        CO_REQUIRE(co_await done(*s));
        auto events = co_await until_finished(received.second);
        EXPECT_EQ(finish_error(events), std::nullopt);
        growth = peak > baseline ? peak - baseline : 0;
        acceptor.abort();
      }(),
      120s));
  EXPECT_EQ(std::filesystem::file_size(downloads.path() / "flood.bin"), total);
  EXPECT_LT(growth, 12 * qk_client_core::testing::MiB) << "resident memory grew by " << growth << " bytes";
}

// A session's runtime can end in the middle of a transfer whose receiver has
// stopped reading: the sender's read-ahead is full and waits. Tearing the
// runtime down must not wait for that reader, or the session's thread would
// never finish.
TEST_F(TransferTest, ARuntimeEndedMidTransferIsTornDownAtOnce) {
  qk_test::TempDir dir("qk-send");
  const auto path = dir.path() / "large.bin";
  {
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 64 * qk_client_core::testing::MiB);  // sparse: quick to read
  }
  auto runtime = std::make_unique<qk_runtime::Runtime>(qk_runtime::DEFAULT_POOL_THREAD_NAME, 2);
  qk_runtime::Runtime& rt = *runtime;
  auto [events, events_rx] = client_event_channel();
  bool accepted = false;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto peers = std::make_unique<qk_client_core::testing::PeerPair>(rt.io());
    CO_REQUIRE(co_await peers->connect());
    (void)qk_runtime::TaskHandle::spawn(rt.executor(), send_file(peers->viewer(), path, events, rt.blocking_pool()));
    auto taken = co_await take_offer(peers->host());
    CO_REQUIRE(taken);
    CO_REQUIRE(co_await answer(taken->first, FileMessage{FileMessage::Accept{0}}));
    accepted = true;
    // The file's data flows: the reader and the sender both run.
    std::minstd_rand rng{1};
    for (bool flowing = false; !flowing;) {
      auto got = co_await qk_runtime::select(rng, events_rx, qk_runtime::after(*qk_runtime::real_clock(), 30s));
      CO_REQUIRE(got.index() == 0 && std::get<0>(got));
      flowing = std::get<0>(got)->is<ClientEvent::TransferProgress>();
    }
    // The receiver reads nothing more: the window fills, then the read-ahead. Nothing
    // announces that the sending has stopped, so this is a bounded time on purpose.
    co_await qk_runtime::sleep_for(*qk_runtime::real_clock(), 1500ms);
  }());
  ASSERT_TRUE(accepted);
  std::promise<void> gone;
  auto torn_down = gone.get_future();
  std::thread([runtime = std::move(runtime), gone = std::move(gone)]() mutable {
    runtime.reset();
    gone.set_value();
  }).detach();
  EXPECT_EQ(torn_down.wait_for(30s), std::future_status::ready) << "the runtime's teardown waits for the file reader";
}

}  // namespace
}  // namespace qk_client_core::transfer::testing
