#include "identity/identity_on_pool.h"

#include <utility>

namespace qk_client_core {

asio::awaitable<Result<DeviceIdentity>> load_device_identity_on(qk_runtime::BlockingPool* pool,
                                                                const std::filesystem::path& dir) {
  if (pool == nullptr) co_return load_device_identity(dir);
  // The task owns its copy of the folder: it runs on the pool while this frame waits.
  auto task = [dir = dir] { return load_device_identity(dir); };
  auto loaded = co_await qk_runtime::run_blocking(*pool, std::move(task));
  if (!loaded) co_return fail(std::move(loaded.error()), "identity task panicked");
  co_return std::move(*loaded);
}

}  // namespace qk_client_core
