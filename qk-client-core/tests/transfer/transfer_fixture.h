// A session's two desks over loopback QUIC for file transfers, with the
// steps of a scripted peer (an offer by hand, chunks by hand, a reply by hand)
// to drive the real sender or receiver into every corner.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <qk_crypto/sha256.h>
#include <qk_proto/transfer.h>
#include <qk_runtime/select.h>
#include <qk_transport/framing/frame_io.h>
#include <qk_transport/framing/stream_kind_frame.h>
#include <temp_dir.h>

#include "qk_client_core/transfer/file_receive.h"
#include "qk_client_core/transfer/file_send.h"
#include "support/peer_pair.h"

namespace qk_client_core::transfer::testing {

using namespace std::chrono_literals;
using qk_proto::FileMessage;
using Bytes = std::vector<std::uint8_t>;

// Stands in for the ASSERT macros inside a coroutine, where the plain return they expand to does
// not compile. It records the failure and ends only the coroutine it is written in, so it fits
// bodies that return awaitable<void>; whoever awaits that body carries on.
#define CO_REQUIRE(cond)               \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

// Repeatable content: the same length and seed give the same bytes, and a shorter pattern is a
// prefix of a longer one with the same seed.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 7) {
  Bytes b(n);
  std::uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are used because the low bits of such a generator repeat quickly: its lowest
    // byte cycles after 256 steps. With seed 7 the first x is 7 * 1103515245 + 12345 modulo 2^32 =
    // 3429651764, which gives the byte 108.
    v = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

// A file that cannot be opened reads as empty, so an empty result alone does not prove that the
// file exists.
inline Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The next event, or none after `limit` (real time).
inline asio::awaitable<std::optional<ClientEvent>> next_event(ClientEventReceiver& rx,
                                                              std::chrono::milliseconds limit = 10s) {
  std::minstd_rand rng;
  // The receiver is listed first and the timer second, so index 1 means that the time ran out.
  auto got = co_await qk_runtime::select(rng, rx, qk_runtime::after(*qk_runtime::real_clock(), limit));
  if (got.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(got));
}

// Events up to and including TransferFinished (the last entry); what came
// before when none arrived in time.
inline asio::awaitable<std::vector<ClientEvent>> until_finished(ClientEventReceiver& rx,
                                                                std::chrono::milliseconds limit = 10s) {
  std::vector<ClientEvent> out;
  for (;;) {
    // The limit starts anew for each event: a transfer that keeps reporting may take longer than
    // `limit` in total.
    auto e = co_await next_event(rx, limit);
    if (!e) co_return out;
    // Asked before the move on the next line, which leaves *e unfit to be queried.
    const bool last = e->is<ClientEvent::TransferFinished>();
    out.push_back(std::move(*e));
    if (last) co_return out;
  }
}

// A missing TransferFinished yields a text of its own, so a transfer that never ended cannot pass
// for one that finished without an error.
inline std::optional<std::string> finish_error(const std::vector<ClientEvent>& events) {
  if (events.empty() || !events.back().is<ClientEvent::TransferFinished>()) return std::string("<no TransferFinished>");
  return events.back().get_if<ClientEvent::TransferFinished>()->error;
}

inline std::vector<std::uint64_t> progress_done(const std::vector<ClientEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) {
    if (const auto* p = e.get_if<ClientEvent::TransferProgress>()) out.push_back(p->done);
  }
  return out;
}

// The real sender or receiver runs as a spawned task on io while the test body, driven by run(),
// plays the other side on the same loop. The sender reports into `sent`, the acceptor into
// `received`. io is declared first, so it outlives the members built on it.
class TransferTest : public ::testing::Test {
 protected:
  asio::io_context io;
  qk_runtime::BlockingPool pool{2};
  qk_client_core::testing::PeerPair peers{io};
  qk_test::TempDir sources{"qk-send"};
  qk_test::TempDir downloads{"qk-downloads"};
  std::pair<ClientEventSender, ClientEventReceiver> sent = client_event_channel();
  std::pair<ClientEventSender, ClientEventReceiver> received = client_event_channel();
  std::shared_ptr<FilePolicyCell> policy = std::make_shared<FilePolicyCell>(FileTransferPolicy{std::nullopt, {}, true});

  // The final 1 replaces a value inherited from the environment. The variable belongs to the whole
  // process, so it is set before the test body starts a receiver.
  void SetUp() override { ::setenv("XDG_DOWNLOAD_DIR", downloads.path().c_str(), 1); }

  std::filesystem::path source(const std::string& name, const Bytes& content) {
    auto p = sources.path() / name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete when the path is returned.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return p;
  }

  bool run(asio::awaitable<void> body, std::chrono::milliseconds limit = 30s) {
    return qk_client_core::testing::run_on(io, std::move(body), limit);
  }

  // The host's acceptor on its side of the connection.
  qk_runtime::TaskHandle start_acceptor() {
    return qk_runtime::TaskHandle::spawn(io.get_executor(),
                                         accept_host_file_streams(peers.host(), policy, received.first, pool));
  }
  qk_runtime::TaskHandle start_send(const std::filesystem::path& path) {
    // The viewer sends here, so a scripted receiver calls take_offer() on peers.host().
    return qk_runtime::TaskHandle::spawn(io.get_executor(), send_file(peers.viewer(), path, sent.first, pool));
  }

  // A peer's first steps on a new file stream: tag, then an offer.
  static asio::awaitable<std::optional<qk_transport::quic::BiStream>> offer(qk_transport::quic::Connection& conn,
                                                                            std::string name, std::uint64_t size,
                                                                            qk_crypto::Sha256::Digest digest) {
    auto s = co_await conn.open_bi();
    if (!s) co_return std::nullopt;
    auto tagged = co_await qk_transport::framing::write_stream_kind_frame(s->send, qk_proto::StreamKind::FileTransfer);
    if (!tagged) co_return std::nullopt;
    FileMessage::Offer o{};
    // The result is dereferenced unchecked, so the name must fit MAX_FILE_NAME.
    o.name = *qk_proto::Bounded<qk_proto::MAX_FILE_NAME>::create(name);
    // Size and digest go out as given and are not compared with any content, so a test can
    // announce values that its chunks will not match.
    o.size = size;
    o.sha256 = digest;
    const FileMessage m{std::move(o)};
    if (!co_await qk_transport::framing::write_frame(s->send, m)) co_return std::nullopt;
    co_return std::move(*s);
  }

  // An offer the receiver accepted: the stream to send the content on, or none.
  static asio::awaitable<std::optional<qk_transport::quic::BiStream>> accepted_offer(
      qk_transport::quic::Connection& conn, std::string name, std::uint64_t size, qk_crypto::Sha256::Digest digest) {
    auto s = co_await offer(conn, std::move(name), size, digest);
    if (!s) co_return std::nullopt;
    // A Reject, a closed stream and a failed write all end in none here; a test that needs to tell
    // them apart calls offer() and reply() itself.
    auto r = co_await reply(*s);
    if (!r || !r->is<FileMessage::Accept>()) co_return std::nullopt;
    co_return s;
  }

  static asio::awaitable<bool> chunk(qk_transport::quic::BiStream& s, std::uint64_t offset, const Bytes& data) {
    FileMessage::Chunk c;
    // The offset is sent as given, so gaps, overlaps and repeats can be scripted. The data must
    // fit MAX_CHUNK_DATA, as the result of create() is dereferenced unchecked. True means only
    // that the frame was written, not that the receiver took it.
    c.offset = offset;
    c.data = *qk_proto::Bounded<qk_proto::MAX_CHUNK_DATA>::create(qk_proto::ByteView(data));
    const FileMessage m{std::move(c)};
    co_return static_cast<bool>(co_await qk_transport::framing::write_frame(s.send, m));
  }

  static asio::awaitable<bool> done(qk_transport::quic::BiStream& s) {
    const FileMessage m{FileMessage::Done{}};
    co_return static_cast<bool>(co_await qk_transport::framing::write_frame(s.send, m));
  }

  // The receiver's reply: Accept, Reject, or none when it closed the stream.
  static asio::awaitable<std::optional<FileMessage>> reply(qk_transport::quic::BiStream& s) {
    auto r = co_await qk_transport::framing::read_frame<FileMessage>(s.recv);
    // The result has two layers, and either may be empty: a failed read and a stream without a
    // further message look the same to the caller.
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
  }

  // A receiving peer's first steps: the next stream, its tag and its offer.
  static asio::awaitable<std::optional<std::pair<qk_transport::quic::BiStream, FileMessage::Offer>>> take_offer(
      qk_transport::quic::Connection& conn) {
    auto s = co_await conn.accept_bi();
    if (!s) co_return std::nullopt;
    auto kind = co_await qk_transport::framing::read_stream_kind_frame(s->recv);
    // The tag must be read before the offer, in the order in which offer() writes them; another
    // kind of stream gives none.
    if (!kind || !*kind || **kind != qk_proto::StreamKind::FileTransfer) co_return std::nullopt;
    auto o = co_await qk_transport::framing::read_frame<FileMessage>(s->recv);
    if (!o || !*o || !(*o)->is<FileMessage::Offer>()) co_return std::nullopt;
    // Copied out because get_if points into the message, which ends with this coroutine. The
    // stream travels along in the pair so that the caller can answer on it.
    auto offer_copy = *(*o)->get_if<FileMessage::Offer>();
    co_return std::make_pair(std::move(*s), std::move(offer_copy));
  }

  // Takes any FileMessage, so a test can also reply with one that is out of place.
  static asio::awaitable<bool> answer(qk_transport::quic::BiStream& s, FileMessage m) {
    co_return static_cast<bool>(co_await qk_transport::framing::write_frame(s.send, m));
  }
};

}  // namespace qk_client_core::transfer::testing
