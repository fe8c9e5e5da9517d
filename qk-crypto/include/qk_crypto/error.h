#pragma once

#include <string>
#include <utility>
#include <variant>

#include <qk_proto/error.h>

namespace qk_crypto {

// Failure of sealing or unsealing a secret at rest.
struct SecretStoreError {
  struct Backend {
    std::string text;
  };
  std::variant<Backend> value;

  static SecretStoreError backend(std::string text) { return {Backend{std::move(text)}}; }
  // The text the variant carries, without the display prefix.
  const std::string& text() const { return std::get<Backend>(value).text; }
};

// "secret store backend error: " followed by the text.
std::string to_string(const SecretStoreError& e);
// Backend("...")
std::string to_debug_string(const SecretStoreError& e);

// The error family of the crypto package.
struct CryptoError {
  struct Proto {
    qk_proto::ProtoError error;
  };
  struct Key {
    std::string text;
  };
  struct Pake {
    std::string text;
  };
  struct Verify {
    std::string text;
  };
  struct Store {
    SecretStoreError error;
  };
  struct Io {
    std::string text;
  };
  std::variant<Proto, Key, Pake, Verify, Store, Io> value;

  static CryptoError proto(qk_proto::ProtoError e) { return {Proto{std::move(e)}}; }
  static CryptoError key(std::string text) { return {Key{std::move(text)}}; }
  static CryptoError pake(std::string text) { return {Pake{std::move(text)}}; }
  static CryptoError verify(std::string text) { return {Verify{std::move(text)}}; }
  static CryptoError store(SecretStoreError e) { return {Store{std::move(e)}}; }
  static CryptoError io(std::string text) { return {Io{std::move(text)}}; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
};

// Display text: Proto shows the ProtoError's own text; Key "key/cert error: ", Pake "pake
// error: ", Verify "certificate verification failed: ", Store "secret store backend
// error: ", Io "ca persistence i/o: ", each followed by the text.
std::string to_string(const CryptoError& e);
// Debug form: the variant name and its payload in parentheses, e.g. Pake("BadSide"),
// Store(Backend("...")).
std::string to_debug_string(const CryptoError& e);

}  // namespace qk_crypto
