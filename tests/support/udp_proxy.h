#pragma once

// A UDP proxy for tests on 127.0.0.1 (ephemeral port) in front of one server, a test homebase
// say. Every client address gets a socket of its own towards the server; what the server sends
// back on that socket goes to the client from the proxy's address. Knobs put the path through
// what networks and servers do: dropping what goes one way or both (a cut path, a server that
// hears nothing or answers nothing), a delay on every datagram, and another server address from
// now on (a server started again elsewhere, behind the same address for its clients).
//
//   UdpProxy proxy(homebase.address());
//   deployment.homebase = proxy.address();
//   proxy.cut();    // nothing passes either way
//   proxy.mend();   // everything passes again
//
// It runs on its own thread. It keeps at most `max_flows` clients (datagrams of further ones
// are dropped) and holds at most `max_held` delayed datagrams (further ones are dropped).

// Standard headers first: Asio picks its allocator by what the standard library has declared
// when its configuration is first read.
#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/ip/udp.hpp>

namespace qk_test {

struct UdpProxyOptions {
  std::size_t max_flows = 64;
  std::size_t max_held = 4096;
};

enum class ProxyDirection {
  ToServer,  // from a client to the server
  ToClient,  // from the server back to a client
};

class UdpProxy {
 public:
  explicit UdpProxy(asio::ip::udp::endpoint server, UdpProxyOptions options = {});
  ~UdpProxy();
  UdpProxy(const UdpProxy&) = delete;
  UdpProxy& operator=(const UdpProxy&) = delete;

  // 127.0.0.1 and the proxy's port: where clients send.
  asio::ip::udp::endpoint address() const;

  // From now on, what goes `direction` passes (true) or is dropped (false). Thread-safe.
  void set_passing(ProxyDirection direction, bool passing);
  // Nothing passes either way / everything passes again.
  void cut();
  void mend();
  // Every datagram that passes from now on is held this long first.
  void set_delay(std::chrono::milliseconds delay);
  // What clients send from now on goes to `server`, on the flows they already have too.
  void set_server(asio::ip::udp::endpoint server);

  std::size_t passed(ProxyDirection direction) const;
  std::size_t dropped(ProxyDirection direction) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qk_test
