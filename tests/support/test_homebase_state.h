#pragma once

// Internals of the test homebase, shared by its source files. Not for tests.

#include "test_homebase.h"

#include <qk_transport/quic/endpoint.h>

#include <asio/redirect_error.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace qk_test {

struct TestHomebase::State : std::enable_shared_from_this<TestHomebase::State> {
  State(asio::io_context& ctx, TestHomebaseOptions options);

  struct Conn {
    PeerInfo peer;
    qk_transport::quic::Connection conn;
  };
  // Where a push goes: the newest live connection of a reri, or one connection.
  struct PushTarget {
    std::optional<qk_proto::ReriId> reri;
    std::optional<std::uint64_t> connection;
  };

  void start();
  void stop();

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> self);
  static asio::awaitable<void> serve_connection(std::shared_ptr<State> self, qk_transport::quic::Connection conn);
  static asio::awaitable<void> handle_request(std::shared_ptr<State> self, std::shared_ptr<Conn> conn,
                                              qk_transport::quic::BiStream stream);
  static asio::awaitable<RawPushResult> push_raw(std::shared_ptr<State> self, PushTarget target, Bytes request,
                                                 bool finish = true);
  static asio::awaitable<PushResult> push(std::shared_ptr<State> self, PushTarget target, HomebaseMessage request);

  PeerInfo inspect(const qk_transport::quic::Connection& conn, std::uint64_t index) const;
  void mark_ended(std::uint64_t index);
  Misbehaviour take_misbehaviour(const RecordedRequest& request);
  HomebaseMessage answer(const RecordedRequest& request);
  // The default answer with the records: the rendezvous for `ConnectRequest`.
  HomebaseMessage default_answer(const HomebaseMessage& request, const PeerInfo& peer);
  // Remembers what an acknowledged host-side request told.
  void observe(const HomebaseMessage& request, const PeerInfo& peer, const HomebaseMessage& reply);
  HomebaseMessage rendezvous_for(const HomebaseMessage::ConnectRequest& request, const PeerInfo& peer);
  std::string name_of(qk_proto::ReriId reri) const;  // under `mu`
  static asio::awaitable<void> announce(std::shared_ptr<State> self, std::size_t index, qk_proto::ReriId host,
                                        HomebaseMessage incoming, HomebaseMessage ready);
  void record(RecordedRequest r);
  std::shared_ptr<Conn> find(const PushTarget& target) const;

  // Fixed at construction.
  asio::io_context& ctx;
  const TestCa* ca;
  TestCert cert;
  std::array<std::uint8_t, 32> pin{};
  bool refuse_bad_client_certificates;
  asio::ip::udp::endpoint address;

  // The homebase's thread only.
  std::optional<qk_transport::quic::Endpoint> endpoint;
  std::vector<std::shared_ptr<Conn>> conns;
  std::uint64_t accepted = 0;
  bool stopped = false;

  // Shared with the test's threads, under `mu`.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<HomebaseHandler> handlers;
  HomebaseHandler fallback;
  std::deque<Misbehaviour> queued;
  std::map<std::size_t, std::deque<Misbehaviour>> queued_of;  // by variant index
  Misbehaviour standing = Misbehaviour::None;
  std::chrono::milliseconds reply_delay{0};
  std::vector<RecordedRequest> recorded;
  std::vector<PeerInfo> peers;
  std::vector<bool> live;
  // Host-side records.
  std::map<std::uint64_t, Bytes> lookup_of;  // reri id -> newest registered lookup
  std::map<std::uint64_t, std::vector<qk_proto::Candidate>> candidates_of;
  std::vector<PakeFailureRecord> pake_failures;
  std::vector<HeartbeatRecord> heartbeats;
  std::vector<RendezvousRecord> rendezvous;
  RendezvousOptions rendezvous_options;
  std::map<std::uint64_t, std::string> names;
};

}  // namespace qk_test
