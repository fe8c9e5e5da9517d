#pragma once

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

// The members every message or command type that wraps one `std::variant` named `Value`
// shares: implicit construction from any alternative, `is<T>()`, `get_if<T>()` and the
// declaration of `name()` (the alternative's name, defined beside the type).
#define QK_VARIANT_WRAPPER(Type)                                                                            \
  Type() = default;                                                                                         \
  template <class T>                                                                                        \
  requires std::is_constructible_v<Value, T&&> &&(!std::is_same_v<std::remove_cvref_t<T>, Type>)Type(T&& v) \
      : value(std::forward<T>(v)) {} /* NOLINT: implicit by design */                                       \
  template <class T>                                                                                        \
  bool is() const {                                                                                         \
    return std::holds_alternative<T>(value);                                                                \
  }                                                                                                         \
  template <class T>                                                                                        \
  const T* get_if() const {                                                                                 \
    return std::get_if<T>(&value);                                                                          \
  }                                                                                                         \
  template <class T>                                                                                        \
  T* get_if() {                                                                                             \
    return std::get_if<T>(&value);                                                                          \
  }                                                                                                         \
  std::string_view name() const
