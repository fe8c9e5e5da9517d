// Loading the identity from a runtime's thread, which must not wait on the files: the
// reads and the unsealing run on the runtime's blocking pool.
//
//   auto identity = co_await load_device_identity_on(&rt.blocking_pool(), data_dir);
#pragma once

#include <filesystem>

#include <qk_runtime/thread.h>
#include <asio/awaitable.hpp>

#include "qk_client_core/error.h"
#include "qk_client_core/identity/identity.h"

namespace qk_client_core {

// load_device_identity(dir) on `pool` (on the calling thread when there is none), with its
// failures; a load that threw fails with "identity task panicked" over the panic.
asio::awaitable<Result<DeviceIdentity>> load_device_identity_on(qk_runtime::BlockingPool* pool,
                                                                const std::filesystem::path& dir);

}  // namespace qk_client_core
