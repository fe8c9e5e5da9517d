/*
 * Turns the crypto error types into text in two forms: to_string gives a readable message, and
 * to_debug_string names the variant and puts its payload in parentheses. Both dispatch on the
 * alternative held in the CryptoError value, and alternatives that carry another error type pass
 * it on to that type's own overload.
 */
#include "qk_crypto/error.h"

#include <string_view>

#include <qk_runtime/overloaded.h>
#include <qk_runtime/text_escape.h>

namespace qk_crypto {
namespace {

std::string wrap(std::string_view name, std::string_view payload) {
  std::string out(name);
  out.push_back('(');
  out.append(payload);
  out.push_back(')');
  return out;
}

}  // namespace

std::string to_string(const SecretStoreError& e) { return "secret store backend error: " + e.text(); }

// Inside a CryptoError this nests, giving the shape Store(Backend(...)) with the quoted text
// innermost.
std::string to_debug_string(const SecretStoreError& e) { return wrap("Backend", qk_runtime::quoted(e.text())); }

std::string to_string(const CryptoError& e) {
  // std::visit needs a handler for each alternative, so one added to the variant must be handled
  // here and in to_debug_string before the code compiles.
  return std::visit(qk_runtime::Overloaded{
                        [](const CryptoError::Proto& v) { return to_string(v.error); },
                        [](const CryptoError::Key& v) { return "key/cert error: " + v.text; },
                        [](const CryptoError::Pake& v) { return "pake error: " + v.text; },
                        [](const CryptoError::Verify& v) { return "certificate verification failed: " + v.text; },
                        [](const CryptoError::Store& v) { return to_string(v.error); },
                        [](const CryptoError::Io& v) { return "ca persistence i/o: " + v.text; },
                    },
                    e.value);
}

std::string to_debug_string(const CryptoError& e) {
  return std::visit(qk_runtime::Overloaded{
                        [](const CryptoError::Proto& v) { return wrap("Proto", to_debug_string(v.error)); },
                        [](const CryptoError::Key& v) { return wrap("Key", qk_runtime::quoted(v.text)); },
                        [](const CryptoError::Pake& v) { return wrap("Pake", qk_runtime::quoted(v.text)); },
                        [](const CryptoError::Verify& v) { return wrap("Verify", qk_runtime::quoted(v.text)); },
                        [](const CryptoError::Store& v) { return wrap("Store", to_debug_string(v.error)); },
                        [](const CryptoError::Io& v) { return wrap("Io", qk_runtime::quoted(v.text)); },
                    },
                    e.value);
}

}  // namespace qk_crypto
