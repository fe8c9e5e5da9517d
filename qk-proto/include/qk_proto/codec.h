// Generic encoder, decoder and diagnostic text form of protocol values.
//
// Codec<T> is specialised for every primitive and container of the protocol. Records opt in
// by declaring
//     static constexpr std::string_view NAME = "...";
//     template <class Self, class F> static void fields(Self& self, F&& f);   // f(name, field)
// (a record that is a message variant wrapping one record sets `static constexpr bool
// WRAPS = true` and is shown as Name(inner)). Enumerations opt in with the free functions
// wire_variant_count(E) and wire_name(E) in their namespace. Message catalogues are structs
// holding `Value value`, a std::variant of records whose index is the wire variant number.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "qk_proto/bounded.h"
#include "qk_proto/ids.h"
#include "qk_proto/wire.h"

namespace qk_proto {

// Declared but never defined, so a type without a matching specialisation fails to compile instead
// of getting a default encoding. Enable serves the enable_if specialisations below; the others
// match by type or by concept.
template <class T, class Enable = void>
struct Codec;

namespace detail {
void append_decimal(std::string& out, std::uint64_t v);
void append_signed(std::string& out, std::int64_t v);
}  // namespace detail

// An enum that lacks either function matches no codec at all. It does not fall back to the integer
// codec, since std::is_unsigned is false for enums.
template <class T>
concept WireEnum = std::is_enum_v<T> && requires(T e) {
  { wire_variant_count(e) } -> std::convertible_to<std::uint32_t>;
  { wire_name(e) } -> std::convertible_to<std::string_view>;
};

// Only NAME is tested here. A type with NAME but no usable fields() is still taken for a record
// and fails later, inside the codec body.
template <class T>
concept WireRecord = requires {
  { T::NAME } -> std::convertible_to<std::string_view>;
};

// Needs both a nested type Value and a member of exactly that type. Wrapping variants have a
// member called value but no nested Value, so they stay records.
template <class T>
concept WireUnion = requires(T t) {
  typename T::Value;
  requires std::same_as<decltype(t.value), typename T::Value>;
};

// These three helpers deduce T, which lets containers and records recurse into their parts without
// naming a codec.
template <class T>
void encode_value(Writer& w, const T& v) {
  Codec<T>::encode(w, v);
}
// After a failure v may be partly overwritten, for example a record whose first fields were
// already read, so callers must not use it.
template <class T>
Result<void> decode_value(Reader& r, T& v) {
  return Codec<T>::decode(r, v);
}
template <class T>
void debug_value(std::string& out, const T& v) {
  Codec<T>::debug(out, v);
}

// The diagnostic text form of any protocol value.
template <class T>
std::string debug_string(const T& v) {
  std::string out;
  debug_value(out, v);
  return out;
}

// std::is_unsigned is true for bool as well, hence the exclusion; bool has its own codec below.
template <class T>
struct Codec<T, std::enable_if_t<std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
  static void encode(Writer& w, T v) {
    // Single bytes are written as they are and wider types as varints. The width itself is not
    // written, so it is the decoder's choice of u16, u32 or u64 that ties a value to its field
    // type.
    if constexpr (sizeof(T) == 1)
      w.u8(v);
    else
      w.varint(v);
  }
  static Result<void> decode(Reader& r, T& v) {
    // The lambda brings the differently typed reader calls to one Result<T>. The branches not
    // taken are discarded at compile time, and v is assigned only on success.
    Result<T> x = [&]() -> Result<T> {
      if constexpr (sizeof(T) == 1)
        return r.u8();
      else if constexpr (sizeof(T) == 2)
        return r.u16();
      else if constexpr (sizeof(T) == 4)
        return r.u32();
      else
        return r.u64();
    }();
    if (!x) return tl::unexpected(x.error());
    v = *x;
    return {};
  }
  static void debug(std::string& out, T v) { detail::append_decimal(out, v); }
};

// Covers 16 and 32 bits only; a field of type std::int8_t or std::int64_t does not compile until a
// codec is added for it.
template <class T>
struct Codec<T, std::enable_if_t<std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t>>> {
  static void encode(Writer& w, T v) {
    if constexpr (sizeof(T) == 2)
      w.i16(v);
    else
      w.i32(v);
  }
  static Result<void> decode(Reader& r, T& v) {
    Result<T> x = [&]() -> Result<T> {
      if constexpr (sizeof(T) == 2)
        return r.i16();
      else
        return r.i32();
    }();
    if (!x) return tl::unexpected(x.error());
    v = *x;
    return {};
  }
  static void debug(std::string& out, T v) { detail::append_signed(out, v); }
};

template <>
struct Codec<bool> {
  static void encode(Writer& w, bool v) { w.boolean(v); }
  static Result<void> decode(Reader& r, bool& v) {
    auto x = r.boolean();
    if (!x) return tl::unexpected(x.error());
    v = *x;
    return {};
  }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <std::size_t N>
struct Codec<Bounded<N>> {
  static void encode(Writer& w, const Bounded<N>& v) { w.bytes(v.view()); }
  static Result<void> decode(Reader& r, Bounded<N>& v) {
    // The cap goes to the reader, and the create() below is dereferenced without a check. That
    // relies on r.bytes(N) never returning more than N bytes.
    auto b = r.bytes(N);
    if (!b) return tl::unexpected(b.error());
    v = *Bounded<N>::create(std::move(*b));
    return {};
  }
  // A 32-byte value with a cap of 64 prints as "Bounded<64>(32 bytes)".
  static void debug(std::string& out, const Bounded<N>& v) {
    out += "Bounded<";
    detail::append_decimal(out, N);
    out += ">(";
    detail::append_decimal(out, v.size());
    out += " bytes)";
  }
};

// Specialisations match the exact type and not a base class, so the derived type needs its own. It
// forwards everything, which keeps the wire form and debug text equal to those of a plain Bounded
// with the same cap.
template <std::size_t N>
struct Codec<SecretBounded<N>> {
  static void encode(Writer& w, const SecretBounded<N>& v) { Codec<Bounded<N>>::encode(w, v); }
  static Result<void> decode(Reader& r, SecretBounded<N>& v) { return Codec<Bounded<N>>::decode(r, v); }
  static void debug(std::string& out, const SecretBounded<N>& v) { Codec<Bounded<N>>::debug(out, v); }
};

template <class T, std::size_t N>
struct Codec<BoundedVec<T, N>> {
  static void encode(Writer& w, const BoundedVec<T, N>& v) {
    w.varint(v.size());
    for (const auto& e : v) encode_value(w, e);
  }
  // The elements are read one by one, each failing on its own (a bad first element reports
  // its own error, whatever the count says); nothing is allocated from the count. Elements
  // past the cap are read (they may still be truncated) but not kept; the cap is checked
  // once all have been read.
  static Result<void> decode(Reader& r, BoundedVec<T, N>& v) {
    auto n = r.length();
    if (!n) return tl::unexpected(n.error());
    auto& items = BoundedVecAccess<T, N>::items(v);
    items.clear();
    for (std::uint64_t i = 0; i < *n; ++i) {
      // A fresh element for each round, so T must be default constructible and nothing carries
      // over from the element before.
      T e{};
      const std::size_t before = r.position();
      auto res = decode_value(r, e);
      if (!res) return res;
      if (i < N) {
        items.push_back(std::move(e));
      } else if (r.position() == before) {
        // Elements that take no bytes would all decode alike: the list is over its cap
        // whatever follows, so stop instead of counting up to the announced length.
        break;
      }
    }
    // With a cap of 2 and a count of 3, three elements are read, two are kept and the call still
    // fails. The list then holds those two, so it is meaningful only after success.
    if (*n > N) return Reader::invalid();
    return {};
  }
  static void debug(std::string& out, const BoundedVec<T, N>& v) {
    out += "BoundedVec([";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      debug_value(out, e);
    }
    out += "])";
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void encode(Writer& w, const std::optional<T>& v) {
    w.option_tag(v.has_value());
    if (v) encode_value(w, *v);
  }
  static Result<void> decode(Reader& r, std::optional<T>& v) {
    auto tag = r.option_tag();
    if (!tag) return tl::unexpected(tag.error());
    if (!*tag) {
      v.reset();
      return {};
    }
    // Read into a local first, so a failure inside the value leaves v as it was.
    T x{};
    auto res = decode_value(r, x);
    if (!res) return res;
    v = std::move(x);
    return {};
  }
  static void debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    debug_value(out, *v);
    out += ")";
  }
};

// No length is written because K is part of the type; changing K changes the wire format.
template <std::size_t K>
struct Codec<std::array<std::uint8_t, K>> {
  static void encode(Writer& w, const std::array<std::uint8_t, K>& v) { w.raw(v); }
  static Result<void> decode(Reader& r, std::array<std::uint8_t, K>& v) {
    auto b = r.raw(K);
    if (!b) return tl::unexpected(b.error());
    std::copy(b->begin(), b->end(), v.begin());
    return {};
  }
  // Prints every byte in decimal, such as "[1, 2, 255]". Unlike Bounded, this shows the contents
  // in full.
  static void debug(std::string& out, const std::array<std::uint8_t, K>& v) {
    out += "[";
    for (std::size_t i = 0; i < K; ++i) {
      if (i) out += ", ";
      detail::append_decimal(out, v[i]);
    }
    out += "]";
  }
};

// The type name appears only in the debug text; the wire carries the bare number.
template <>
struct Codec<ReriId> {
  static void encode(Writer& w, ReriId v) { w.u64(v.value); }
  static Result<void> decode(Reader& r, ReriId& v) { return decode_value(r, v.value); }
  static void debug(std::string& out, ReriId v) {
    out += "ReriId(";
    detail::append_decimal(out, v.value);
    out += ")";
  }
};

template <>
struct Codec<SessionId> {
  static void encode(Writer& w, const SessionId& v) { w.raw(v.bytes); }
  static Result<void> decode(Reader& r, SessionId& v) { return decode_value(r, v.bytes); }
  static void debug(std::string& out, const SessionId& v) {
    out += "SessionId(";
    debug_value(out, v.bytes);
    out += ")";
  }
};

// The enumerator's number is its wire index. Decoding casts the index it reads straight to E, so
// enumerators must run from 0 to count - 1 without gaps.
template <WireEnum E>
struct Codec<E> {
  static void encode(Writer& w, E v) { w.variant(static_cast<std::uint32_t>(v)); }
  static Result<void> decode(Reader& r, E& v) {
    // E{} only selects the overload by its type; its value plays no part.
    auto i = r.variant(wire_variant_count(E{}));
    if (!i) return tl::unexpected(i.error());
    v = static_cast<E>(*i);
    return {};
  }
  static void debug(std::string& out, E v) { out += wire_name(v); }
};

namespace detail {
// Lets records leave WRAPS out: a missing member counts as false instead of failing to compile.
template <class T>
constexpr bool wraps() {
  if constexpr (requires { T::WRAPS; })
    return T::WRAPS;
  else
    return false;
}
// Counts by visiting, since fields() is the only list of a record's members.
template <class T>
std::size_t field_count(const T& v) {
  std::size_t n = 0;
  T::fields(v, [&](std::string_view, const auto&) { ++n; });
  return n;
}
}  // namespace detail

// The order of calls in fields() is the wire order, and no names, tags or record lengths are
// written. Adding, removing or reordering a field therefore changes the format for both ends.
template <WireRecord T>
struct Codec<T> {
  static void encode(Writer& w, const T& v) {
    T::fields(v, [&](std::string_view, const auto& f) { encode_value(w, f); });
  }
  static Result<void> decode(Reader& r, T& v) {
    // fields() cannot be left early, so once a field fails the remaining visits do nothing and the
    // first error is the one returned.
    Result<void> res{};
    T::fields(v, [&](std::string_view, auto& f) {
      if (res) res = decode_value(r, f);
    });
    return res;
  }
  static void debug(std::string& out, const T& v) {
    out += T::NAME;
    // A record without fields prints as its bare name, with no braces.
    if (detail::field_count(v) == 0) return;
    if constexpr (detail::wraps<T>()) {
      out += "(";
      T::fields(v, [&](std::string_view, const auto& f) { debug_value(out, f); });
      out += ")";
    } else {
      // Gives, for example, "Ping { nonce: 7 }".
      out += " { ";
      bool first = true;
      T::fields(v, [&](std::string_view name, const auto& f) {
        if (!first) out += ", ";
        first = false;
        out += name;
        out += ": ";
        debug_value(out, f);
      });
      out += " }";
    }
  }
};

// The variant index is written first, then the chosen alternative. Reordering the alternatives of
// Value renumbers the messages on the wire.
template <WireUnion T>
struct Codec<T> {
  using V = typename T::Value;
  static constexpr std::size_t COUNT = std::variant_size_v<V>;

  static void encode(Writer& w, const T& v) {
    w.variant(static_cast<std::uint32_t>(v.value.index()));
    std::visit([&](const auto& alt) { encode_value(w, alt); }, v.value);
  }
  static Result<void> decode(Reader& r, T& v) {
    auto i = r.variant(static_cast<std::uint32_t>(COUNT));
    if (!i) return tl::unexpected(i.error());
    return decode_alt(r, v, *i, std::make_index_sequence<COUNT>{});
  }
  static void debug(std::string& out, const T& v) {
    std::visit([&](const auto& alt) { debug_value(out, alt); }, v.value);
  }

 private:
  template <std::size_t... I>
  static Result<void> decode_alt(Reader& r, T& v, std::uint32_t index, std::index_sequence<I...>) {
    Result<void> res = Reader::invalid();
    ((index == I ? (void)(res = decode_one<I>(r, v)) : void()), ...);
    return res;
  }
  template <std::size_t I>
  static Result<void> decode_one(Reader& r, T& v) {
    // Decoded apart from v, which keeps its former alternative if this fails. emplace<I> then
    // selects by position, so the stored index is the one that was read.
    std::variant_alternative_t<I, V> alt{};
    auto res = decode_value(r, alt);
    if (!res) return res;
    v.value.template emplace<I>(std::move(alt));
    return {};
  }
};

}  // namespace qk_proto

// Declares a message variant without fields.
#define QK_PROTO_UNIT_VARIANT(Type)                 \
  struct Type {                                     \
    static constexpr std::string_view NAME = #Type; \
    template <class S, class F>                     \
    static void fields(S&, F&&) {}                  \
    bool operator==(const Type&) const = default;   \
  }

// Declares a message variant that wraps one record, shown as Type(record).
#define QK_PROTO_WRAP_VARIANT(Type, Inner)          \
  struct Type {                                     \
    Inner value;                                    \
    static constexpr std::string_view NAME = #Type; \
    static constexpr bool WRAPS = true;             \
    template <class S, class F>                     \
    static void fields(S& s, F&& f) {               \
      f("value", s.value);                          \
    }                                               \
    bool operator==(const Type&) const = default;   \
  }
