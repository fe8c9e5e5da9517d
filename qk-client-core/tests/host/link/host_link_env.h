// What the homebase link tests share: a private HOME, data folder and machine
// key per test case, a device identity issued by the test CA, and a runner
// that drives coroutines on an io_context thread of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <qk_crypto/seal.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "qk_client_core/identity/identity.h"
#include "settings/config_test_env.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace qk_client_core::testing_env {

// A device identity of `reri` from the shared test CA, held in memory, its key in the
// form a reri stores it (PKCS#8 v2).
inline DeviceIdentity test_identity(std::uint64_t reri, const std::filesystem::path& data_dir) {
  const auto& ca = qk_test::TestCa::shared();
  const qk_test::TestCert device = ca.make_device(reri);
  DeviceIdentity id;
  id.key_pkcs8 = qk_crypto::SecretBytes(device.key->pkcs8_v2_der());
  id.device_cert_der = device.der;
  id.intermediate_der = ca.intermediate().der;
  id.root_der = ca.root().der;
  id.reri_id = qk_proto::ReriId{reri};
  id.data_dir = data_dir;
  return id;
}

// Stores `id` in its data folder as an enrolled reri keeps it (key sealed
// under the current machine key).
inline void store_identity(const DeviceIdentity& id) {
  std::filesystem::create_directories(id.data_dir);
  auto sealed = qk_crypto::seal_secret(id.key_pkcs8.span());
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(write_identity_file(id.data_dir, DEVICE_KEY_FILE, *sealed, 0600));
  ASSERT_TRUE(write_identity_file(id.data_dir, CA_INTERMEDIATE_FILE, id.intermediate_der));
  ASSERT_TRUE(write_identity_file(id.data_dir, CA_ROOT_FILE, id.root_der));
  ASSERT_TRUE(write_identity_file(id.data_dir, DEVICE_CERT_FILE, id.device_cert_der));
}

// HOME (settings.json), the data folder and the machine key in one private
// temporary folder.
class HostLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = root_ / "data";
    std::filesystem::create_directories(data_dir_);
    env_.set("HOME", root_.string());
    env_.set("QK_MACHINE_KEY", (root_ / "machine.key").string());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "QK_HOMEBASE", "QK_HOMEBASE_SPKI", "QK_DATA_DIR",
                             "QK_RELAY_ONLY", "PROGRAMDATA"})
      env_.unset(name);
  }

  void write_settings(const std::string& json) {
    const auto dir = root_ / ".config" / "Quelmark";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "settings.json", std::ios::binary | std::ios::trunc) << json;
  }

  ScopedEnv env_;
  qk_test::TempDir tmp_{"qk-host-link"};
  std::filesystem::path root_ = tmp_.path();
  std::filesystem::path data_dir_;
};

// An io_context that the test's own thread drives while it waits, so every
// endpoint and connection of a test lives on one thread.
class Runner {
 public:
  asio::io_context& ctx() { return ctx_; }

  // Starts `op` on the context; the future holds its result once it is driven.
  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(ctx_, std::move(op), [promise](std::exception_ptr e, T r) {
      if (e)
        promise->set_exception(e);
      else
        promise->set_value(std::move(r));
    });
    return future;
  }
  // Drives the context until `pred` holds; false after `limit` (real time).
  bool drive_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      ctx_.restart();
      ctx_.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  template <class T>
  T wait(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const bool done =
        drive_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
    if (!done) throw std::runtime_error("operation timed out");
    return f.get();
  }
  // Runs `op` to its end.
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto f = start(std::move(op));
    return wait(f, limit);
  }

 private:
  asio::io_context ctx_;
};

}  // namespace qk_client_core::testing_env
