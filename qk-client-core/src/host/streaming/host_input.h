// The host side of remote control: the viewer's input stream, one InputEvent
// per frame, turned into synthetic input of the host's desktop while the
// session's control right is set.
//
//   auto input = std::make_shared<HostInput>(qk_capture::open_desktop_injector(), clock);
//   co_spawn(ex, run_host_input(peer, session_control, input), detached);
//   ...
//   input->release_held();   // control withdrawn or the session ends
//   InputStats s = input->stats();
//
// Keys and pointer buttons that were injected down and not yet up are
// remembered and released when the input stream ends, when release_held() is
// called, and when an event arrives while control is withdrawn, so that
// nothing stays pressed on the host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <qk_capture/input_injector.h>
#include <qk_proto/input_event.h>
#include <qk_runtime/clock.h>
#include <qk_transport/quic/connection.h>
#include <asio/awaitable.hpp>

namespace qk_client_core::host {

// What one wheel event may turn on each axis: a real wheel reports a few
// notches per event even when flicked; larger counts are cut to this.
inline constexpr std::int32_t MAX_WHEEL_NOTCHES = 10;
// Latency samples kept for the end-of-session median; older ones give way.
inline constexpr std::size_t MAX_LATENCY_SAMPLES = 4096;

struct InputStats {
  std::vector<std::uint64_t> latency_us;  // the latest MAX_LATENCY_SAMPLES injections
  std::optional<qk_runtime::SteadyTime> last_input;
  std::uint64_t received = 0;
  std::uint64_t injected = 0;              // injected, or needing no injection
  std::uint64_t dropped_view_only = 0;     // control not allowed
  std::uint64_t blocked = 0;               // the desktop took fewer records than passed
  std::uint64_t dropped_out_of_range = 0;  // key codes that are no scan code
};

// A scan code in the low byte, optionally 0xE0 in the second byte, nothing above.
bool is_scan_code(std::uint32_t code);

// "input injection blocked: SendInput inserted N/M events (secure desktop / UIPI?)"
std::string input_error_text(std::size_t inserted, std::size_t passed);

// The records that inject one event (none for a wheel turn of 0 and 0, a key
// code that is no scan code, or a value that is not a Unicode scalar value).
// A wheel turn is cut to MAX_WHEEL_NOTCHES on each axis.
std::vector<qk_capture::InjectionRecord> records_for(const qk_proto::InputEvent& event);
// The up records of a key and of a pointer button.
qk_capture::InjectionRecord key_up_record(std::uint32_t code);
qk_capture::InjectionRecord button_up_record(qk_proto::MouseButton button);

class HostInput {
 public:
  HostInput(std::unique_ptr<qk_capture::InputInjector> injector, qk_runtime::Clock& clock);
  HostInput(const HostInput&) = delete;
  HostInput& operator=(const HostInput&) = delete;

  // Counts the event and, when `allowed`, injects it. A key code that is no
  // scan code is counted in dropped_out_of_range and neither injected nor held.
  void handle(const qk_proto::InputEvent& event, bool allowed);
  // Releases every key and button still held (keys first), in one batch.
  void release_held();

  InputStats stats() const;
  std::optional<qk_runtime::SteadyTime> last_input() const;
  std::size_t held_keys() const;
  std::size_t held_buttons() const;
  qk_capture::InputInjector& injector() { return *injector_; }

 private:
  void release_locked();

  mutable std::mutex m_;
  std::unique_ptr<qk_capture::InputInjector> injector_;
  qk_runtime::Clock& clock_;
  InputStats stats_;
  std::size_t next_sample_ = 0;
  std::unordered_set<std::uint32_t> keys_;
  std::unordered_set<std::uint8_t> buttons_;
};

// Accepts the viewer's input stream, then reads and handles one event per
// frame until the stream ends or a frame does not decode; then releases what
// is held. It lets the executor run other work after every event, so a flood
// of input never holds the host's thread. The stream is waited for as long as
// the connection lasts: QUIC shows a stream to the peer only with its first
// frame, so a viewer that gives no input for a while opens it late. Ends
// without input when the connection closes first. `input` must outlive it.
asio::awaitable<void> run_host_input(qk_transport::quic::Connection peer,
                                     std::shared_ptr<std::atomic<std::uint8_t>> allowed,
                                     std::shared_ptr<HostInput> input);

}  // namespace qk_client_core::host
