// Two whole client cores hold a session through the test relay while the path
// between them loses packets and goes dark: a session rides out steady loss
// and a short outage (pictures come back, a file sent meanwhile arrives whole),
// and one lost to a long outage is reconnected with the PIN the viewer typed.
// The figures (frame rate, keyframes, recovery time, input delay) are the
// session benchmark's; these tests check what happens, not how fast.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include <qk_runtime/log.h>

#include "two_reris.h"

namespace qk_test {
namespace {

using cc::ClientEvent;
using cc::UiCommand;

constexpr double LOSS = 0.10;
// One-way delay of the relay path, so that loss meets a round trip like a real link's.
constexpr auto PATH_DELAY = 5ms;

// Content no compressor shortens.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string digest_of(const std::string& bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool has_phase(const Core& core, std::uint8_t phase, std::size_t from = 0) {
  const auto events = core.events();
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto* s = events[i].get_if<ClientEvent::SessionState>();
    if (s && s->phase == phase) return true;
  }
  return false;
}

// When each picture was decoded on the viewer, and whether it showed the box.
struct Pictures {
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> at;
  std::size_t after(std::chrono::steady_clock::time_point t) {
    std::lock_guard lock(m);
    return static_cast<std::size_t>(std::count_if(at.begin(), at.end(), [&](auto p) { return p > t; }));
  }
};

TEST(SessionUnderLoss, TenPercentLossAndATwoSecondOutageEndNoSessionAndAFileSentMeanwhileArrivesWhole) {
  TestRelayOptions path;
  path.forward_delay = PATH_DELAY;
  TwoReris reris(path);
  HostSetup host;
  host.files = true;
  host.relay_only = true;
  reris.start_host(std::move(host));
  auto pictures = std::make_shared<Pictures>();
  ViewerSetup viewer = ViewerSetup::relay();
  viewer.files = true;
  viewer.on_frame = [pictures](const qk_encode::DecodedFrame&) {
    std::lock_guard lock(pictures->m);
    pictures->at.push_back(std::chrono::steady_clock::now());
  };
  reris.start_viewer(std::move(viewer));
  reris.connect_and_allow();
  ASSERT_TRUE(reris.viewer().wait_for_phase(3));
  ASSERT_TRUE(reris.host().wait_for_phase(3));
  ASSERT_TRUE(reris.viewer().wait_frames(5));

  // From here on a tenth of the datagrams between the two is lost.
  reris.relay().set_loss(LOSS);
  const std::size_t viewer_from = reris.viewer().event_count();
  const std::size_t host_from = reris.host().event_count();

  TempDir sources("qk-loss-files");
  const std::string content = noise(8u << 20, 7);
  const auto source = sources.path() / "under-loss.pdf";
  std::ofstream(source, std::ios::binary) << content;
  reris.viewer().send(UiCommand::SendFiles{source});

  // Ten seconds of loss by the viewer's statistics, then two seconds of nothing at all.
  ASSERT_TRUE(reris.viewer().wait_for_stats(10, viewer_from)) << "the session stalled under loss";
  reris.relay().black_out(2s);
  const auto light_again = std::chrono::steady_clock::now() + 2s;
  // Ten more seconds of loss after it; the pictures came back.
  ASSERT_TRUE(reris.viewer().wait_for_stats(22, viewer_from)) << "the session stalled after the outage";
  EXPECT_GT(pictures->after(light_again), 0u) << "no picture after the outage";

  reris.relay().set_loss(0.0);
  EXPECT_FALSE(has_phase(reris.viewer(), 4, viewer_from)) << "the viewer had to reconnect";
  EXPECT_FALSE(reris.viewer().wait_for<ClientEvent::SessionEnded>({}, viewer_from, 1ms)) << "the viewer's side ended";
  EXPECT_FALSE(reris.host().wait_for<ClientEvent::SessionEnded>({}, host_from, 1ms)) << "the host's side ended";

  auto received = reris.host().wait_for<ClientEvent::TransferFinished>({}, host_from);
  ASSERT_TRUE(received) << "the file never arrived";
  EXPECT_EQ(received->second.error.value_or("none"), "none");
  const auto arrived = reris.host_downloads() / "under-loss.pdf";
  ASSERT_TRUE(std::filesystem::exists(arrived));
  EXPECT_TRUE(digest_of(contents(arrived)) == digest_of(content)) << "the file differs from what was sent";

  // Still one live session, showing the picture.
  const std::size_t frames = reris.viewer().frames();
  auto frame = reris.viewer().wait_frames(3, frames);
  ASSERT_TRUE(frame);
  EXPECT_GE(find_box(*frame).pixels, std::size_t(120 * 120 / 2));
}

TEST(SessionUnderLoss, KeyframeRequestsWhileOneIsInFlightAreFoldedIntoIt) {
  qk_runtime::log::ScopedCapture log;
  TestRelayOptions path;
  path.forward_delay = PATH_DELAY;
  TwoReris reris(path);
  HostSetup host;
  host.relay_only = true;
  reris.start_host(std::move(host));
  auto pictures = std::make_shared<Pictures>();
  ViewerSetup viewer = ViewerSetup::relay();
  viewer.on_frame = [pictures](const qk_encode::DecodedFrame&) {
    std::lock_guard lock(pictures->m);
    pictures->at.push_back(std::chrono::steady_clock::now());
  };
  reris.start_viewer(std::move(viewer));
  reris.connect_and_allow();
  ASSERT_TRUE(reris.viewer().wait_for_phase(3));
  ASSERT_TRUE(reris.viewer().wait_frames(5));

  // Two seconds of nothing: the viewer's picture stalls at once and stays stalled.
  const std::size_t asked = log->count("viewer requested a keyframe");
  reris.relay().black_out(2s);
  const auto light_again = std::chrono::steady_clock::now() + 2s;
  (void)eventually_blocking([&] { return pictures->after(light_again) > 0; }, 2s + EVENT_WAIT, 20ms);
  ASSERT_GT(pictures->after(light_again), 0u) << "no picture after the outage";
  // The requests written meanwhile all arrive once the path is back. Asked every
  // 150 ms they would be a dozen or more; folded into the one in flight, a few.
  EXPECT_LE(log->count("viewer requested a keyframe") - asked, 6u);
  EXPECT_FALSE(reris.viewer().wait_for<ClientEvent::SessionEnded>({}, 0, 1ms));
}

TEST(SessionUnderLoss, ASessionLostToASevenSecondOutageIsReconnectedWithTheSamePin) {
  qk_runtime::log::ScopedCapture log;
  TestRelayOptions path;
  path.forward_delay = PATH_DELAY;
  TwoReris reris(path);
  HostSetup host;
  host.relay_only = true;
  reris.start_host(std::move(host));
  reris.start_viewer(ViewerSetup::relay());
  reris.connect_and_allow();
  ASSERT_TRUE(reris.viewer().wait_for_phase(3));
  ASSERT_TRUE(reris.viewer().wait_frames(3));
  const std::size_t pins = reris.host().count<ClientEvent::PinChanged>();
  const std::size_t host_from = reris.host().event_count();

  reris.relay().black_out(7s);
  // Neither side ended the session: the viewer gives the connection up and comes back.
  auto reconnecting = reris.viewer().wait_for_phase(4);
  ASSERT_TRUE(reconnecting) << "no reconnection";
  auto asked = reris.host().wait_for<ClientEvent::ConsentRequested>({}, host_from);
  ASSERT_TRUE(asked) << "the host never heard of the viewer again";
  reris.host().send(UiCommand::AnswerConsent{true, true, asked->second.request.request_number});
  auto resumed = reris.viewer().wait_for_phase(3, reconnecting->first);
  ASSERT_TRUE(resumed) << "the session did not resume";
  const std::size_t frames = reris.viewer().frames();
  ASSERT_TRUE(reris.viewer().wait_frames(3, frames));
  EXPECT_FALSE(reris.viewer().wait_for<ClientEvent::SessionEnded>({}, 0, 1ms));
  // The PIN the viewer typed was still good: the host did not change it for the lost session.
  EXPECT_EQ(reris.host().count<ClientEvent::PinChanged>(), pins);
}

}  // namespace
}  // namespace qk_test
