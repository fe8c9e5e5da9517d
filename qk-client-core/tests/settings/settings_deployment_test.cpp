/*
 * Checks how the homebase address, pin, data directory and relay-only flag are chosen: a set
 * environment variable beats the stored settings, which beat the built-in defaults. The plain
 * tests hand the resolver a lookup backed by a map, so they stay independent of the real process
 * environment. The fixture tests at the end write a settings file, set real variables and go
 * through the overload without arguments. The address parser is also tested alone, because its
 * error is what makes the resolution fail.
 */
#include <gtest/gtest.h>

#include <map>

#include "qk_client_core/settings/settings_deployment.h"
#include "settings/config_test_env.h"

namespace qk_client_core {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so a temporary map given in a call may go away first.
// A missing name gives nullopt but a name mapped to "" gives an empty string, and the tests depend
// on that difference.
EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Each value differs from the one the environment map in the first test gives, so a result shows
// its source.
SettingsFile stored() {
  SettingsFile f;
  f.homebase = "10.0.0.2:5000";
  f.spki = "file-pin";
  f.data_dir = "/file/data";
  f.relay_only = true;
  return f;
}

TEST(DeploymentConfig, EnvironmentOverFileOverDefault) {
  // QK_RELAY_ONLY is "0" against a stored true: a set variable can also turn the flag off.
  const Env full_env = {{"QK_HOMEBASE", "10.0.0.1:4000"},
                        {"QK_HOMEBASE_SPKI", "env-pin"},
                        {"QK_DATA_DIR", "/env/data"},
                        {"QK_RELAY_ONLY", "0"},
                        {"PROGRAMDATA", "/programdata"}};
  auto env_wins = resolve_deployment_config(stored(), lookup(full_env));
  ASSERT_TRUE(env_wins) << env_wins.error().chain();
  EXPECT_EQ(env_wins->homebase, asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.1"), 4000));
  EXPECT_EQ(env_wins->spki, "env-pin");
  EXPECT_EQ(env_wins->data_dir, "/env/data");
  EXPECT_FALSE(env_wins->relay_only);

  // PROGRAMDATA alone must not displace the stored data directory; it counts when the default is
  // built.
  auto file_wins = resolve_deployment_config(stored(), lookup({{"PROGRAMDATA", "/programdata"}}));
  ASSERT_TRUE(file_wins) << file_wins.error().chain();
  EXPECT_EQ(file_wins->homebase, asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.2"), 5000));
  EXPECT_EQ(file_wins->spki, "file-pin");
  EXPECT_EQ(file_wins->data_dir, "/file/data");
  EXPECT_TRUE(file_wins->relay_only);

  auto defaults = resolve_deployment_config(SettingsFile{}, lookup({{"PROGRAMDATA", "/programdata"}}));
  ASSERT_TRUE(defaults) << "built-in default homebase must be a valid address: " << defaults.error().chain();
  EXPECT_EQ(defaults->homebase, *parse_homebase_address(default_homebase()));
  EXPECT_EQ(defaults->spki, default_homebase_spki());
  EXPECT_EQ(default_homebase_spki().size(), 64u);
  // The default is a folder below PROGRAMDATA. Without that variable, as in the last check, it is
  // a path relative to the working directory.
  EXPECT_EQ(defaults->data_dir, std::filesystem::path("/programdata/Quelmark"));
  EXPECT_FALSE(defaults->relay_only);

  EXPECT_EQ(data_dir(SettingsFile{}, lookup({})), "./qk-data");
}

TEST(DeploymentConfig, RelayOnlyValues) {
  // True is "1" or "true" in any letter case, matched against the whole text without trimming. "
  // true" and "11" are therefore false.
  const std::pair<const char*, bool> cases[] = {
      {"1", true},  {"true", true}, {"TRUE", true},   {"True", true},   {"tRuE", true}, {"yes", false},
      {"0", false}, {"", false},    {" true", false}, {"true ", false}, {"11", false},  {"truee", false},
  };
  for (const auto& [value, expected] : cases) {
    // The stored flag is true, so the false rows also prove that an unrecognised value overrides
    // the file instead of falling back to it.
    EXPECT_EQ(relay_only(stored(), lookup({{"QK_RELAY_ONLY", value}})), expected) << '"' << value << '"';
  }
  EXPECT_TRUE(relay_only(stored(), lookup({})));
  EXPECT_FALSE(relay_only(SettingsFile{}, lookup({})));
}

TEST(DeploymentConfig, EmptyHomebaseVariableIsSetAndFails) {
  auto r = resolve_deployment_config(stored(), lookup({{"QK_HOMEBASE", ""}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "bad homebase address: : invalid socket address syntax");
}

TEST(DeploymentConfig, HomebaseAddressForms) {
  const std::pair<const char*, std::optional<asio::ip::udp::endpoint>> cases[] = {
      {"127.0.0.1:4433", asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 4433)},
      {"[::1]:4433", asio::ip::udp::endpoint(asio::ip::make_address("::1"), 4433)},
      {"[::ffff:1.2.3.4]:1", asio::ip::udp::endpoint(asio::ip::make_address("::ffff:1.2.3.4"), 1)},
      {"0.0.0.0:0", asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 0)},
      {"1.2.3.4:65535", asio::ip::udp::endpoint(asio::ip::make_address("1.2.3.4"), 65535)},
      {"localhost:4433", std::nullopt},
      {"homebase.example:4433", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.4:", std::nullopt},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:+80", std::nullopt},
      {"1.2.3.4:80 ", std::nullopt},
      {" 1.2.3.4:80", std::nullopt},
      {"01.2.3.4:80", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"[1.2.3.4]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto got = parse_homebase_address(text);
    if (expected) {
      ASSERT_TRUE(got) << text << ": " << got.error().chain();
      EXPECT_EQ(*got, *expected) << text;
    } else {
      ASSERT_FALSE(got) << text;
      // plain() is the outer message alone, while chain() adds the cause behind it.
      EXPECT_EQ(got.error().plain(), std::string("bad homebase address: ") + text);
      EXPECT_EQ(got.error().chain(), std::string("bad homebase address: ") + text + ": invalid socket address syntax");
      EXPECT_TRUE(got.error().root_is<AddrParseError>());
    }
  }
}

class DeploymentConfigProcess : public testing_env::SettingsHome {};

TEST_F(DeploymentConfigProcess, ReadsTheProcessEnvironmentAndTheFile) {
  write_file(R"({"homebase": "10.0.0.2:5000", "relay_only": true, "data_dir": "/file/data"})");
  env_.set("QK_HOMEBASE_SPKI", "env-pin");
  // "False" is not one of the true spellings, so it overrides the file's true.
  env_.set("QK_RELAY_ONLY", "False");
  auto r = resolve_deployment_config();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->homebase, asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.2"), 5000));
  EXPECT_EQ(r->spki, "env-pin");
  EXPECT_EQ(r->data_dir, "/file/data");
  EXPECT_FALSE(r->relay_only);

  // The second call must see the new variable, so a result may not be kept from the first.
  env_.set("QK_HOMEBASE", "[::1]:7000");
  auto from_env = resolve_deployment_config();
  ASSERT_TRUE(from_env) << from_env.error().chain();
  EXPECT_EQ(from_env->homebase, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 7000));
}

TEST_F(DeploymentConfigProcess, VariableThatIsNotUtf8CountsAsUnset) {
  // The byte FF cannot occur in UTF-8, so the whole value is dropped; C3 A9 is a valid two-byte
  // sequence and passes unchanged.
  env_.set("QK_DATA_DIR", "/data/\xFF");
  EXPECT_EQ(process_env("QK_DATA_DIR"), std::nullopt);
  env_.set("QK_DATA_DIR", "/data/\xC3\xA9");
  EXPECT_EQ(process_env("QK_DATA_DIR"), "/data/\xC3\xA9");
  env_.set("QK_DATA_DIR", "");
  EXPECT_EQ(process_env("QK_DATA_DIR"), "");
  env_.unset("QK_DATA_DIR");
  EXPECT_EQ(process_env("QK_DATA_DIR"), std::nullopt);
}

}  // namespace
}  // namespace qk_client_core
