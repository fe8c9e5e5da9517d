#pragma once

// A QUIC server on 127.0.0.1 that requires a client certificate, reached through a filter
// that passes on to the client only the server's long-header packets, and of those only the
// Handshake ones once the client has begun its own: a client that offers no certificate is
// refused after its Finished (TLS alert 116, certificate_required), and that refusal reaches
// it as a close in a Handshake packet alone, the way some other QUIC stacks send it.
//
// It serves one client at a time, runs on its own thread and stops when destroyed. Clients
// dial `address()`.

// Standard headers first: Asio picks its allocator by what the standard library has declared
// when its configuration is first read.
#include <cstddef>
#include <memory>
#include <string_view>

#include <qk_transport/tls.h>

#include <asio/ip/udp.hpp>

namespace qk_test {

class HandshakeRefusingServer {
 public:
  // A server presenting `identity` and offering the protocol `alpn`.
  HandshakeRefusingServer(const qk_transport::TlsIdentity& identity, std::string_view alpn);
  ~HandshakeRefusingServer();
  HandshakeRefusingServer(const HandshakeRefusingServer&) = delete;
  HandshakeRefusingServer& operator=(const HandshakeRefusingServer&) = delete;

  // Where clients dial: the filter's socket on 127.0.0.1.
  asio::ip::udp::endpoint address() const;
  // Packets of the server's that the filter held back so far.
  std::size_t packets_cut() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qk_test
