#pragma once

#include <qk_proto/error.h>

#include <string>
#include <utility>
#include <variant>

namespace qk_transport {

// The error of the transport layer: endpoints, TLS set-up, certificate checks, framing
// and connections. Every variant but `Proto` carries a text; `Proto` wraps a protocol
// error whole. Cheap to copy; holds no secrets.
class TransportError {
 public:
  struct CertVerify {
    std::string text;
  };
  struct Endpoint {
    std::string text;
  };
  struct Framing {
    std::string text;
  };
  struct Connection {
    std::string text;
  };
  struct Proto {
    qk_proto::ProtoError error;
  };

  enum class Kind { CertVerify, Endpoint, Framing, Connection, Proto };

  using Value = std::variant<CertVerify, Endpoint, Framing, Connection, Proto>;

  TransportError(CertVerify v) : value_(std::move(v)) {}
  TransportError(Endpoint v) : value_(std::move(v)) {}
  TransportError(Framing v) : value_(std::move(v)) {}
  TransportError(Connection v) : value_(std::move(v)) {}
  TransportError(Proto v) : value_(std::move(v)) {}
  // A protocol error converts implicitly, so `tl::unexpected(TransportError(e))`
  // and returning a `ProtoError` where a `TransportError` is expected both work.
  TransportError(qk_proto::ProtoError e) : value_(Proto{std::move(e)}) {}

  static TransportError cert_verify(std::string text) { return CertVerify{std::move(text)}; }
  static TransportError endpoint(std::string text) { return Endpoint{std::move(text)}; }
  static TransportError framing(std::string text) { return Framing{std::move(text)}; }
  static TransportError connection(std::string text) { return Connection{std::move(text)}; }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Value& value() const noexcept { return value_; }

  // The text payload, or nullptr for `Proto`.
  const std::string* text() const noexcept;
  // The wrapped protocol error, or nullptr for the text variants.
  const qk_proto::ProtoError* proto() const noexcept;

  // The variant's name: "CertVerify", "Endpoint", "Framing", "Connection" or "Proto".
  const char* variant_name() const noexcept;

  friend bool operator==(const TransportError& a, const TransportError& b);

 private:
  Value value_;
};

// Display text: "certificate verification: ", "endpoint: ", "framing: " or "connection: "
// followed by the text; for `Proto` the protocol error's own text, unchanged.
std::string to_string(const TransportError& e);

// Debug form: the variant name followed by its payload in parentheses, texts quoted,
// e.g. `CertVerify("trust root expired")` or `Proto(VersionMismatch { ... })`.
std::string to_debug_string(const TransportError& e);

}  // namespace qk_transport
