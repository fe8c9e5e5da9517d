#include "qk_transport/framing/frame_io.h"

#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <string_view>
#include <variant>

#include "framing/fake_stream.h"
#include "qk_transport/framing/control_frame.h"
#include "qk_transport/framing/stream_kind_frame.h"
#include "qk_transport/quic/stream.h"
#include "support/memory_probe.h"

namespace qk_transport::framing {
namespace {

using testing::FakeStream;
using testing::run_coro;

// A small message family in the wire encoding, shaped like the control messages: variant 0
// carries a number, variant 1 a byte string, variant 2 nothing.
struct Nonce {
  std::uint64_t nonce = 0;
  static constexpr std::string_view NAME = "Nonce";
  template <class Self, class F>
  static void fields(Self& s, F&& f) {
    f("nonce", s.nonce);
  }
};
struct Blob {
  qk_proto::Bounded<4'000'000> data;
  static constexpr std::string_view NAME = "Blob";
  template <class Self, class F>
  static void fields(Self& s, F&& f) {
    f("data", s.data);
  }
};
struct Nothing {
  static constexpr std::string_view NAME = "Nothing";
  template <class Self, class F>
  static void fields(Self&, F&&) {}
};
struct TestMessage {
  using Value = std::variant<Nonce, Blob, Nothing>;
  Value value;
};

TestMessage nonce(std::uint64_t n) { return TestMessage{Nonce{n}}; }

TEST(FrameIoTest, WritesLengthThenBodyAsTwoWrites) {
  FakeStream s;
  auto r = run_coro(write_frame(s, nonce(0)));
  ASSERT_TRUE(r);
  ASSERT_EQ(s.writes().size(), 2u);
  EXPECT_EQ(s.writes()[0], (Bytes{0x03, 0x00, 0x00, 0x00}));
  EXPECT_EQ(s.writes()[1], (Bytes{0x02, 0x00, 0x00}));

  FakeStream t;
  ASSERT_TRUE(run_coro(write_frame(t, TestMessage{Nothing{}})));
  EXPECT_EQ(t.written(), (Bytes{0x02, 0x00, 0x00, 0x00, 0x02, 0x02}));

  // The message is encoded at the call: the operation may run after the message is gone.
  FakeStream later;
  auto op = write_frame(later, nonce(300));
  ASSERT_TRUE(run_coro(std::move(op)));
  EXPECT_EQ(later.written(), (Bytes{0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0xAC, 0x02}));
}

TEST(FrameIoTest, ReadsFrameSplitAcrossReadsThenCleanEnd) {
  FakeStream s;
  // Two frames, cut at awkward places: inside the first length, inside the second body.
  s.push({0x03});
  s.push({0x00, 0x00});
  s.push({0x00, 0x02, 0x00, 0x2A, 0x03, 0x00});
  s.push({0x00, 0x00, 0x02, 0x00});
  s.push({0x07});
  auto first = run_coro(read_frame<TestMessage>(s));
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ(std::get<Nonce>((**first).value).nonce, 42u);
  auto second = run_coro(read_frame<TestMessage>(s));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(std::get<Nonce>((**second).value).nonce, 7u);
  auto end = run_coro(read_frame<TestMessage>(s));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end) << "the stream ended between frames";
}

TEST(FrameIoTest, ReadFailuresCarryTheirStep) {
  struct Case {
    Bytes data;
    std::optional<std::string> fail;
    TransportError::Kind kind;
    std::string text;
  } cases[] = {
      {{0x03, 0x00},
       std::nullopt,
       TransportError::Kind::Connection,
       "connection: read frame length: stream finished early (2 of 4 bytes)"},
      {{0x03, 0x00, 0x00, 0x00, 0x02},
       std::nullopt,
       TransportError::Kind::Connection,
       "connection: read frame body: stream finished early (1 of 3 bytes)"},
      {{},
       "stream reset by peer (code 7)",
       TransportError::Kind::Connection,
       "connection: read frame length: stream reset by peer (code 7)"},
      {{0x03, 0x00, 0x00, 0x00},
       "connection lost",
       TransportError::Kind::Connection,
       "connection: read frame body: connection lost"},
      {{0x00, 0x00, 0x00, 0x00},
       std::nullopt,
       TransportError::Kind::Proto,
       "deserialize error: Hit the end of buffer, expected more data"},
      {{0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05},
       std::nullopt,
       TransportError::Kind::Proto,
       "protocol version mismatch: peer=1, ours=2"},
      {{0x02, 0x00, 0x00, 0x00, 0x02, 0x03},
       std::nullopt,
       TransportError::Kind::Proto,
       std::string("deserialize error: ") + std::string(qk_proto::DECODE_INVALID)},
  };
  for (const auto& c : cases) {
    FakeStream s;
    if (!c.data.empty()) s.push(c.data);
    if (c.fail) s.fail_reads_after_data(*c.fail);
    auto r = run_coro(read_frame<TestMessage>(s));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(to_string(r.error()), c.text);
  }
}

TEST(FrameIoTest, TrailingBytesInsideTheBodyAreIgnored) {
  FakeStream s;
  s.push({0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x09, 0xEE, 0xFF});
  auto r = run_coro(read_frame<TestMessage>(s));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::get<Nonce>((**r).value).nonce, 9u);
}

TEST(FrameIoTest, BodyLimitIsInclusiveOnBothSides) {
  // Writer: a body of exactly MAX_MESSAGE goes out; one byte more is refused before any write.
  FakeStream w;
  const Bytes max_body(MAX_MESSAGE, 0x61);
  ASSERT_TRUE(run_coro(write_frame_bytes(w, max_body)));
  ASSERT_EQ(w.writes().size(), 2u);
  EXPECT_EQ(w.writes()[0], (Bytes{0x00, 0x00, 0x20, 0x00}));
  EXPECT_EQ(w.writes()[1].size(), MAX_MESSAGE);

  FakeStream big;
  const Bytes over_body(MAX_MESSAGE + 1, 0x61);
  auto refused = run_coro(write_frame_bytes(big, over_body));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "framing: outbound frame 2097153 exceeds MAX_MESSAGE");
  EXPECT_TRUE(big.writes().empty());

  // A message whose encoding exceeds the limit is refused the same way.
  FakeStream msg;
  auto blob = qk_proto::Bounded<4'000'000>::create(Bytes(MAX_MESSAGE, 0x00));
  ASSERT_TRUE(blob);
  auto refused_msg = run_coro(write_frame(msg, TestMessage{Blob{std::move(*blob)}}));
  ASSERT_FALSE(refused_msg);
  EXPECT_EQ(refused_msg.error().kind(), TransportError::Kind::Framing);
  EXPECT_TRUE(msg.writes().empty());

  // Reader: the frame of exactly MAX_MESSAGE is read whole.
  FakeStream r;
  r.push(w.written());
  auto body = run_coro(read_frame_bytes(r));
  ASSERT_TRUE(body && *body);
  EXPECT_EQ((**body).size(), MAX_MESSAGE);

  // A frame announcing one byte more is refused after its four length bytes.
  FakeStream r2;
  r2.push({0x01, 0x00, 0x20, 0x00, 0x02, 0x00});
  auto over = run_coro(read_frame_bytes(r2));
  ASSERT_FALSE(over);
  EXPECT_EQ(to_string(over.error()), "framing: peer claimed frame of 2097153 bytes (max 2097152)");
  EXPECT_EQ(r2.consumed(), 4u) << "nothing past the length is read";
}

TEST(FrameIoTest, WriteFailuresCarryTheirStep) {
  FakeStream len_fail;
  len_fail.fail_write(0, "stream stopped by peer (code 3)");
  auto a = run_coro(write_frame(len_fail, nonce(1)));
  ASSERT_FALSE(a);
  EXPECT_EQ(to_string(a.error()), "connection: write frame length: stream stopped by peer (code 3)");

  FakeStream body_fail;
  body_fail.fail_write(1, "connection lost");
  auto b = run_coro(write_frame(body_fail, nonce(1)));
  ASSERT_FALSE(b);
  EXPECT_EQ(to_string(b.error()), "connection: write frame: connection lost");
}

// A stream that hands out owned chunks of at most `max` bytes, no value at the end, as the
// QUIC receive stream does.
class ChunkStream {
 public:
  explicit ChunkStream(Bytes data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  asio::awaitable<tl::expected<std::optional<Bytes>, std::string>> read_some(std::size_t max) {
    if (pos_ == data_.size()) co_return std::optional<Bytes>{};
    const std::size_t n = std::min({max, chunk_, data_.size() - pos_});
    Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    co_return std::optional<Bytes>{std::move(out)};
  }
  std::size_t position() const { return pos_; }

 private:
  Bytes data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Hands out a frame prefix announcing the largest body, then waits for bytes that never
// come until released (the read then fails).
class Stall {
 public:
  explicit Stall(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
  void release() { timer_.cancel(); }
  bool stalled() const { return waiting_; }

 protected:
  // Up to `max` bytes of the prefix; none once it has been handed out and released.
  asio::awaitable<std::optional<Bytes>> next(std::size_t max) {
    if (pos_ < header_.size()) {
      const std::size_t n = std::min(max, header_.size() - pos_);
      Bytes out(header_.begin() + static_cast<std::ptrdiff_t>(pos_),
                header_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
      pos_ += n;
      co_return out;
    }
    waiting_ = true;
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiting_ = false;
    co_return std::nullopt;
  }

 private:
  asio::steady_timer timer_;
  std::array<std::uint8_t, FRAME_HEADER_LEN> header_ = *encode_frame_header(MAX_MESSAGE);
  std::size_t pos_ = 0;
  bool waiting_ = false;
};

struct StalledSpanStream : Stall {
  using Stall::Stall;
  asio::awaitable<tl::expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> buf) {
    auto got = co_await next(buf.size());
    if (!got) co_return tl::unexpected(std::string("released"));
    std::copy(got->begin(), got->end(), buf.begin());
    co_return got->size();
  }
};

struct StalledChunkStream : Stall {
  using Stall::Stall;
  asio::awaitable<tl::expected<std::optional<Bytes>, std::string>> read_some(std::size_t max) {
    auto got = co_await next(max);
    if (!got) co_return tl::unexpected(std::string("released"));
    co_return std::optional<Bytes>(std::move(*got));
  }
};

// Heap held while `n` readers each wait for the body their stream's prefix announced.
template <class S>
std::size_t heap_held_by_stalled_readers(std::size_t n) {
  using qk_transport::testing::heap_bytes;
  asio::io_context io;
  std::deque<S> streams;
  for (std::size_t i = 0; i < n; ++i) streams.emplace_back(io);
  std::size_t failed = 0;
  const std::size_t before = heap_bytes();
  for (auto& s : streams) {
    asio::co_spawn(io, read_frame_bytes(s),
                   [&](std::exception_ptr e, tl::expected<std::optional<Bytes>, TransportError> r) {
                     EXPECT_FALSE(e);
                     EXPECT_FALSE(r);
                     if (!r) {
                       EXPECT_EQ(to_string(r.error()), "connection: read frame body: released");
                     }
                     ++failed;
                   });
  }
  io.poll();  // every reader has its prefix and waits
  const std::size_t after = heap_bytes();
  for (auto& s : streams) EXPECT_TRUE(s.stalled());
  for (auto& s : streams) s.release();
  io.run();
  EXPECT_EQ(failed, n);
  return after - std::min(after, before);
}

TEST(FrameIoTest, AnnouncedLengthsAloneHoldLittle) {
  // 90 streams that each sent only a prefix announcing the largest body: 180 MiB when each
  // reader allocated its body at the prefix. Both kinds of stream the reader takes.
  using qk_transport::testing::MiB;
  EXPECT_LT(heap_held_by_stalled_readers<StalledSpanStream>(90), 8 * MiB);
  EXPECT_LT(heap_held_by_stalled_readers<StalledChunkStream>(90), 8 * MiB);
}

TEST(FrameIoTest, ControlFramesHaveTheirWireBytes) {
  FakeStream s;
  ASSERT_TRUE(run_coro(write_control_frame(s, qk_proto::ControlMessage{qk_proto::ControlMessage::RequestKeyframe{}})));
  EXPECT_EQ(s.written(), (Bytes{0x02, 0x00, 0x00, 0x00, 0x02, 0x06}));

  FakeStream p;
  ASSERT_TRUE(run_coro(write_control_frame(p, qk_proto::ControlMessage{qk_proto::ControlMessage::Ping{0}})));
  EXPECT_EQ(p.written(), (Bytes{0x03, 0x00, 0x00, 0x00, 0x02, 0x0A, 0x00}));

  // Both frames back to back through a chunked stream, cut three bytes at a time: the reader
  // never takes more than the frame it is reading.
  Bytes wire = s.written();
  const Bytes ping = p.written();
  wire.insert(wire.end(), ping.begin(), ping.end());
  ChunkStream c(wire, 3);
  auto first = run_coro(read_control_frame(c));
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(std::holds_alternative<qk_proto::ControlMessage::RequestKeyframe>((**first).value));
  EXPECT_EQ(c.position(), 6u);
  auto second = run_coro(read_control_frame(c));
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE(std::holds_alternative<qk_proto::ControlMessage::Ping>((**second).value));
  auto end = run_coro(read_control_frame(c));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  ChunkStream cut(Bytes{0x02, 0x00, 0x00, 0x00, 0x02}, 2);
  auto early = run_coro(read_control_frame(cut));
  ASSERT_FALSE(early);
  EXPECT_EQ(to_string(early.error()), "connection: read frame body: stream finished early (1 of 2 bytes)");
}

TEST(FrameIoTest, StreamKindTagFrames) {
  FakeStream w;
  ASSERT_TRUE(run_coro(write_stream_kind_frame(w, qk_proto::StreamKind::FileTransfer)));
  EXPECT_EQ(w.written(), (Bytes{0x02, 0x00, 0x00, 0x00, 0x02, 0x01}));

  struct Case {
    Bytes wire;
    std::optional<qk_proto::StreamKind> kind;  // nullopt: an error is expected
  } cases[] = {
      {{0x02, 0x00, 0x00, 0x00, 0x02, 0x00}, qk_proto::StreamKind::Clipboard},
      {{0x02, 0x00, 0x00, 0x00, 0x02, 0x01}, qk_proto::StreamKind::FileTransfer},
      {{0x02, 0x00, 0x00, 0x00, 0x02, 0x02}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeStream s;
    s.push(c.wire);
    auto r = run_coro(read_stream_kind_frame(s));
    if (c.kind) {
      ASSERT_TRUE(r && *r);
      EXPECT_EQ(**r, *c.kind);
    } else {
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().kind(), TransportError::Kind::Proto);
      EXPECT_EQ(r.error().proto()->kind, qk_proto::ProtoError::Kind::Deserialize);
    }
  }
  FakeStream empty;
  auto end = run_coro(read_stream_kind_frame(empty));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// The QUIC stream halves are streams for the frame reader and writer as they are.
static_assert(FrameReadStream<quic::RecvStream>);
static_assert(FrameWriteStream<quic::SendStream>);

}  // namespace
}  // namespace qk_transport::framing
