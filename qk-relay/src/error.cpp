/*
 * Compares relay errors and turns them into display and debug text. Both forms of a RelayError
 * build on the TokenError ones: the display form passes the token text through unchanged, while
 * the debug form wraps it, as in Token(Expired). The variant alternative is chosen by kind(),
 * which is the variant's index cast to Kind, so Kind must list its names in the order of
 * RelayError::Value.
 */
#include "qk_relay/error.h"

#include <fmt/format.h>

namespace qk_relay {

std::string to_string(TokenError e) {
  switch (e) {
    case TokenError::Malformed:
      return "malformed token";
    case TokenError::Expired:
      return "expired token";
    case TokenError::BadMac:
      return "bad token mac";
  }
  // Only a value outside the enumerators gets here, and it gives an empty string.
  return {};
}

std::string to_debug_string(TokenError e) {
  switch (e) {
    case TokenError::Malformed:
      return "Malformed";
    case TokenError::Expired:
      return "Expired";
    case TokenError::BadMac:
      return "BadMac";
  }
  return {};
}

bool operator==(const RelayError& a, const RelayError& b) {
  // With the kinds known to be equal, reading b as a's alternative below cannot throw.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case RelayError::Kind::Token:
      return std::get<RelayError::Token>(a.value()).error == std::get<RelayError::Token>(b.value()).error;
    case RelayError::Kind::Io:
      return std::get<RelayError::Io>(a.value()).text == std::get<RelayError::Io>(b.value()).text;
    case RelayError::Kind::PairingTimeout:
      return true;
  }
  return false;
}

std::string to_string(const RelayError& e) {
  switch (e.kind()) {
    case RelayError::Kind::Token:
      return to_string(std::get<RelayError::Token>(e.value()).error);
    case RelayError::Kind::Io:
      return "relay i/o: " + std::get<RelayError::Io>(e.value()).text;
    case RelayError::Kind::PairingTimeout:
      return "relay pairing timed out";
  }
  return {};
}

std::string to_debug_string(const RelayError& e) {
  switch (e.kind()) {
    case RelayError::Kind::Token:
      return fmt::format("Token({})", to_debug_string(std::get<RelayError::Token>(e.value()).error));
    case RelayError::Kind::Io:
      // The :? format quotes and escapes the text.
      return fmt::format("Io({:?})", std::get<RelayError::Io>(e.value()).text);
    case RelayError::Kind::PairingTimeout:
      return "PairingTimeout";
  }
  return {};
}

}  // namespace qk_relay
