#pragma once

// Errors of the relay pairing exchange and of relay tokens.

#include <string>
#include <utility>
#include <variant>

namespace qk_relay {

// The ways a relay token can be rejected.
enum class TokenError { Malformed, Expired, BadMac };

// "malformed token", "expired token" or "bad token mac".
std::string to_string(TokenError e);
// The variant name: "Malformed", "Expired" or "BadMac".
std::string to_debug_string(TokenError e);

class RelayError {
 public:
  struct Token {
    TokenError error;
  };
  struct Io {
    std::string text;
  };
  struct PairingTimeout {};

  enum class Kind { Token, Io, PairingTimeout };
  using Value = std::variant<Token, Io, PairingTimeout>;

  RelayError(Token v) : value_(v) {}
  RelayError(Io v) : value_(std::move(v)) {}
  RelayError(PairingTimeout v) : value_(v) {}
  RelayError(TokenError e) : value_(Token{e}) {}

  static RelayError io(std::string text) { return Io{std::move(text)}; }
  static RelayError pairing_timeout() { return PairingTimeout{}; }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Value& value() const noexcept { return value_; }

  friend bool operator==(const RelayError& a, const RelayError& b);

 private:
  Value value_;
};

// The token error's text, "relay i/o: " followed by the text, or "relay pairing timed out".
std::string to_string(const RelayError& e);
// The variant name and its payload: Token(Expired), Io("send hello: ..."), PairingTimeout.
std::string to_debug_string(const RelayError& e);

}  // namespace qk_relay
