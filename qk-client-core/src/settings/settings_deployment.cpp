/*
 * Works out which homebase the client talks to and where it keeps its data. Each value comes from
 * the environment lookup if that has one, then from the settings file, then from a default. The
 * lookup is a parameter, so the same rules run against any source of variables.
 * resolve_deployment_config gathers the four values and fails only when the homebase text is not a
 * numeric IP address with a port; host names are not resolved.
 */
#include "qk_client_core/settings/settings_deployment.h"
#include "qk_runtime/utf8.h"

#include <cstdlib>

#include <asio/ip/address.hpp>

#ifndef QK_DEFAULT_HOMEBASE
#define QK_DEFAULT_HOMEBASE ""
#endif
#ifndef QK_DEFAULT_HOMEBASE_SPKI
#define QK_DEFAULT_HOMEBASE_SPKI ""
#endif

namespace qk_client_core {
namespace {

// Takes digits only, so a sign or a space fails, while leading zeros pass ("0080" is 80) and so
// does port 0. The limit is tested after each digit, which keeps the value below 655360 and rules
// out overflow: "65536" reaches 6553, then 65536, and is refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  // The address parsers read a C string, which ends at the first NUL, so text hidden behind one
  // would otherwise be ignored.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bounds test must come before text[close + 1] is read. For "[::1]:443" the bracket closes
    // at 4, the host is the 3 characters from 1, and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    auto host = text.substr(1, close - 1);
    // The IPv6 parser would accept a zone such as "fe80::1%eth0", so it is refused beforehand.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    auto addr = asio::ip::make_address_v6(std::string(host), ec);
    if (ec || !port) return std::nullopt;
    return asio::ip::udp::endpoint(addr, *port);
  }
  // An IPv6 address without brackets also gets here, but fails: "::1:443" splits into "::1" and
  // "443", and "::1" is no dotted quad.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  // Dotted-quad only: glibc's inet_pton refuses short forms, hex and leading zeros.
  auto addr = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec || !port) return std::nullopt;
  return asio::ip::udp::endpoint(addr, *port);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset, so the settings file or the default applies.
  if (value == nullptr || !qk_runtime::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string default_homebase() { return QK_DEFAULT_HOMEBASE; }
std::string default_homebase_spki() { return QK_DEFAULT_HOMEBASE_SPKI; }

Result<asio::ip::udp::endpoint> parse_homebase_address(std::string_view text) {
  if (auto endpoint = parse_socket_address(text)) return *endpoint;
  return fail(ErrorChain::with_context(AddrParseError{AddrParseError::Kind::SocketAddr},
                                       "bad homebase address: " + std::string(text)));
}

std::string homebase_text(const SettingsFile& file, const EnvLookup& env) {
  // Any value the lookup returns wins, even an empty one; only a missing variable falls through to
  // the file.
  if (auto v = env("QK_HOMEBASE")) return *v;
  if (file.homebase) return *file.homebase;
  return default_homebase();
}

std::string homebase_spki(const SettingsFile& file, const EnvLookup& env) {
  if (auto v = env("QK_HOMEBASE_SPKI")) return *v;
  if (file.spki) return *file.spki;
  return default_homebase_spki();
}

std::filesystem::path data_dir(const SettingsFile& file, const EnvLookup& env) {
  if (auto v = env("QK_DATA_DIR")) return *v;
  if (file.data_dir) return *file.data_dir;
  if (auto program_data = env("PROGRAMDATA")) return std::filesystem::path(*program_data) / "Quelmark";
  return "./qk-data";
}

bool relay_only(const SettingsFile& file, const EnvLookup& env) {
  if (auto v = env("QK_RELAY_ONLY")) {
    if (*v == "1") return true;
    // Once the variable is set it overrules the file: "1" and "true" in any letter case turn the
    // option on, and anything else, such as "yes", turns it off. The length test also keeps the
    // loop below inside the text.
    if (v->size() != 4) return false;
    static constexpr char TRUE_TEXT[] = "true";
    for (std::size_t i = 0; i < 4; ++i) {
      char c = (*v)[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != TRUE_TEXT[i]) return false;
    }
    return true;
  }
  return file.relay_only.value_or(false);
}

Result<DeploymentConfig> resolve_deployment_config(const SettingsFile& file, const EnvLookup& env) {
  // Read in the order QK_HOMEBASE, QK_HOMEBASE_SPKI, QK_DATA_DIR, QK_RELAY_ONLY.
  auto homebase = homebase_text(file, env);
  auto spki = homebase_spki(file, env);
  auto endpoint = parse_homebase_address(homebase);
  // A bad address ends the work here, before the data folder and relay variables are looked up.
  if (!endpoint) return tl::unexpected<ErrorChain>(std::move(endpoint.error()));
  DeploymentConfig config;
  config.homebase = *endpoint;
  config.spki = std::move(spki);
  config.data_dir = data_dir(file, env);
  config.relay_only = relay_only(file, env);
  return config;
}

Result<DeploymentConfig> resolve_deployment_config() { return resolve_deployment_config(load_settings()); }

}  // namespace qk_client_core
