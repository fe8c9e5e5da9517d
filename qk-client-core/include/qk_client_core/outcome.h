// Outcome<T>: a value or an ErrorChain, for results that are stored, moved or
// passed through coroutines and futures (a value that is freely movable and
// copyable, unlike a tl::expected holding an ErrorChain). Built from a value,
// an ErrorChain, or the `fail...` helpers of error_chain.h.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "qk_client_core/error_chain.h"

namespace qk_client_core {

template <class T>
class Outcome {
 public:
  // An error: nothing was produced.
  Outcome() : v_(std::in_place_index<1>, ErrorChain::msg("no result")) {}
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}           // NOLINT: implicit by design
  Outcome(ErrorChain error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Outcome(tl::unexpected<ErrorChain>&& error) : v_(std::in_place_index<1>, std::move(error.value())) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  ErrorChain& error() & { return std::get<1>(v_); }
  const ErrorChain& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, ErrorChain> v_;
};

template <>
class Outcome<void> {
 public:
  Outcome() = default;
  Outcome(ErrorChain error) : e_(std::move(error)) {}                            // NOLINT: implicit by design
  Outcome(tl::unexpected<ErrorChain>&& error) : e_(std::move(error.value())) {}  // NOLINT

  bool has_value() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  ErrorChain& error() & { return *e_; }
  const ErrorChain& error() const& { return *e_; }

 private:
  std::optional<ErrorChain> e_;
};

}  // namespace qk_client_core
