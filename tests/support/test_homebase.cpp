#include "test_homebase.h"

#include "test_homebase_state.h"
#include "test_identity.h"

#include <qk_transport/rpc.h>
#include <qk_transport/tls.h>
#include <qk_transport/verify.h>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

namespace qk_test {

namespace {

using qk_transport::MAX_RPC_MESSAGE;

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TestCert default_server_cert(const TestCa& ca) { return ca.make_homebase_server(); }

}  // namespace

// ---- State ---------------------------------------------------------------------------

TestHomebase::State::State(asio::io_context& c, TestHomebaseOptions options)
    : ctx(c),
      ca(options.ca ? options.ca : &TestCa::shared()),
      cert(options.server_cert ? std::move(*options.server_cert) : default_server_cert(*ca)),
      refuse_bad_client_certificates(options.refuse_bad_client_certificates),
      handlers(std::variant_size_v<HomebaseMessage::Value>) {
  pin = cert.spki_sha256();
  auto config = qk_transport::server_tls_config(server_identity(cert), qk_transport::ALPN_HOMEBASE,
                                                qk_transport::ClientAuth::Optional);
  if (!config) throw std::runtime_error("test homebase: " + to_string(config.error()));
  auto ep = qk_transport::bind_quic_endpoint(ctx.get_executor(),
                                             asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  if (!ep) throw std::runtime_error("test homebase: " + to_string(ep.error()));
  endpoint.emplace(std::move(*ep));
  endpoint->set_server_config(std::move(*config));
  address = endpoint->local_address();
}

void TestHomebase::State::start() { asio::co_spawn(ctx, accept_loop(shared_from_this()), asio::detached); }

void TestHomebase::State::stop() {
  if (stopped) return;
  stopped = true;
  if (endpoint) endpoint->close(0, "homebase stopped");
  endpoint.reset();
  conns.clear();
  std::lock_guard lock(mu);
  std::fill(live.begin(), live.end(), false);
  cv.notify_all();
}

asio::awaitable<void> TestHomebase::State::accept_loop(std::shared_ptr<State> self) {
  while (!self->stopped && self->endpoint) {
    auto conn = co_await self->endpoint->accept();
    if (self->stopped) co_return;
    if (!conn) {
      if (conn.error().kind == qk_transport::quic::ConnectError::Kind::EndpointClosed) co_return;
      continue;
    }
    asio::co_spawn(self->ctx, serve_connection(self, std::move(*conn)), asio::detached);
  }
}

PeerInfo TestHomebase::State::inspect(const qk_transport::quic::Connection& conn, std::uint64_t index) const {
  PeerInfo info;
  info.connection = index;
  info.remote = conn.remote_address();
  auto chain = conn.peer_certificates();
  if (!chain || chain->empty()) return info;
  info.presented_certificate = true;
  std::vector<qk_transport::DerView> intermediates;
  for (std::size_t i = 1; i < chain->size(); ++i) intermediates.emplace_back((*chain)[i]);
  auto id = qk_transport::verify_peer_chain(chain->front(), intermediates, ca->root().der);
  if (id)
    info.reri_id = *id;
  else
    info.certificate_error = to_string(id.error());
  return info;
}

asio::awaitable<void> TestHomebase::State::serve_connection(std::shared_ptr<State> self,
                                                            qk_transport::quic::Connection conn) {
  auto entry = std::make_shared<Conn>();
  entry->conn = conn;
  entry->peer = self->inspect(conn, ++self->accepted);
  const bool refuse = self->refuse_bad_client_certificates && entry->peer.presented_certificate && !entry->peer.reri_id;
  {
    std::lock_guard lock(self->mu);
    self->peers.push_back(entry->peer);
    self->live.push_back(!refuse);
    self->cv.notify_all();
  }
  if (refuse) {
    conn.close(0, "bad certificate");
    co_return;
  }
  self->conns.push_back(entry);

  for (;;) {
    auto stream = co_await conn.accept_bi();
    if (!stream || self->stopped) break;
    asio::co_spawn(self->ctx, handle_request(self, entry, std::move(*stream)), asio::detached);
  }
  self->mark_ended(entry->peer.connection);
}

void TestHomebase::State::mark_ended(std::uint64_t index) {
  std::erase_if(conns, [&](const std::shared_ptr<Conn>& c) { return c->peer.connection == index; });
  std::lock_guard lock(mu);
  if (index >= 1 && index <= live.size()) live[index - 1] = false;
  cv.notify_all();
}

Misbehaviour TestHomebase::State::take_misbehaviour(const RecordedRequest& request) {
  std::lock_guard lock(mu);
  if (request.message) {
    auto of = queued_of.find(request.message->value.index());
    if (of != queued_of.end() && !of->second.empty()) {
      auto m = of->second.front();
      of->second.pop_front();
      return m;
    }
  }
  if (!queued.empty()) {
    auto m = queued.front();
    queued.pop_front();
    return m;
  }
  return standing;
}

HomebaseMessage TestHomebase::State::answer(const RecordedRequest& request) {
  if (!request.message) return HomebaseMessage::Rejected{qk_proto::RejectReason::Unavailable};
  HomebaseHandler handler;
  {
    std::lock_guard lock(mu);
    handler = handlers[request.message->value.index()];
    if (!handler) handler = fallback;
  }
  if (handler) {
    try {
      if (auto reply = handler(*request.message, request.peer)) {
        observe(*request.message, request.peer, *reply);
        return std::move(*reply);
      }
    } catch (...) {
      return HomebaseMessage::Rejected{qk_proto::RejectReason::Unavailable};
    }
  }
  HomebaseMessage reply = default_answer(*request.message, request.peer);
  observe(*request.message, request.peer, reply);
  return reply;
}

asio::awaitable<void> TestHomebase::State::handle_request(std::shared_ptr<State> self, std::shared_ptr<Conn> conn,
                                                          qk_transport::quic::BiStream stream) {
  RecordedRequest record;
  record.peer = conn->peer;
  auto raw = co_await stream.recv.read_to_end(MAX_RPC_MESSAGE);
  if (!raw) {
    record.decode_error = "read request: " + qk_transport::rpc_stream_error_text(raw.error());
    self->record(std::move(record));
    stream.send.reset(1);
    co_return;
  }
  record.raw = std::move(*raw);
  if (auto decoded = qk_proto::decode_homebase_message(record.raw))
    record.message = std::move(*decoded);
  else
    record.decode_error = to_string(decoded.error());
  const Misbehaviour m = self->take_misbehaviour(record);
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(self->mu);
    delay = self->reply_delay;
  }
  // Recorded before the answer goes out, so a client that has its reply finds its
  // request among the records.
  HomebaseMessage reply = self->answer(record);
  self->record(record);

  if (delay.count() > 0) {
    asio::steady_timer timer(self->ctx, delay);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (self->stopped) co_return;

  switch (m) {
    case Misbehaviour::DropLink:
      conn->conn.close(0, "dropped");
      co_return;
    case Misbehaviour::Silence:
      // Keep the stream (and so the exchange) open until the link ends.
      co_await conn->conn.closed();
      co_return;
    case Misbehaviour::ResetStream:
      stream.send.reset(7);
      co_return;
    case Misbehaviour::EmptyReply:
      (void)stream.send.finish();
      co_return;
    case Misbehaviour::WrongVariant:
      reply = HomebaseMessage::TerminateSession{};
      break;
    default:
      break;
  }

  Bytes out = m == Misbehaviour::WrongVersion
                  ? qk_proto::encode_homebase_message(qk_proto::Versioned<HomebaseMessage>{3, reply})
                  : qk_proto::encode_homebase_message(reply);
  if (m == Misbehaviour::ReplyAtLimit) out.resize(MAX_RPC_MESSAGE, 0);
  if (m == Misbehaviour::ReplyOverLimit) out.resize(MAX_RPC_MESSAGE + 1, 0);
  if (m == Misbehaviour::TrailingBytes) out.insert(out.end(), {0xde, 0xad, 0xbe, 0xef});
  if (co_await stream.send.write(out)) (void)stream.send.finish();
  // Hold the stream until the client has everything (or went away).
  (void)co_await stream.send.flushed();
}

void TestHomebase::State::record(RecordedRequest r) {
  std::lock_guard lock(mu);
  recorded.push_back(std::move(r));
  cv.notify_all();
}

std::shared_ptr<TestHomebase::State::Conn> TestHomebase::State::find(const PushTarget& target) const {
  for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
    const auto& c = **it;
    if (c.conn.close_reason()) continue;
    if (target.connection ? c.peer.connection == *target.connection : c.peer.reri_id == target.reri) return *it;
  }
  return nullptr;
}

asio::awaitable<RawPushResult> TestHomebase::State::push_raw(std::shared_ptr<State> self, PushTarget target,
                                                             Bytes request, bool finish) {
  if (self->stopped) co_return tl::make_unexpected(std::string("homebase stopped"));
  auto conn = self->find(target);
  if (!conn) {
    co_return tl::make_unexpected(target.connection
                                      ? fmt::format("no connection {}", *target.connection)
                                      : fmt::format("no connection for reri {}", target.reri ? target.reri->value : 0));
  }
  auto stream = co_await conn->conn.open_bi();
  if (!stream) co_return tl::make_unexpected("open stream: " + qk_transport::rpc_stream_error_text(stream.error()));
  // A reri that stops reading (a push over the limit, say) may still answer: read on.
  const auto stopped = [](const qk_transport::quic::StreamError& e) {
    return e.kind == qk_transport::quic::StreamError::Kind::Stopped;
  };
  auto written = co_await stream->send.write(request);
  if (!written && !stopped(written.error()))
    co_return tl::make_unexpected("send push: " + qk_transport::rpc_stream_error_text(written.error()));
  if (written && finish) {
    if (auto f = stream->send.finish(); !f && !stopped(f.error()))
      co_return tl::make_unexpected("finish stream: " + qk_transport::rpc_stream_error_text(f.error()));
  }
  auto reply = co_await stream->recv.read_to_end(MAX_RPC_MESSAGE);
  stream->recv.stop(0);
  if (!reply) co_return tl::make_unexpected("read reply: " + qk_transport::rpc_stream_error_text(reply.error()));
  co_return std::move(*reply);
}

asio::awaitable<PushResult> TestHomebase::State::push(std::shared_ptr<State> self, PushTarget target,
                                                      HomebaseMessage request) {
  auto raw = co_await push_raw(self, target, qk_proto::encode_homebase_message(request));
  if (!raw) co_return tl::make_unexpected(raw.error());
  auto decoded = qk_proto::decode_homebase_message(*raw);
  if (!decoded) co_return tl::make_unexpected("decode reply: " + to_string(decoded.error()));
  co_return std::move(*decoded);
}

// ---- Runner --------------------------------------------------------------------------

struct TestHomebase::Runner {
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::promise<void> ran;
  std::future<void> ran_future = ran.get_future();
};

TestHomebase::TestHomebase(TestHomebaseOptions options) : runner_(std::make_unique<Runner>()) {
  state_ = std::make_shared<State>(runner_->ctx, std::move(options));
  state_->start();
  runner_->work.emplace(runner_->ctx.get_executor());
  runner_->thread = std::thread([r = runner_.get()] {
    r->ctx.run();
    r->ran.set_value();
  });
}

TestHomebase::TestHomebase(asio::io_context& ctx, TestHomebaseOptions options) {
  state_ = std::make_shared<State>(ctx, std::move(options));
  state_->start();
}

TestHomebase::~TestHomebase() {
  if (!runner_) {
    // The caller's context: this runs on its thread or while it is not running.
    state_->stop();
    return;
  }
  asio::post(state_->ctx, [s = state_] { s->stop(); });
  {
    runner_->work.reset();
    // Closing the endpoint ends every connection and so every task; should one linger,
    // stop the context rather than hang the test.
    if (runner_->ran_future.wait_for(std::chrono::seconds(3)) != std::future_status::ready) runner_->ctx.stop();
    runner_->thread.join();
    state_.reset();
  }
}

// ---- Address and identity ------------------------------------------------------------

asio::ip::udp::endpoint TestHomebase::address() const { return state_->address; }

std::string TestHomebase::address_text() const { return fmt::format("127.0.0.1:{}", state_->address.port()); }

std::array<std::uint8_t, 32> TestHomebase::spki_pin() const { return state_->pin; }

std::string TestHomebase::spki_pin_hex() const { return hex(state_->pin); }

const TestCert& TestHomebase::server_cert() const { return state_->cert; }

const TestCa& TestHomebase::ca() const { return *state_->ca; }

// ---- Answers ---------------------------------------------------------------------------

void TestHomebase::set_handler(std::size_t variant_index, HomebaseHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers.at(variant_index) = std::move(handler);
}

void TestHomebase::set_fallback_handler(HomebaseHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->fallback = std::move(handler);
}

std::array<std::uint8_t, 16> TestHomebase::default_salt() {
  return {0x51, 0x4b, 0x2d, 0x74, 0x65, 0x73, 0x74, 0x2d, 0x73, 0x61, 0x6c, 0x74, 0x2d, 0x30, 0x30, 0x31};
}

HomebaseMessage TestHomebase::default_reply(const HomebaseMessage& request) {
  using M = HomebaseMessage;
  if (request.is<M::GetSalt>()) {
    const auto salt = default_salt();
    return M::Salt{*qk_proto::Bounded<16>::create(Bytes(salt.begin(), salt.end()))};
  }
  if (request.is<M::RegisterPinLookup>() || request.is<M::CandidateReport>() || request.is<M::PakeFailed>() ||
      request.is<M::SessionHeartbeat>() || request.is<M::SavedConnTouch>() || request.is<M::Logout>())
    return M::Ack{};
  return M::Rejected{qk_proto::RejectReason::Unavailable};
}

void TestHomebase::misbehave_next(Misbehaviour m, std::size_t count) {
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < count; ++i) state_->queued.push_back(m);
}

void TestHomebase::misbehave_next_of(std::size_t variant_index, Misbehaviour m, std::size_t count) {
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < count; ++i) state_->queued_of[variant_index].push_back(m);
}

void TestHomebase::set_misbehaviour(Misbehaviour m) {
  std::lock_guard lock(state_->mu);
  state_->standing = m;
}

void TestHomebase::set_reply_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->reply_delay = delay;
}

// ---- Records ---------------------------------------------------------------------------

std::vector<RecordedRequest> TestHomebase::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}

std::size_t TestHomebase::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded.size();
}

bool TestHomebase::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->recorded.size() >= n; });
}

std::vector<PeerInfo> TestHomebase::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->peers;
}

std::size_t TestHomebase::live_connection_count() const {
  std::lock_guard lock(state_->mu);
  return static_cast<std::size_t>(std::count(state_->live.begin(), state_->live.end(), true));
}

bool TestHomebase::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->peers.size() >= n; });
}

bool TestHomebase::wait_for_reri(qk_proto::ReriId reri, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    for (std::size_t i = 0; i < state_->peers.size(); ++i)
      if (state_->live[i] && state_->peers[i].reri_id == reri) return true;
    return false;
  });
}

// ---- Link control ----------------------------------------------------------------------

void TestHomebase::drop_connections() {
  asio::post(state_->ctx, [s = state_] {
    for (auto& c : s->conns) c->conn.close(0, "dropped");
  });
}

void TestHomebase::drop_connection(std::uint64_t connection) {
  asio::post(state_->ctx, [s = state_, connection] {
    for (auto& c : s->conns)
      if (c->peer.connection == connection) c->conn.close(0, "dropped");
  });
}

// ---- Pushes ----------------------------------------------------------------------------

namespace {

template <class R>
R wait_push(asio::io_context& ctx, asio::awaitable<R> op, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  asio::co_spawn(ctx, std::move(op), [promise](std::exception_ptr e, R result) {
    if (e)
      promise->set_value(tl::make_unexpected(std::string("push failed with an exception")));
    else
      promise->set_value(std::move(result));
  });
  if (future.wait_for(timeout) != std::future_status::ready) return tl::make_unexpected(std::string("timed out"));
  try {
    return future.get();
  } catch (const std::future_error&) {
    return tl::make_unexpected(std::string("homebase stopped"));
  }
}

}  // namespace

PushResult TestHomebase::push(qk_proto::ReriId reri, const HomebaseMessage& request,
                              std::chrono::milliseconds timeout) {
  return wait_push(state_->ctx, State::push(state_, State::PushTarget{reri, std::nullopt}, request), timeout);
}

PushResult TestHomebase::push_to_connection(std::uint64_t connection, const HomebaseMessage& request,
                                            std::chrono::milliseconds timeout) {
  return wait_push(state_->ctx, State::push(state_, State::PushTarget{std::nullopt, connection}, request), timeout);
}

RawPushResult TestHomebase::push_raw(qk_proto::ReriId reri, const Bytes& request, std::chrono::milliseconds timeout,
                                     bool finish) {
  return wait_push(state_->ctx, State::push_raw(state_, State::PushTarget{reri, std::nullopt}, request, finish),
                   timeout);
}

asio::awaitable<PushResult> TestHomebase::async_push(qk_proto::ReriId reri, HomebaseMessage request) {
  co_return co_await asio::co_spawn(
      state_->ctx, State::push(state_, State::PushTarget{reri, std::nullopt}, std::move(request)), asio::use_awaitable);
}

void TestHomebase::post_push(qk_proto::ReriId reri, HomebaseMessage request, std::function<void(PushResult)> done) {
  asio::co_spawn(state_->ctx, State::push(state_, State::PushTarget{reri, std::nullopt}, std::move(request)),
                 [done = std::move(done)](std::exception_ptr e, PushResult result) {
                   if (!done) return;
                   if (e)
                     done(tl::make_unexpected(std::string("push failed with an exception")));
                   else
                     done(std::move(result));
                 });
}

}  // namespace qk_test
