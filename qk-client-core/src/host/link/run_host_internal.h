// The parts of run_host's start that are computed from plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "host/host_shared.h"
#include "qk_client_core/settings/config.h"
#include "qk_client_core/settings/settings_snapshot.h"

namespace qk_client_core::host {

// The wait after the `attempt`-th failed attempt in a row to establish the
// homebase link (the first link's or a lost one's): 1, 2, 4, 8, 16 s, then 30 s
// for good.
std::chrono::seconds reconnect_delay(std::uint32_t attempt);

// The unattended-access settings a host run starts with. With a code required,
// only a secret already stored in `data_dir` is loaded; none is created here.
UnattendedSettings initial_unattended_settings(const SettingsSnapshot& snapshot, const SettingsFile& file,
                                               const std::filesystem::path& data_dir);

}  // namespace qk_client_core::host
