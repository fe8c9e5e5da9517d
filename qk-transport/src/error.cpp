/*
 * Gives the transport's error value its accessors, comparison and two text forms. An error holds
 * either a wrapped protocol error or one of four kinds that carry a text, so for a given error
 * just one of text() and proto() returns a pointer. The comparison and both printers settle which
 * one applies first and then dereference it without a further check.
 */
#include <qk_transport/error.h>

#include <concepts>

#include <qk_runtime/overloaded.h>
#include <qk_runtime/text_escape.h>

namespace qk_transport {

// The exact Proto overload wins over the generic one, which serves the other alternatives and so
// needs each of them to have a `text` member. The pointer leads into this error and holds only
// while the error lives unchanged.
const std::string* TransportError::text() const noexcept {
  return std::visit(qk_runtime::Overloaded{
                        [](const Proto&) -> const std::string* { return nullptr; },
                        [](const auto& v) -> const std::string* { return &v.text; },
                    },
                    value_);
}

const qk_proto::ProtoError* TransportError::proto() const noexcept {
  if (auto* p = std::get_if<Proto>(&value_)) return &p->error;
  return nullptr;
}

const char* TransportError::variant_name() const noexcept {
  switch (kind()) {
    case Kind::CertVerify:
      return "CertVerify";
    case Kind::Endpoint:
      return "Endpoint";
    case Kind::Framing:
      return "Framing";
    case Kind::Connection:
      return "Connection";
    case Kind::Proto:
      return "Proto";
  }
  return "Unknown";
}

bool operator==(const TransportError& a, const TransportError& b) {
  // Past this point b holds the same alternative as a, which is what makes the dereferences of b
  // below valid.
  if (a.kind() != b.kind()) return false;
  if (const auto* pa = a.proto()) {
    if constexpr (std::equality_comparable<qk_proto::ProtoError>) {
      return *pa == *b.proto();
    } else {
      return to_debug_string(*pa) == to_debug_string(*b.proto());
    }
  }
  return *a.text() == *b.text();
}

std::string to_string(const TransportError& e) {
  switch (e.kind()) {
    case TransportError::Kind::CertVerify:
      return "certificate verification: " + *e.text();
    case TransportError::Kind::Endpoint:
      return "endpoint: " + *e.text();
    case TransportError::Kind::Framing:
      return "framing: " + *e.text();
    case TransportError::Kind::Connection:
      return "connection: " + *e.text();
    case TransportError::Kind::Proto:
      return to_string(*e.proto());
  }
  return {};
}

std::string to_debug_string(const TransportError& e) {
  std::string payload = e.proto() ? to_debug_string(*e.proto()) : qk_runtime::quoted(*e.text());
  return std::string(e.variant_name()) + "(" + payload + ")";
}

}  // namespace qk_transport
