// The four deployment settings the shell hands to the client core: homebase endpoint,
// homebase key pin, data folder and relay-only. Each is the environment variable when set,
// else the settings.json key when stored, else the built-in default.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "qk_client_core/error.h"
#include "qk_client_core/settings/config.h"
#include "qk_client_core/settings/deployment_config.h"

namespace qk_client_core {

// Reads one environment variable; absent when unset. A variable counts as set when it is
// present and valid UTF-8, even when empty.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The built-in defaults, fixed at build time (QK_DEFAULT_HOMEBASE, QK_DEFAULT_HOMEBASE_SPKI).
std::string default_homebase();
std::string default_homebase_spki();

// An IPv4 address in dotted decimal form and a port ("203.0.113.7:4433"), or a bracketed
// IPv6 address and a port ("[::1]:4433"); host names are refused. The error renders as
// "bad homebase address: " followed by the text, over the parser's reason.
Result<asio::ip::udp::endpoint> parse_homebase_address(std::string_view text);

// QK_HOMEBASE, else the homebase key, else the built-in default (not yet parsed).
std::string homebase_text(const SettingsFile& file, const EnvLookup& env = process_env);
// QK_HOMEBASE_SPKI, else the spki key, else the built-in default.
std::string homebase_spki(const SettingsFile& file, const EnvLookup& env = process_env);
// QK_DATA_DIR, else the data_dir key, else "Quelmark" in the folder named by PROGRAMDATA,
// else "./qk-data".
std::filesystem::path data_dir(const SettingsFile& file, const EnvLookup& env = process_env);
// QK_RELAY_ONLY when set ("1" or "true" in any letter case is true, anything else false),
// else the relay_only key, else false.
bool relay_only(const SettingsFile& file, const EnvLookup& env = process_env);

// All four, from an already loaded record; fails only on the homebase address.
Result<DeploymentConfig> resolve_deployment_config(const SettingsFile& file, const EnvLookup& env = process_env);
// The same after one load_settings call.
Result<DeploymentConfig> resolve_deployment_config();

}  // namespace qk_client_core
