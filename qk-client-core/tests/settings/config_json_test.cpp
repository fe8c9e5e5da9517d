/*
 * Fixes the text format of the settings file from both sides. The writer must produce exact bytes,
 * with each key present in a set order and absent values as null; the reader must take that text
 * back and also some looser forms. Anything else has to be refused with an error that says where
 * the problem is without repeating the file's content. Reader and writer share the same record
 * type, so the tests compare whole records after a round trip.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "settings/config_internal.h"

namespace qk_client_core {
namespace {

using config_detail::format_settings_float;
using config_detail::parse_settings_json;
using config_detail::serialize_settings;

// The file the writer produces for the all-absent record.
const char* const ALL_NULL =
    "{\n"
    "  \"homebase\": null,\n"
    "  \"spki\": null,\n"
    "  \"data_dir\": null,\n"
    "  \"relay_only\": null,\n"
    "  \"clipboard_direction\": null,\n"
    "  \"clipboard_enabled\": null,\n"
    "  \"file_transfer_enabled\": null,\n"
    "  \"file_max_size_index\": null,\n"
    "  \"file_allowed_extensions\": null,\n"
    "  \"file_allow_all\": null,\n"
    "  \"resolution_index\": null,\n"
    "  \"view_mode_index\": null,\n"
    "  \"perf_preset_index\": null,\n"
    "  \"fps_cap_index\": null,\n"
    "  \"unattended_enabled\": null,\n"
    "  \"unattended_password_phc\": null,\n"
    "  \"unattended_require_2fa\": null,\n"
    "  \"unattended_idle_lock_index\": null,\n"
    "  \"unattended_notify_enabled\": null,\n"
    "  \"unattended_ip_whitelist\": null,\n"
    "  \"window_w\": null,\n"
    "  \"window_h\": null,\n"
    "  \"window_maximized\": null,\n"
    "  \"rail_pinned\": null,\n"
    "  \"close_to_tray\": null,\n"
    "  \"start_minimized\": null\n"
    "}";

// Sets each field, so a key the writer or reader forgets shows up in the round trip. Some values
// are awkward by choice: quotes in a path, a line break in a text, a negative index, and false and
// 0, which must not be confused with absent.
SettingsFile full_record() {
  SettingsFile f;
  f.homebase = "203.0.113.7:4433";
  f.spki = std::string(64, 'a');
  f.data_dir = "/srv/q \"data\"";
  f.relay_only = true;
  f.clipboard_direction = "host_to_viewer";
  f.clipboard_enabled = false;
  f.file_transfer_enabled = true;
  f.file_max_size_index = 2;
  f.file_allowed_extensions = std::vector<std::string>{"pdf", "zip"};
  f.file_allow_all = false;
  f.resolution_index = 3;
  f.view_mode_index = 1;
  f.perf_preset_index = -2;
  f.fps_cap_index = 1;
  f.unattended_enabled = true;
  f.unattended_password_phc = "$argon2id$v=19$m=65536,t=3,p=1$c2FsdA$aGFzaA";
  f.unattended_require_2fa = false;
  f.unattended_idle_lock_index = 0;
  f.unattended_notify_enabled = true;
  f.unattended_ip_whitelist = "10.0.0.0/8, ::1\n";
  f.window_w = 1280.0f;
  // The nearest float to 0.1 is slightly off, and widening it to double first would print digits
  // such as 0.10000000149. The expected text is the short "0.1".
  f.window_h = 0.1f;
  f.window_maximized = false;
  f.rail_pinned = true;
  f.close_to_tray = true;
  f.start_minimized = false;
  return f;
}

// The exact text for full_record(); the two have to be changed together. List entries stand on
// lines of their own, and whole-number floats keep their ".0".
const char* const FULL_TEXT =
    "{\n"
    "  \"homebase\": \"203.0.113.7:4433\",\n"
    "  \"spki\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
    "  \"data_dir\": \"/srv/q \\\"data\\\"\",\n"
    "  \"relay_only\": true,\n"
    "  \"clipboard_direction\": \"host_to_viewer\",\n"
    "  \"clipboard_enabled\": false,\n"
    "  \"file_transfer_enabled\": true,\n"
    "  \"file_max_size_index\": 2,\n"
    "  \"file_allowed_extensions\": [\n"
    "    \"pdf\",\n"
    "    \"zip\"\n"
    "  ],\n"
    "  \"file_allow_all\": false,\n"
    "  \"resolution_index\": 3,\n"
    "  \"view_mode_index\": 1,\n"
    "  \"perf_preset_index\": -2,\n"
    "  \"fps_cap_index\": 1,\n"
    "  \"unattended_enabled\": true,\n"
    "  \"unattended_password_phc\": \"$argon2id$v=19$m=65536,t=3,p=1$c2FsdA$aGFzaA\",\n"
    "  \"unattended_require_2fa\": false,\n"
    "  \"unattended_idle_lock_index\": 0,\n"
    "  \"unattended_notify_enabled\": true,\n"
    "  \"unattended_ip_whitelist\": \"10.0.0.0/8, ::1\\n\",\n"
    "  \"window_w\": 1280.0,\n"
    "  \"window_h\": 0.1,\n"
    "  \"window_maximized\": false,\n"
    "  \"rail_pinned\": true,\n"
    "  \"close_to_tray\": true,\n"
    "  \"start_minimized\": false\n"
    "}";

// Absent fields are written as null and not left out, so the file shows all available keys.
TEST(SettingsWriter, AllAbsentRecordIsEveryKeyNullInOrder) {
  auto text = serialize_settings(SettingsFile{});
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, ALL_NULL);
}

TEST(SettingsWriter, FullRecordByteExactAndReadsBack) {
  auto text = serialize_settings(full_record());
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, FULL_TEXT);
  // The text ends with the closing brace; no line break is added.
  EXPECT_NE(text->back(), '\n');
  auto back = parse_settings_json(*text);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, full_record());
}

// An empty list and an absent one are different settings: the first is written as [] and must come
// back as a present but empty list, the second as null.
TEST(SettingsWriter, EmptyListIsWrittenAsBrackets) {
  SettingsFile f;
  f.file_allowed_extensions = std::vector<std::string>{};
  auto text = serialize_settings(f);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("  \"file_allowed_extensions\": [],\n"), std::string::npos);
  auto back = parse_settings_json(*text);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->file_allowed_extensions.has_value());
  EXPECT_TRUE(back->file_allowed_extensions->empty());
}

TEST(SettingsWriter, TextEscapes) {
  SettingsFile f;
  f.unattended_ip_whitelist = std::string("a\\b\"c\td\x01/\xC3\xA9");
  auto text = serialize_settings(f);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"unattended_ip_whitelist\": \"a\\\\b\\\"c\\td\\u0001/\xC3\xA9\""), std::string::npos) << *text;
}

// The byte 0xFF cannot occur in UTF-8, so there is no JSON string for this text. The writer must
// return an error with some message instead of a damaged file.
TEST(SettingsWriter, InvalidUtf8TextIsAnEncoderError) {
  SettingsFile f;
  f.unattended_ip_whitelist = std::string("\xFF\xFE");
  auto text = serialize_settings(f);
  ASSERT_FALSE(text);
  EXPECT_FALSE(text.error().chain().empty());
}

// Finite values are written in short decimal form and keep a decimal point even when whole. JSON
// has no infinity or NaN, so those become null.
TEST(SettingsWriter, FloatForms) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1280.0f, "1280.0"},
      {720.0f, "720.0"},
      {0.1f, "0.1"},
      {199.5f, "199.5"},
      {-3.0f, "-3.0"},
      {0.0f, "0.0"},
      {1.25e-3f, "0.00125"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_settings_float(c.value), c.text) << c.value;
  }
  // Whatever the form, it reads back as the same 32-bit value.
  for (float v : {3.4028235e38f, 1.0e-40f, 16777217.0f, 2.5e20f, 1.1754944e-38f}) {
    // The samples include the largest float, the smallest normal one and a subnormal. 16777217 has
    // no exact float and is already rounded to 16777216 before formatting, so only the stored
    // value has to survive.
    auto text = format_settings_float(v);
    float back = 0.0f;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    // Checking the end pointer makes sure the whole text was a number; from_chars would otherwise
    // stop quietly at the first character it cannot use.
    EXPECT_TRUE(ec == std::errc{} && end == text.data() + text.size()) << text;
    EXPECT_EQ(back, v) << text;
  }
}

// Through null an infinite width becomes the same as no width at all, so the whole text equals
// that of an empty record.
TEST(SettingsWriter, NonFiniteWindowSizeIsWrittenNull) {
  SettingsFile f;
  f.window_w = std::numeric_limits<float>::infinity();
  auto text = serialize_settings(f);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, ALL_NULL);
}

// Each text must give exactly the expected record, so fields the text does not mention have to
// stay absent.
TEST(SettingsReader, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
    SettingsFile expected;
  };
  SettingsFile close_false;
  close_false.close_to_tray = false;
  SettingsFile w1280;
  w1280.window_w = 1280.0f;
  w1280.window_h = 900.5f;
  SettingsFile ints;
  // The literal 2147483648 does not fit a 32-bit int and the minus sign is applied after it, so
  // the lowest value is built in two steps.
  ints.fps_cap_index = -2147483647 - 1;
  ints.resolution_index = 2147483647;
  ints.view_mode_index = 0;
  SettingsFile direction;
  // The reader accepts any string for this key; whether the word means something is not checked
  // while parsing.
  direction.clipboard_direction = "sideways";

  // The reader also takes an array with one value per key, in the order in which the writer lists
  // the keys.
  std::string positional = "[";
  for (std::size_t i = 0; i < SETTINGS_KEY_COUNT; ++i) positional += i ? ",null" : "null";
  positional += "]";
  std::string positional_close = "[";
  for (std::size_t i = 0; i < SETTINGS_KEY_COUNT; ++i) {
    if (i) positional_close += ",";
    // Counting from zero in the writer's order, homebase is 0, window_w is 20 and close_to_tray is
    // 24, so this gives the same record as the object form. A key inserted before it would shift
    // the index.
    positional_close += i == 24 ? "false" : "null";
  }
  positional_close += "]";

  // The value skipped under "future" holds the name "a" twice and is still accepted, so repeated
  // names are not refused inside a skipped value, though they are at the top level. A whole number
  // such as 1280 is fine for a float key, while the reverse is not.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"white space around", " \t\r\n{ }\n\r\t ", {}},
      {"every key null", ALL_NULL, {}},
      {"the writer's own output", FULL_TEXT, full_record()},
      {"unknown keys skipped with their values",
       R"({"future": {"a": [1, {"b": null}], "a": 2}, "close_to_tray": false, "x": 1.5})", close_false},
      {"any key order", R"({"window_h": 900.5, "window_w": 1280})", w1280},
      {"integer limits", R"({"fps_cap_index": -2147483648, "resolution_index": 2147483647,
          "view_mode_index": -0})",
       ints},
      {"any clipboard text", R"({"clipboard_direction": "sideways"})", direction},
      {"positional all null", positional, {}},
      {"positional with a value", positional_close, close_false},
  };
  for (const auto& c : cases) {
    auto got = parse_settings_json(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().chain();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// Each case names a piece of text the error must contain, mostly the key or the line, so that a
// refusal for the wrong reason is noticed as well.
TEST(SettingsReader, MalformedForms) {
  std::string positional_25 = "[";
  // The count is fixed at 25, one short of the 26 keys the writer lists.
  for (std::size_t i = 0; i < 25; ++i) positional_25 += i ? ",null" : "null";
  positional_25 += "]";
  // Cuts off the closing bracket and adds two more values, which makes 27, one too many.
  std::string positional_27 = positional_25.substr(0, positional_25.size() - 1) + ",null,null]";
  std::string positional_bad = "[\"a\"";  // homebase text fine, spki holds a number
  positional_bad += ",5";
  // Starts at 2 because two values are already there. The length is then right, and only the
  // number in the place of spki can cause the refusal.
  for (std::size_t i = 2; i < SETTINGS_KEY_COUNT; ++i) positional_bad += ",null";
  positional_bad += "]";

  struct Case {
    const char* name;
    std::string text;
    const char* error_mentions;
  };
  // Number limits apply in stages: 1e400 is too large even for a double, while 1e300 parses as a
  // double and is refused because the key holds a float. In the size case the 24 characters of
  // JSON would be valid with spaces after them, so the 1048576 spaces alone push it over the
  // limit.
  const Case cases[] = {
      {"empty file", "", "EOF"},
      {"only white space", " \n\t\r ", "EOF"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"byte-order mark after space", " \xEF\xBB\xBF{}", "expected an object or an array"},
      {"a form feed before the value", "\f{}", "expected an object or an array"},
      {"a bare number", "5", "expected an object or an array"},
      {"a bare string", "\"x\"", "expected an object or an array"},
      {"null", "null", "expected an object or an array"},
      {"text after the closing brace", "{} x", "line 1"},
      {"a second object", "{}{}", "line 1"},
      {"unterminated", "{\"close_to_tray\": true", "line 1"},
      {"comments", "{/* c */}", "line 1"},
      {"trailing comma", "{\"a\": 1,}", "line 1"},
      {"duplicate key", "{\n  \"spki\": null,\n  \"spki\": \"ab\"\n}", "duplicate key `spki` at line 3"},
      {"duplicate unknown key", R"({"x": 1, "x": 1})", "duplicate key `x`"},
      {"string in a boolean key", "{\n\"unattended_password_phc\": \"h\",\n\"close_to_tray\": \"yes\"}",
       "close_to_tray` at line 3"},
      {"1.0 in an integer key", R"({"fps_cap_index": 1.0})", "fps_cap_index"},
      {"exponent in an integer key", R"({"resolution_index": 1e0})", "resolution_index"},
      {"integer above range", R"({"resolution_index": 2147483648})", "resolution_index"},
      {"integer below range", R"({"resolution_index": -2147483649})", "resolution_index"},
      {"huge integer", R"({"resolution_index": 123456789012345678901234567890})", "resolution_index"},
      {"boolean in an integer key", R"({"resolution_index": true})", "resolution_index"},
      {"number in a text key", R"({"homebase": 1})", "homebase"},
      {"string in a number key", R"({"window_w": "1280"})", "window_w"},
      {"a number beyond the float range", R"({"window_w": 1e300})", "window_w` at line 1"},
      {"a negative number beyond the float range", R"({"window_h": -3.5e38})", "window_h"},
      {"a number beyond the double range", R"({"window_w": 1e400})", "number overflow"},
      {"more than 1 MiB", "{\"close_to_tray\": false}" + std::string(std::size_t{1} << 20, ' '),
       "file larger than 1048576 bytes at line 1"},
      {"boolean as 0", R"({"relay_only": 0})", "relay_only"},
      {"list holding a number", R"({"file_allowed_extensions": ["pdf", 1]})", "file_allowed_extensions"},
      {"list as a string", R"({"file_allowed_extensions": "pdf"})", "file_allowed_extensions"},
      {"list holding null", R"({"file_allowed_extensions": [null]})", "file_allowed_extensions"},
      {"invalid UTF-8 in a string", "{\"homebase\": \"\xFF\"}", "line 1"},
      {"positional too short", positional_25, "invalid length 25"},
      {"positional too long", positional_27, "invalid length 27"},
      {"positional wrong type", positional_bad, "element 1 (`spki`)"},
  };
  for (const auto& c : cases) {
    auto got = parse_settings_json(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().chain().find(c.error_mentions), std::string::npos) << c.name << ": " << got.error().chain();
  }
}

// The settings hold a password hash, and error texts may end up in logs or on screen. The samples
// break inside the hash string, at a bad byte and after the object, the places where a parser
// would like to quote what it saw.
TEST(SettingsReader, ErrorTextDoesNotQuoteTheFile) {
  for (const char* text :
       {"{\"unattended_password_phc\": \"$argon2id$secret-ish} x", "{\"homebase\": \"\xFF\"}", "{} trailing-words"}) {
    auto got = parse_settings_json(text);
    ASSERT_FALSE(got) << text;
    // The JSON library's own messages use the words "last read" before the quoted input, so their
    // absence shows that this part was removed.
    EXPECT_EQ(got.error().chain().find("last read"), std::string::npos) << got.error().chain();
    EXPECT_EQ(got.error().chain().find("secret-ish"), std::string::npos) << got.error().chain();
    EXPECT_EQ(got.error().chain().find("trailing"), std::string::npos) << got.error().chain();
    EXPECT_EQ(got.error().chain().find('\xFF'), std::string::npos) << got.error().chain();
    // The position must still be given, as it is what remains for finding the mistake.
    EXPECT_NE(got.error().chain().find("line 1, column"), std::string::npos) << got.error().chain();
  }
}

}  // namespace
}  // namespace qk_client_core
