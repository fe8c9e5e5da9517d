// The ping sender and the control reader of a streaming host session, over a
// real loopback QUIC connection and a manual clock.

#include "host/streaming/control_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <qk_runtime/log.h>
#include <qk_runtime/select.h>
#include <qk_transport/framing/control_frame.h>
#include <asio/io_context.hpp>

#include "qk_runtime/channel_await.h"
#include "support/scripted_viewer.h"

namespace qk_client_core::host {
namespace {

using namespace std::chrono_literals;
using qk_client_core::testing::eventually;
using qk_client_core::testing::ScriptedViewer;
using qk_client_core::testing::TestDesk;
using qk_proto::ControlMessage;
using qk_runtime::log::Level;

constexpr const char* VIDEO_TARGET = "qk_client_core::host::video";
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

#define CO_REQUIRE(cond)               \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

TEST(LossOfTest, DividesInSixtyFourBits) {
  struct Case {
    std::uint32_t received;
    std::uint32_t dropped;
    std::optional<float> loss;
  };
  const Case cases[] = {
      {90, 10, 0.1f},
      {0, 0, std::nullopt},
      {0, 7, 1.0f},
      {5, 0, 0.0f},
      // A 32-bit sum would wrap to U32_MAX - 1 (loss near 1) or to 0 (no loss at all).
      {U32_MAX, U32_MAX, 0.5f},
      {1, U32_MAX, static_cast<float>(U32_MAX) / (static_cast<float>(U32_MAX) + 1.0f)},
  };
  for (const auto& c : cases) {
    const auto got = loss_of(qk_proto::QualityReport{c.received, c.dropped, 0, 0});
    ASSERT_EQ(got.has_value(), c.loss.has_value()) << c.received << "/" << c.dropped;
    if (c.loss) {
      EXPECT_FLOAT_EQ(*got, *c.loss) << c.received << "/" << c.dropped;
    }
  }
}

// A viewer connected to a host endpoint, and the host's side of the control
// stream (the viewer writes `first` so that the host sees the stream).
class ControlTasksTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TestDesk host{7101};
  TestDesk viewer_desk{7202};
  qk_runtime::ManualClock clock;
  std::optional<qk_transport::quic::Endpoint> endpoint;
  qk_transport::quic::Connection host_conn;
  qk_transport::quic::BiStream host_side;
  ControlCells cells = ControlCells::create(clock.now());

  void SetUp() override {
    auto ep = qk_client_core::testing::host_endpoint(io.get_executor(), host.identity);
    ASSERT_TRUE(ep) << ep.error().chain();
    endpoint.emplace(std::move(*ep));
  }

  asio::awaitable<bool> connect(ScriptedViewer& viewer) {
    if (!co_await viewer.dial(endpoint->local_address(), host.reri_id())) co_return false;
    if (!co_await viewer.open_control()) co_return false;
    const ControlMessage hello = ControlMessage::Pong{1};
    if (!co_await viewer.send(hello)) co_return false;
    auto conn = co_await endpoint->accept();
    if (!conn) co_return false;
    host_conn = *conn;
    auto stream = co_await host_conn.accept_bi();
    if (!stream) co_return false;
    host_side = *stream;
    // Take the hello, so the reader under test starts at a frame boundary.
    auto first = co_await qk_transport::framing::read_control_frame(host_side.recv);
    co_return first&&* first;
  }

  qk_runtime::Future<void> start_reader(QualityReportSender tx) {
    return qk_runtime::spawn_future(
        io.get_executor(), run_host_control_reader(host_side.recv, cells.keyframe_requested, cells.end, std::move(tx),
                                                   cells.last_heard, cells.loss, clock));
  }
  qk_runtime::Future<void> start_pinger() {
    return qk_runtime::spawn_future(io.get_executor(), run_ping_sender(host_side.send, cells.end, clock));
  }

  void run(asio::awaitable<void> body) {
    EXPECT_TRUE(qk_client_core::testing::run_on(io, std::move(body), 8s)) << "test body did not finish";
  }
};

// Reads what the host wrote until it finished its side.
asio::awaitable<std::vector<ControlMessage>> read_all(ScriptedViewer& viewer) {
  std::vector<ControlMessage> got;
  for (;;) {
    auto r = co_await viewer.read();
    if (!r.message) break;
    got.push_back(*r.message);
  }
  co_return got;
}

TEST_F(ControlTasksTest, PingsAtOnceThenEverySecondCatchingUpMissedTicks) {
  run([&]() -> asio::awaitable<void> {
    ScriptedViewer viewer(io.get_executor(), viewer_desk);
    CO_REQUIRE(co_await connect(viewer));
    auto pinger = start_pinger();

    // The first ping goes out before the sender parks for the next tick.
    CO_REQUIRE(co_await eventually([&] { return clock.sleepers() == 1; }));
    auto first = co_await viewer.read();
    CO_REQUIRE(first.is<ControlMessage::Ping>());

    // Three periods pass at once: three pings, without waiting in between.
    clock.advance(3s);
    for (int i = 0; i < 3; ++i) {
      auto r = co_await viewer.read();
      CO_REQUIRE(r.is<ControlMessage::Ping>());
      EXPECT_EQ(r.get<ControlMessage::Ping>()->nonce, 0u);
    }
    CO_REQUIRE(co_await eventually([&] { return clock.sleepers() == 1; }));

    // Once the end flag is set, the next tick stops the sender without a ping.
    cells.end->store(true);
    clock.advance(1s);
    CO_REQUIRE(co_await eventually([&] { return pinger.is_done(); }));
    CO_REQUIRE(host_side.send.finish());
    auto rest = co_await read_all(viewer);
    EXPECT_TRUE(rest.empty()) << rest.size() << " more frames after the end flag";
  }());
}

TEST_F(ControlTasksTest, PingSenderStopsWhenTheWriteFails) {
  run([&]() -> asio::awaitable<void> {
    ScriptedViewer viewer(io.get_executor(), viewer_desk);
    CO_REQUIRE(co_await connect(viewer));
    host_conn.close(0, "session end");
    auto pinger = start_pinger();
    CO_REQUIRE(co_await eventually([&] { return pinger.is_done(); }));
    EXPECT_FALSE(cells.end->load()) << "only the reader sets the end flag";
  }());
}

TEST_F(ControlTasksTest, ReaderTurnsMessagesIntoSharedState) {
  qk_runtime::log::ScopedCapture capture(*qk_runtime::log::Filter::parse("debug"));
  run([&]() -> asio::awaitable<void> {
    ScriptedViewer viewer(io.get_executor(), viewer_desk);
    CO_REQUIRE(co_await connect(viewer));
    auto [tx, rx] = quality_report_channel();
    auto reader = start_reader(std::move(tx));
    const auto t0 = clock.now();
    EXPECT_EQ(cells.last_heard->get(), t0);

    // A report of 90 received and 10 dropped frames: loss 0.1, forwarded whole.
    clock.advance(5s);
    const ControlMessage report = ControlMessage::QualityReport{qk_proto::QualityReport{90, 10, 300, 4000}};
    CO_REQUIRE(co_await viewer.send(report));
    auto forwarded = co_await rx.recv();
    CO_REQUIRE(forwarded);
    EXPECT_EQ(*forwarded, (qk_proto::QualityReport{90, 10, 300, 4000}));
    EXPECT_FLOAT_EQ(cells.loss->get(), 0.1f);
    EXPECT_EQ(cells.last_heard->get(), t0 + 5s);

    // A report counting no frames leaves loss alone but is still forwarded.
    const ControlMessage empty_report = ControlMessage::QualityReport{qk_proto::QualityReport{0, 0, 1, 2}};
    CO_REQUIRE(co_await viewer.send(empty_report));
    auto second = co_await rx.recv();
    CO_REQUIRE(second);
    EXPECT_EQ(second->jitter_us, 1u);
    EXPECT_FLOAT_EQ(cells.loss->get(), 0.1f);

    // Unexpected messages only refresh last heard, with one debug line each.
    clock.advance(2s);
    const ControlMessage pong = ControlMessage::Pong{9};
    CO_REQUIRE(co_await viewer.send(pong));
    const ControlMessage accepted = ControlMessage::SessionAccepted{};
    CO_REQUIRE(co_await viewer.send(accepted));
    const std::string pong_line = "ignoring control message: " + qk_proto::to_debug_string(pong);
    const std::string accepted_line = "ignoring control message: " + qk_proto::to_debug_string(accepted);
    CO_REQUIRE(co_await eventually([&] { return capture->count(accepted_line) == 1; }));
    EXPECT_EQ(capture->count(pong_line), 1u);
    EXPECT_TRUE(capture->contains(Level::Debug, VIDEO_TARGET, pong_line));
    EXPECT_EQ(cells.last_heard->get(), t0 + 7s);
    EXPECT_FALSE(cells.keyframe_requested->load());
    EXPECT_FALSE(cells.end->load());

    // A keyframe request sets its flag.
    const ControlMessage keyframe = ControlMessage::RequestKeyframe{};
    CO_REQUIRE(co_await viewer.send(keyframe));
    CO_REQUIRE(co_await eventually([&] { return cells.keyframe_requested->load(); }));
    EXPECT_TRUE(capture->contains(Level::Debug, VIDEO_TARGET, "viewer requested a keyframe"));
    EXPECT_FALSE(reader.is_done());
    EXPECT_FALSE(rx.try_recv()) << "only quality reports are forwarded";
  }());
}

// How the reader's end comes about; each one sets the end flag, and only a
// connection gone under it marks the session lost.
enum class Ending { EndSession, ViewerFinished, Garbage, ConnectionLost };

TEST_F(ControlTasksTest, EveryEndOfTheReaderSetsTheEndFlag) {
  for (Ending ending : {Ending::EndSession, Ending::ViewerFinished, Ending::Garbage, Ending::ConnectionLost}) {
    SCOPED_TRACE(static_cast<int>(ending));
    cells = ControlCells::create(clock.now());
    auto lost = std::make_shared<std::atomic<bool>>(false);
    run([&]() -> asio::awaitable<void> {
      ScriptedViewer viewer(io.get_executor(), viewer_desk);
      CO_REQUIRE(co_await connect(viewer));
      auto [tx, rx] = quality_report_channel();
      auto reader = qk_runtime::spawn_future(
          io.get_executor(), run_host_control_reader(host_side.recv, cells.keyframe_requested, cells.end, std::move(tx),
                                                     cells.last_heard, cells.loss, clock, lost));
      switch (ending) {
        case Ending::EndSession: {
          const ControlMessage end = ControlMessage::EndSession{};
          CO_REQUIRE(co_await viewer.send(end));
          break;
        }
        case Ending::ViewerFinished:
          CO_REQUIRE(viewer.finish());
          break;
        case Ending::Garbage: {
          // A frame whose body is no control message.
          std::vector<std::uint8_t> frame = {3, 0, 0, 0, 0xff, 0xff, 0xff};
          CO_REQUIRE(co_await viewer.send_raw(std::move(frame)));
          break;
        }
        case Ending::ConnectionLost:
          viewer.connection().close(0, "gone");
          break;
      }
      CO_REQUIRE(co_await eventually([&] { return reader.is_done(); }));
      EXPECT_TRUE(cells.end->load());
      EXPECT_EQ(lost->load(), ending == Ending::ConnectionLost);
      // The channel closed with the reader's sender.
      auto next = co_await rx.recv();
      EXPECT_FALSE(next);
    }());
  }
}

TEST_F(ControlTasksTest, EndSessionStopsBothTasksAndNoFurtherPingIsSent) {
  run([&]() -> asio::awaitable<void> {
    ScriptedViewer viewer(io.get_executor(), viewer_desk);
    CO_REQUIRE(co_await connect(viewer));
    auto [tx, rx] = quality_report_channel();
    auto pinger = start_pinger();
    auto reader = start_reader(std::move(tx));
    CO_REQUIRE(co_await eventually([&] { return clock.sleepers() == 1; }));

    const ControlMessage end = ControlMessage::EndSession{};
    CO_REQUIRE(co_await viewer.send(end));
    CO_REQUIRE(co_await eventually([&] { return reader.is_done(); }));
    EXPECT_FALSE(pinger.is_done()) << "the sender only notices at its next tick";
    clock.advance(1s);
    CO_REQUIRE(co_await eventually([&] { return pinger.is_done(); }));

    CO_REQUIRE(host_side.send.finish());
    auto pings = co_await read_all(viewer);
    CO_REQUIRE(pings.size() == 1u);  // only the ping written at the start
    EXPECT_EQ(pings[0], ControlMessage{ControlMessage::Ping{0}});
  }());
}

TEST_F(ControlTasksTest, UnattendedProofNeverReachesTheLogWithItsSecrets) {
  qk_runtime::log::ScopedCapture capture(*qk_runtime::log::Filter::parse("debug"));
  const std::string password = "correct-horse-battery";
  const std::string code = "493817";
  run([&]() -> asio::awaitable<void> {
    ScriptedViewer viewer(io.get_executor(), viewer_desk);
    CO_REQUIRE(co_await connect(viewer));
    auto [tx, rx] = quality_report_channel();
    auto reader = start_reader(std::move(tx));
    std::string proof_password = password;
    std::optional<std::string> proof_code = code;
    CO_REQUIRE(co_await viewer.send_proof(std::move(proof_password), std::move(proof_code)));
    const std::string expected =
        "ignoring control message: " + qk_proto::to_debug_string(qk_client_core::testing::make_proof(password, code));
    CO_REQUIRE(co_await eventually([&] { return capture->count(expected) == 1; }));
    EXPECT_TRUE(capture->contains(Level::Debug, VIDEO_TARGET, expected));
    EXPECT_FALSE(reader.is_done());
  }());
  // Neither secret appears in any message or field (timestamps are left out:
  // their microseconds could spell the code by chance).
  for (const auto& r : capture->records()) {
    EXPECT_EQ(r.message.find(password), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(code), std::string::npos) << r.message;
    for (const auto& [name, value] : r.fields) {
      EXPECT_EQ(value.find(password), std::string::npos) << name << "=" << value;
      EXPECT_EQ(value.find(code), std::string::npos) << name << "=" << value;
    }
  }
}

}  // namespace
}  // namespace qk_client_core::host
