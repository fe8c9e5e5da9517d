// The host's homebase link against the test homebase: what it does with the homebase's pushes
// when they come faster than they are read or handled. The link runs on a thread of its own
// with a manual clock; the homebase pushes from threads of the test.
#include "host/host_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <eventually.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/select.h>
#include <qk_runtime/thread.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/tls.h>
#include <test_ca.h>
#include <test_homebase.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "host/link/host_link_env.h"
#include "qk_client_core/identity/identity.h"

namespace qk_client_core::host {
namespace {

using namespace std::chrono_literals;
using Msg = qk_proto::HomebaseMessage;
using qk_test::RawPushResult;
using qk_test::TestHomebase;

constexpr std::uint64_t PUSHED_RERI = 4343;

class HostLinkPushes : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = testing_env::test_identity(PUSHED_RERI, {});

    std::promise<bool> up;
    auto up_future = up.get_future();
    thread_ = std::thread([this, up = std::move(up)]() mutable {
      qk_runtime::Runtime rt;
      rt.block_on(run(up));
    });
    ASSERT_TRUE(up_future.get()) << "no homebase link";
    ASSERT_TRUE(hb_.wait_for_reri(qk_proto::ReriId{PUSHED_RERI}));
  }

  void TearDown() override {
    if (!thread_.joinable()) return;
    on_link_thread([this] { stop_.set(); });
    thread_.join();
    for (auto& p : pushers_) p.join();
  }

  asio::awaitable<void> run(std::promise<bool>& up) {
    auto ex = co_await asio::this_coro::executor;
    executor_ = ex;
    auto endpoint = qk_transport::bind_quic_endpoint(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto config = qk_transport::homebase_client_tls_config(hb_.spki_pin(), identity_.tls_identity());
    if (!endpoint || !config) {
      up.set_value(false);
      co_return;
    }
    auto conn = co_await endpoint->connect(hb_.address(), std::move(*config));
    if (!conn) {
      up.set_value(false);
      co_return;
    }
    link_.adopt(*conn, TestHomebase::default_salt(), ex);
    up.set_value(true);
    co_await stop_.wait();
    link_.drop(ErrorChain::msg("test over"));
    endpoint->close();
  }

  void on_link_thread(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(executor_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // The homebase pushes `bytes` from a thread of its own (finished or not); the answer, or
  // what went wrong, comes as the future's value.
  std::future<RawPushResult> push(qk_test::Bytes bytes, bool finish) {
    auto result = std::make_shared<std::promise<RawPushResult>>();
    auto future = result->get_future();
    pushers_.emplace_back([this, result, bytes = std::move(bytes), finish] {
      result->set_value(hb_.push_raw(qk_proto::ReriId{PUSHED_RERI}, bytes, 30s, finish));
    });
    return future;
  }

  static bool ready(std::future<RawPushResult>& f, std::chrono::milliseconds wait = 0ms) {
    return f.wait_for(wait) == std::future_status::ready;
  }

  TestHomebase hb_;
  DeviceIdentity identity_;
  qk_runtime::ManualClock clock_;
  HostLink link_{std::shared_ptr<qk_runtime::Clock>(std::shared_ptr<void>(), &clock_)};
  qk_runtime::Event stop_;
  std::thread thread_;
  asio::any_io_executor executor_;
  std::vector<std::thread> pushers_;
};

// Pushes that never end are read at most MAX_PUSHES_READ at once: one more gives up the
// oldest, and the limit gives up the rest; the link stays up throughout.
TEST_F(HostLinkPushes, UnfinishedPushesAreReadBoundedAndEachWithinTheLimit) {
  std::vector<std::future<RawPushResult>> stalled;
  for (std::size_t i = 0; i < MAX_PUSHES_READ; ++i) {
    stalled.push_back(push({1, 2}, false));
    // Each read waits on the clock for its limit: push i is being read before push i + 1.
    ASSERT_TRUE(clock_.wait_for_sleepers(i + 1)) << "push " << i << " is not being read within a limit";
  }
  stalled.push_back(push({1, 2}, false));
  ASSERT_TRUE(ready(stalled.front(), 10s)) << "the oldest push was not given up for the newest";
  EXPECT_FALSE(stalled.front().get()) << "an unfinished push was answered";
  for (std::size_t i = 1; i < stalled.size(); ++i) EXPECT_FALSE(ready(stalled[i])) << "push " << i;

  clock_.advance(link_.timings().request_limit);
  for (std::size_t i = 1; i < stalled.size(); ++i) {
    ASSERT_TRUE(ready(stalled[i], 10s)) << "push " << i << " outlived its limit";
    EXPECT_FALSE(stalled[i].get());
  }
  bool up = false;
  on_link_thread([&] { up = link_.up(); });
  EXPECT_TRUE(up);
}

// Pushes read in full wait for their handler among at most MAX_PUSHES_WAITING; one more is
// given up, and those waiting are handled as ever.
TEST_F(HostLinkPushes, PushesNobodyHandlesYetWaitBounded) {
  const auto request = qk_proto::encode_homebase_message(Msg::TerminateSession{});
  auto queued = [this] {
    std::size_t n = 0;
    on_link_thread([&] { n = link_.pushes().size(); });
    return n;
  };
  std::vector<std::future<RawPushResult>> pushes;
  for (std::size_t i = 0; i < MAX_PUSHES_WAITING; ++i) {
    pushes.push_back(push(request, true));
    (void)qk_test::eventually_blocking([&] { return queued() >= i + 1; });
    ASSERT_EQ(queued(), i + 1) << "push " << i << " did not wait for its handler";
  }
  auto one_more = push(request, true);
  ASSERT_TRUE(ready(one_more, 10s)) << "a push beyond those waiting was kept";
  EXPECT_FALSE(one_more.get()) << "a push given up was answered";
  for (std::size_t i = 0; i < pushes.size(); ++i) EXPECT_FALSE(ready(pushes[i])) << "push " << i;

  on_link_thread([&] {
    while (auto p = link_.pushes().try_recv())
      asio::co_spawn(executor_, link_.answer(std::move(p->reply), Msg::Ack{}), asio::detached);
  });
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    ASSERT_TRUE(ready(pushes[i], 10s)) << "push " << i << " was never answered";
    auto got = pushes[i].get();
    ASSERT_TRUE(got) << "push " << i << ": " << got.error();
    EXPECT_EQ(*got, qk_proto::encode_homebase_message(Msg::Ack{}));
  }
}

}  // namespace
}  // namespace qk_client_core::host
