// Reading and writing the JSON form of settings.json.
//
// The reader is stricter than nlohmann-json's defaults: a byte-order mark or a key given
// twice makes the file malformed, and one bad value discards the whole file. nlohmann
// skips a leading BOM and lets the last of two equal keys win, so the first bytes are
// checked by hand and keys are tracked through the parser callback. The writer is our own
// so that the key order, the float forms and the layout are fixed.
#include "settings/config_internal.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qk_client_core::config_detail {
namespace {

using nlohmann::json;

using TextField = std::optional<std::string> SettingsFile::*;
using BoolField = std::optional<bool> SettingsFile::*;
using IntField = std::optional<std::int32_t> SettingsFile::*;
using FloatField = std::optional<float> SettingsFile::*;
using ListField = std::optional<std::vector<std::string>> SettingsFile::*;
using Field = std::variant<TextField, BoolField, IntField, FloatField, ListField>;

struct KeyInfo {
  const char* name;
  Field field;
};

// The keys in the order the writer emits them and the positional form lists them.
#define QK_SETTINGS_KEY_INFO(id, ...) KeyInfo{#id, &SettingsFile::id},
const std::array<KeyInfo, SETTINGS_KEY_COUNT> KEYS = {
    QK_SETTINGS_KEYS(QK_SETTINGS_KEY_INFO, QK_SETTINGS_KEY_INFO, QK_SETTINGS_KEY_INFO)};
#undef QK_SETTINGS_KEY_INFO

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "line L, column C" of the byte just before `offset` (1-based).
std::string position_text(std::string_view bytes, std::size_t offset) {
  offset = std::min(offset, bytes.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = offset > line_start ? offset - line_start : 1;
  return fmt::format("line {}, column {}", line, column);
}

// An input iterator over the bytes that counts how many the parser has consumed, so that
// the parser callback can tell where in the text each event happens.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  std::size_t* consumed = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

// What the parser callback learns about the top-level value while parsing.
struct ParseTrace {
  enum class Top { Unknown, Object, Array } top = Top::Unknown;
  std::set<std::string> seen_keys;
  std::string current_key;
  std::optional<std::string> duplicate_error;
  // Where each top-level member's (or element's) value ends, in consumed bytes.
  std::map<std::string, std::size_t> member_end;
  std::vector<std::size_t> element_end;
};

// The parser's message without its exception tag ("[json.exception.parse_error.101] ")
// and without the quoted text it last read, which would copy file contents (possibly
// not even valid UTF-8) into the log.
std::string parser_message(const char* what) {
  std::string text(what);
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  constexpr std::string_view LAST_READ = "; last read: '";
  if (auto start = text.find(LAST_READ); start != std::string::npos) {
    auto end = text.rfind("'; ");
    if (end != std::string::npos && end >= start + LAST_READ.size()) {
      text.erase(start, end + 1 - start);
    } else if (text.back() == '\'') {
      text.erase(start);
    }
  }
  return text;
}

std::string found_type(const json& value) {
  if (value.is_number_float()) return fmt::format("floating-point number {}", value.dump());
  if (value.is_number()) return fmt::format("integer {}", value.dump());
  if (value.is_string()) return "string";
  return value.type_name();
}

// Converts one value into its field; on a mismatch fails with what was expected.
struct ValueReader {
  SettingsFile& out;
  const json& value;

  Result<void> operator()(TextField field) const {
    if (!value.is_string()) return fail_msg("a string");
    out.*field = value.get<std::string>();
    return {};
  }
  Result<void> operator()(BoolField field) const {
    if (!value.is_boolean()) return fail_msg("a boolean");
    out.*field = value.get<bool>();
    return {};
  }
  Result<void> operator()(IntField field) const {
    constexpr const char* expected = "an integer in the signed 32-bit range";
    if (!value.is_number_integer()) return fail_msg(expected);
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return fail_msg(expected);
      out.*field = static_cast<std::int32_t>(v);
    } else {
      auto v = value.get<std::int64_t>();
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        return fail_msg(expected);
      }
      out.*field = static_cast<std::int32_t>(v);
    }
    return {};
  }
  Result<void> operator()(FloatField field) const {
    constexpr const char* expected = "a finite number in the 32-bit floating-point range";
    if (!value.is_number()) return fail_msg("a number");
    // A double beyond the float range has no float value (the cast would be undefined).
    const double v = value.get<double>();
    if (!std::isfinite(v) || std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
      return fail_msg(expected);
    out.*field = static_cast<float>(v);
    return {};
  }
  Result<void> operator()(ListField field) const {
    constexpr const char* expected = "a list of strings";
    if (!value.is_array()) return fail_msg(expected);
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const auto& item : value) {
      if (!item.is_string()) return fail_msg(expected);
      items.push_back(item.get<std::string>());
    }
    out.*field = std::move(items);
    return {};
  }
};

Result<void> read_value(SettingsFile& out, const KeyInfo& key, const json& value) {
  if (value.is_null()) return {};
  auto read = std::visit(ValueReader{out, value}, key.field);
  if (read) return {};
  return fail(ErrorChain::prefixed(fmt::format("invalid type: {}, expected ", found_type(value)), read.error()));
}

std::string json_string(const std::string& text) { return json(text).dump(); }

struct ValueWriter {
  const SettingsFile& in;
  std::string& out;

  void operator()(TextField field) const {
    const auto& v = in.*field;
    out += v ? json_string(*v) : "null";
  }
  void operator()(BoolField field) const {
    const auto& v = in.*field;
    out += v ? (*v ? "true" : "false") : "null";
  }
  void operator()(IntField field) const {
    const auto& v = in.*field;
    out += v ? std::to_string(*v) : "null";
  }
  void operator()(FloatField field) const {
    const auto& v = in.*field;
    out += v ? format_settings_float(*v) : "null";
  }
  void operator()(ListField field) const {
    const auto& v = in.*field;
    if (!v) {
      out += "null";
    } else if (v->empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (std::size_t i = 0; i < v->size(); ++i) {
        out += "    ";
        out += json_string((*v)[i]);
        out += i + 1 < v->size() ? ",\n" : "\n";
      }
      out += "  ]";
    }
  }
};

}  // namespace

std::string format_settings_float(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc{} ? end : buf);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

Result<SettingsFile> parse_settings_json(std::string_view bytes) {
  if (bytes.size() > MAX_SETTINGS_BYTES) {
    return fail_fmt("file larger than {} bytes at {}", MAX_SETTINGS_BYTES,
                    position_text(bytes, MAX_SETTINGS_BYTES + 1));
  }
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
    return fail_msg("unexpected byte-order mark at line 1, column 1");
  }
  std::size_t first = 0;
  while (first < bytes.size() && is_json_space(bytes[first])) ++first;
  if (first == bytes.size()) {
    return fail_msg("EOF while parsing a value at " + position_text(bytes, first));
  }
  if (bytes[first] != '{' && bytes[first] != '[') {
    return fail_msg("expected an object or an array at " + position_text(bytes, first + 1));
  }

  ParseTrace trace;
  std::size_t consumed = 0;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
    using E = json::parse_event_t;
    if (depth == 0) {
      if (event == E::object_start) trace.top = ParseTrace::Top::Object;
      if (event == E::array_start) trace.top = ParseTrace::Top::Array;
      return true;
    }
    if (depth != 1) return true;
    if (event == E::key && trace.top == ParseTrace::Top::Object) {
      trace.current_key = parsed.get<std::string>();
      if (!trace.seen_keys.insert(trace.current_key).second && !trace.duplicate_error) {
        trace.duplicate_error =
            fmt::format("duplicate key `{}` at {}", trace.current_key, position_text(bytes, consumed));
      }
    } else if (event == E::value || event == E::object_end || event == E::array_end) {
      if (trace.top == ParseTrace::Top::Object) {
        trace.member_end.emplace(trace.current_key, consumed);
      } else {
        trace.element_end.push_back(consumed);
      }
    }
    return true;
  };

  json doc;
  try {
    CountingIterator begin{bytes.data(), &consumed};
    CountingIterator end{bytes.data() + bytes.size(), &consumed};
    doc = json::parse(begin, end, callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    if (trace.duplicate_error) return fail_msg(*trace.duplicate_error);
    return fail_msg(parser_message(e.what()));
  }
  if (trace.duplicate_error) return fail_msg(*trace.duplicate_error);

  SettingsFile out;
  if (doc.is_object()) {
    for (const auto& key : KEYS) {
      auto it = doc.find(key.name);
      if (it == doc.end()) continue;
      if (auto read = read_value(out, key, *it); !read) {
        auto where = trace.member_end.find(key.name);
        std::size_t offset = where != trace.member_end.end() ? where->second : bytes.size();
        return fail_fmt("{} for key `{}` at {}", read.error().chain(), key.name, position_text(bytes, offset));
      }
    }
    return out;
  }

  if (doc.size() != SETTINGS_KEY_COUNT) {
    return fail_fmt("invalid length {}, expected an array of {} values", doc.size(), SETTINGS_KEY_COUNT);
  }
  for (std::size_t i = 0; i < SETTINGS_KEY_COUNT; ++i) {
    if (auto read = read_value(out, KEYS[i], doc[i]); !read) {
      std::size_t offset = i < trace.element_end.size() ? trace.element_end[i] : bytes.size();
      return fail_fmt("{} for element {} (`{}`) at {}", read.error().chain(), i, KEYS[i].name,
                      position_text(bytes, offset));
    }
  }
  return out;
}

Result<std::string> serialize_settings(const SettingsFile& file) {
  std::string out = "{\n";
  try {
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
      out += "  ";
      out += json_string(KEYS[i].name);
      out += ": ";
      std::visit(ValueWriter{file, out}, KEYS[i].field);
      out += i + 1 < KEYS.size() ? ",\n" : "\n";
    }
  } catch (const json::exception& e) {
    return fail(JsonError{parser_message(e.what())});
  }
  out += "}";
  return out;
}

}  // namespace qk_client_core::config_detail
