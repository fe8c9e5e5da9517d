// Runs the client service on its own thread in a TestEnvironment, standing in for the
// shell: it owns the other ends of the four channels.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <qk_runtime/clock.h>
#include <temp_dir.h>

#include "qk_client_core/service.h"
#include "qk_client_core/testing/test_environment.h"

namespace qk_client_core::testing {

class ServiceHarness : public TestEnvironment {
 public:
  explicit ServiceHarness(bool link_up = true) : TestEnvironment(link_up) {
    std::ofstream(data_dir.path() / "device-cert.der") << "cert";
  }

  ~ServiceHarness() { stop(); }

  void start() {
    auto [cmd_tx, cmd_rx] = ui_command_channel();
    auto [in_tx, in_rx] = input_channel();
    auto [ev_tx, ev_rx] = client_event_channel();
    auto [fr_tx, fr_rx] = qk_encode::frame_channel();
    commands = std::move(cmd_tx);
    input = std::move(in_tx);
    events = std::move(ev_rx);
    frames = std::move(fr_rx);
    ClientCoreArgs args{DeploymentConfig{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 4433),
                                         std::string(64, 'a'), data_dir.path(), false},
                        std::move(cmd_rx), std::move(in_rx), std::move(ev_tx), std::move(fr_tx)};
    thread = std::thread(
        [args = std::move(args), e = entry]() mutable { client_core_thread_main(std::move(args), std::move(e)); });
  }

  // Closes the command channel and waits for the service thread.
  void stop() {
    commands.reset();
    rpc.release();
    if (thread.joinable()) thread.join();
  }

  void send(UiCommand c) { ASSERT_TRUE(commands.try_send(std::move(c))); }

  std::optional<ClientEvent> next_event(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return events.recv_blocking_for(timeout);
  }
  // True when no event arrives within a short time.
  bool quiet(std::chrono::milliseconds for_ = std::chrono::milliseconds(100)) {
    return !events.recv_blocking_for(for_).has_value();
  }

  qk_test::TempDir data_dir{"qk-service-test"};

  UiCommandSender commands;
  InputSender input;
  ClientEventReceiver events;
  qk_encode::FrameReceiver frames;
  std::thread thread;
};

}  // namespace qk_client_core::testing
