// Account requests over a real QUIC connection to the test homebase, the
// connection living on a thread of its own as the host thread's does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <eventually.h>
#include <qk_runtime/select.h>
#include <qk_runtime/thread.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/tls.h>
#include <test_homebase.h>
#include <asio/ip/udp.hpp>

#include "qk_client_core/account/account.h"

namespace qk_client_core {
namespace {

using namespace std::chrono_literals;
using Msg = qk_proto::HomebaseMessage;
using qk_test::TestHomebase;

// Holds a homebase connection on its own runtime thread and publishes it in a slot.
class LinkThread {
 public:
  LinkThread(TestHomebase& hb, std::shared_ptr<HomebaseConnectionSlot> slot) : slot_(std::move(slot)) {
    std::promise<bool> up;
    auto up_future = up.get_future();
    thread_ = std::thread([this, &hb, up = std::move(up)]() mutable {
      // On the heap, so that anything touching the runtime after it is gone
      // shows up under the address sanitizer.
      auto runtime = std::make_unique<qk_runtime::Runtime>();
      qk_runtime::Runtime& rt = *runtime;
      rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto local = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        auto endpoint = qk_transport::bind_quic_endpoint(ex, local);
        auto config = qk_transport::homebase_client_tls_config(hb.spki_pin(), std::nullopt);
        if (!endpoint || !config) {
          up.set_value(false);
          co_return;
        }
        auto conn = co_await endpoint->connect(hb.address(), std::move(*config));
        if (!conn) {
          up.set_value(false);
          co_return;
        }
        HomebaseConnectionHandle handle{*conn, ex};
        slot_->set(std::move(handle));
        up.set_value(true);
        co_await stop_.wait();
        slot_->clear();
        conn->close(0, "done");
        endpoint->close();
      }());
    });
    ok_ = up_future.get();
  }
  ~LinkThread() {
    stop_.set();
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  std::shared_ptr<HomebaseConnectionSlot> slot_;
  qk_runtime::Event stop_;
  std::thread thread_;
  bool ok_ = false;
};

class AccountHomebaseTest : public ::testing::Test {
 protected:
  AccountHomebaseTest() {
    auto [tx, rx] = client_event_channel();
    events = std::move(rx);
    state.emplace(slot, quic_account_rpc(), qk_runtime::real_clock(), std::move(tx));
  }

  std::vector<ClientEvent> drain() {
    std::vector<ClientEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  TestHomebase hb;
  std::shared_ptr<HomebaseConnectionSlot> slot = std::make_shared<HomebaseConnectionSlot>();
  ClientEventReceiver events;
  std::optional<AccountState> state;
  qk_runtime::Runtime rt;
};

TEST_F(AccountHomebaseTest, SignInListSaveAndSignOutOverTheLink) {
  hb.on<Msg::Login>([](const Msg& m, const qk_test::PeerInfo&) -> std::optional<Msg> {
    const auto* login = m.get_if<Msg::Login>();
    if (login->username.text() != "ada" || login->password.text() != "pw") return Msg(Msg::Rejected{});
    return Msg(Msg::LoginOk{*qk_proto::Bounded<32>::create("tok-hb"), 2'000'000'000});
  });
  std::vector<qk_proto::SavedConn> desks;
  std::mutex m;
  hb.on<Msg::SavedConnAdd>([&](const Msg& msg, const qk_test::PeerInfo&) -> std::optional<Msg> {
    const auto* add = msg.get_if<Msg::SavedConnAdd>();
    if (add->token.text() != "tok-hb") return Msg(Msg::Rejected{qk_proto::RejectReason::NotAuthorized});
    std::lock_guard lock(m);
    desks.push_back(qk_proto::SavedConn{add->reri_id, add->label, 0});
    return Msg(Msg::Ack{});
  });
  hb.on<Msg::SavedConnList>([&](const Msg& msg, const qk_test::PeerInfo&) -> std::optional<Msg> {
    if (msg.get_if<Msg::SavedConnList>()->token.text() != "tok-hb")
      return Msg(Msg::Rejected{qk_proto::RejectReason::NotAuthorized});
    std::lock_guard lock(m);
    return Msg(Msg::SavedConns{*qk_proto::BoundedVec<qk_proto::SavedConn, qk_proto::MAX_SAVED_CONNS>::create(desks)});
  });

  LinkThread link(hb, slot);
  ASSERT_TRUE(link.ok());
  rt.block_on(state->sign_in("ada", "pw", ""));
  auto ev = drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], ClientEvent(ClientEvent::AccountStatus{"ada", std::nullopt, true}));
  EXPECT_EQ(ev[1], ClientEvent(ClientEvent::SavedDesks{}));

  rt.block_on(state->save_reri("12345678901", "far desk"));
  ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  auto* list = ev[0].get_if<ClientEvent::SavedDesks>();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->entries.size(), 1u);
  EXPECT_EQ(list->entries[0], (SavedReriEntry{"345 678 901", "12345678901", "far desk", 0}));

  rt.block_on(state->sign_out());
  ev = drain();
  ASSERT_EQ(ev.size(), 2u);
  ASSERT_TRUE(hb.wait_for_requests(4));
  auto reqs = hb.requests();
  ASSERT_TRUE(reqs.back().message);
  EXPECT_TRUE(reqs.back().message->is<Msg::Logout>());
}

TEST_F(AccountHomebaseTest, MisbehavingHomebaseFailsTheSignIn) {
  LinkThread link(hb, slot);
  ASSERT_TRUE(link.ok());
  for (auto mb : {qk_test::Misbehaviour::WrongVariant, qk_test::Misbehaviour::WrongVersion,
                  qk_test::Misbehaviour::EmptyReply, qk_test::Misbehaviour::ResetStream}) {
    hb.misbehave_next(mb);
    rt.block_on(state->sign_in("ada", "pw", ""));
    auto ev = drain();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], ClientEvent(ClientEvent::AccountStatus{"", "login failed", false}));
  }
  EXPECT_FALSE(state->signed_in());
}

// Account requests from the client-service thread race the host thread losing
// its link and ending its runtime; a handle copied while the link was up is
// used and dropped after that runtime is gone. The connection is only ever
// touched on its own thread: nothing here may reach a runtime that is gone.
TEST_F(AccountHomebaseTest, RequestsRacingALinkLossAndOutlivingTheHostRuntimeAreSafe) {
  hb.set_reply_delay(20ms);
  const AccountRpcFn rpc = quic_account_rpc(qk_runtime::real_clock());
  std::optional<HomebaseConnectionHandle> kept;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  {
    auto link = std::make_unique<LinkThread>(hb, slot);
    ASSERT_TRUE(link->ok());
    kept = slot->get();
    ASSERT_TRUE(kept);
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
      clients.emplace_back([&] {
        qk_runtime::Runtime client_rt;
        for (int i = 0; i < 200; ++i) {
          auto handle = slot->get();
          if (!handle) break;
          const Msg request = Msg::GetSalt{};
          auto reply = client_rt.block_on(rpc(std::move(*handle), request));
          (reply ? answered : failed)++;
        }
      });
    }
    (void)qk_test::eventually_blocking([&] { return answered.load() >= 3; });
    link.reset();  // the link goes and the host runtime with it, requests still running
    for (auto& c : clients) c.join();
  }
  EXPECT_GE(answered.load(), 3);
  EXPECT_FALSE(kept->usable());
  auto late = rt.block_on(rpc(*kept, Msg(Msg::GetSalt{})));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().plain(), "no homebase connection");
  kept.reset();  // the last copy goes on this thread, long after the host's runtime
}

// A silent homebase: the request is given up at the 15-second limit, on the
// host thread as well (where it is cancelled), and the link stays usable.
TEST_F(AccountHomebaseTest, SilentHomebaseTimesOutAtTheLimitOnBothThreads) {
  auto clock = std::make_shared<qk_runtime::ManualClock>();
  const AccountRpcFn rpc = quic_account_rpc(clock);
  LinkThread link(hb, slot);
  ASSERT_TRUE(link.ok());
  hb.misbehave_next(qk_test::Misbehaviour::Silence);
  auto handle = slot->get();
  ASSERT_TRUE(handle);
  std::thread advance([&] {
    // The client's wait and the host thread's exchange both sleep on the clock.
    if (clock->wait_for_sleepers(2, 10s)) {
      clock->advance(ACCOUNT_RPC_LIMIT - 1ms);
      // An advance wakes (and counts out) at once every sleeper whose deadline it passed.
      EXPECT_EQ(clock->sleepers(), 2u) << "given up before the limit";
      clock->advance(1ms);
    }
  });
  const Msg request = Msg::GetSalt{};
  auto reply = rt.block_on(rpc(*handle, request));
  advance.join();
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().chain().find("account request: timed out"), std::string::npos) << reply.error().chain();
  // The host thread's exchange has ended: nobody sleeps on the clock any more.
  EXPECT_TRUE(qk_test::eventually_blocking([&] { return clock->sleepers() == 0; }));
  auto next = rt.block_on(rpc(*handle, request));
  EXPECT_TRUE(next && next->is<Msg::Salt>());
}

TEST_F(AccountHomebaseTest, LinkDownFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  rt.block_on(state->sign_in("ada", "pw", ""));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], ClientEvent(ClientEvent::AccountStatus{"", "login failed", false}));
  EXPECT_EQ(hb.request_count(), 0u);
}

}  // namespace
}  // namespace qk_client_core
