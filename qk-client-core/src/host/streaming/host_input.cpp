/*
 * Injects the viewer's input events into the desktop and tracks what they leave pressed.
 * run_host_input decodes one event per frame and hands it to HostInput::handle, which builds the
 * records with records_for, injects them as one batch and only then updates the held sets.
 * release_locked turns those sets back into up records. One mutex covers the counters, the latency
 * samples and the held sets, so a release or a getter never sees an event half handled.
 */
#include "host/streaming/host_input.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include <qk_runtime/log.h>
#include <qk_transport/framing/frame_io.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qk_client_core::host {

namespace {

using namespace qk_capture;
using qk_proto::InputEvent;
using qk_proto::MouseButton;

constexpr std::string_view LOG_TARGET = "qk_client_core::host::video";

struct ButtonFlags {
  std::uint32_t down;
  std::uint32_t up;
  std::int32_t data;
};

ButtonFlags button_flags(MouseButton b) {
  switch (b) {
    case MouseButton::Left:
      return {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP, 0};
    case MouseButton::Right:
      return {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP, 0};
    case MouseButton::Middle:
      return {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP, 0};
    case MouseButton::Extra1:
      // Both extra buttons share the XDOWN and XUP flags; the data field tells them apart.
      return {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON1};
    case MouseButton::Extra2:
      // Leaves the switch for the return below, which also gives a result for a value outside the
      // enum.
      break;
  }
  return {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON2};
}

// For example, releasing 0xE01D gives SCANCODE, EXTENDEDKEY and KEYUP; the callers pass the low
// byte 0x1D as the key itself.
std::uint32_t key_flags(std::uint32_t code, bool pressed) {
  std::uint32_t flags = KEYEVENTF_SCANCODE;
  if (((code >> 8) & 0xFF) == 0xE0) flags |= KEYEVENTF_EXTENDEDKEY;
  if (!pressed) flags |= KEYEVENTF_KEYUP;
  return flags;
}

// A wheel turn as injected: at most MAX_WHEEL_NOTCHES either way.
std::int32_t wheel_amount(std::int16_t notches) {
  // A count of 25 becomes 10 notches, injected as 10 * 120 = 1200.
  const std::int32_t n = std::clamp<std::int32_t>(notches, -MAX_WHEEL_NOTCHES, MAX_WHEEL_NOTCHES);
  return n * WHEEL_DELTA;
}

// The range cut out holds the UTF-16 surrogates, which are halves of a pair and no characters by
// themselves.
bool is_scalar_value(std::uint32_t ch) { return ch <= 0x10FFFF && !(ch >= 0xD800 && ch <= 0xDFFF); }

std::uint64_t whole_micros(std::chrono::nanoseconds d) {
  // A negative duration would turn into a huge number in the unsigned cast. Fractions are cut:
  // 1999 ns gives 1.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1000;
}

}  // namespace

bool is_scan_code(std::uint32_t code) {
  // The shift keeps all upper bits, so 0x1E01D gives 0x1E0 and is refused, although its second
  // byte is 0xE0.
  const std::uint32_t prefix = code >> 8;
  return prefix == 0 || prefix == 0xE0;
}

std::string input_error_text(std::size_t inserted, std::size_t passed) {
  return "input injection blocked: SendInput inserted " + std::to_string(inserted) + "/" + std::to_string(passed) +
         " events (secure desktop / UIPI?)";
}

InjectionRecord key_up_record(std::uint32_t code) {
  return InjectionRecord::keyboard(static_cast<std::uint16_t>(code & 0xFF), key_flags(code, false));
}

InjectionRecord button_up_record(MouseButton button) {
  const ButtonFlags f = button_flags(button);
  return InjectionRecord::mouse(f.up, f.data);
}

std::vector<InjectionRecord> records_for(const InputEvent& event) {
  std::vector<InjectionRecord> out;
  event.visit([&](const auto& e) {
    using E = std::decay_t<decltype(e)>;
    if constexpr (std::is_same_v<E, InputEvent::PointerMove>) {
      out.push_back(InjectionRecord::mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, 0, e.x, e.y));
    } else if constexpr (std::is_same_v<E, InputEvent::PointerButton>) {
      const ButtonFlags f = button_flags(e.button);
      out.push_back(InjectionRecord::mouse(e.pressed ? f.down : f.up, f.data));
    } else if constexpr (std::is_same_v<E, InputEvent::PointerWheel>) {
      if (e.dy != 0) out.push_back(InjectionRecord::mouse(MOUSEEVENTF_WHEEL, wheel_amount(e.dy)));
      if (e.dx != 0) out.push_back(InjectionRecord::mouse(MOUSEEVENTF_HWHEEL, wheel_amount(e.dx)));
    } else if constexpr (std::is_same_v<E, InputEvent::KeyStroke>) {
      // Leaves only the visitor; the caller gets an empty list.
      if (!is_scan_code(e.code)) return;
      out.push_back(InjectionRecord::keyboard(static_cast<std::uint16_t>(e.code & 0xFF), key_flags(e.code, e.pressed)));
    } else {
      if (!is_scalar_value(e.ch)) return;
      std::vector<std::uint16_t> units;
      if (e.ch < 0x10000) {
        units.push_back(static_cast<std::uint16_t>(e.ch));
      } else {
        // Splits a character above 0xFFFF into a surrogate pair. For 0x1F600, v is 0xF600, the
        // high unit is 0xD800 + 0x3D = 0xD83D and the low unit 0xDC00 + 0x200 = 0xDE00.
        const std::uint32_t v = e.ch - 0x10000;
        units.push_back(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
        units.push_back(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
      }
      // Both halves of a pair go down next to each other, before any up record, so that they can
      // be joined into one character. Such a character takes four records.
      for (auto u : units) out.push_back(InjectionRecord::keyboard(u, KEYEVENTF_UNICODE));
      for (auto u : units) out.push_back(InjectionRecord::keyboard(u, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
    }
  });
  return out;
}

HostInput::HostInput(std::unique_ptr<InputInjector> injector, qk_runtime::Clock& clock)
    : injector_(std::move(injector)), clock_(clock) {}

void HostInput::handle(const InputEvent& event, bool allowed) {
  std::lock_guard lock(m_);
  stats_.received += 1;
  // Refreshed before the checks, so dropped events count as viewer activity too.
  stats_.last_input = clock_.now();
  if (!allowed) {
    stats_.dropped_view_only += 1;
    // Control was withdrawn: what the viewer still holds is let go now.
    release_locked();
    return;
  }
  // Must come before records_for: that gives no records for such a code, and an empty list would
  // pass below as handled and put the key in the held set.
  if (auto k = event.key_stroke(); k && !is_scan_code(k->code)) {
    stats_.dropped_out_of_range += 1;
    return;
  }
  // Measures real time, independent of the clock handed to the constructor.
  const auto start = std::chrono::steady_clock::now();
  const std::vector<InjectionRecord> records = records_for(event);
  if (!records.empty()) {
    const std::size_t inserted = injector_->inject(records);
    // Returning before the held sets change means a blocked press is not remembered as held, while
    // a blocked release keeps its entry and is sent again by the next release.
    if (inserted < records.size()) {
      stats_.blocked += 1;
      QK_LOG_DEBUG(LOG_TARGET, "input injection rejected",
                   {{"error", qk_runtime::log::Display{input_error_text(inserted, records.size())}}});
      return;
    }
  }
  if (auto k = event.key_stroke()) {
    if (k->pressed) {
      // Repeated presses of a held key keep a single entry, so one up record releases it.
      keys_.insert(k->code);
    } else {
      keys_.erase(k->code);
    }
  } else if (auto b = event.pointer_button()) {
    if (b->pressed) {
      buttons_.insert(static_cast<std::uint8_t>(b->button));
    } else {
      buttons_.erase(static_cast<std::uint8_t>(b->button));
    }
  }
  const std::uint64_t sample = whole_micros(std::chrono::steady_clock::now() - start);
  if (stats_.latency_us.size() < MAX_LATENCY_SAMPLES) {
    stats_.latency_us.push_back(sample);
  } else {
    // Once full, the vector is a ring: sample 4097 overwrites slot 0, the oldest, and sample 4098
    // slot 1. From then on the order in the vector is no longer the order in time.
    stats_.latency_us[next_sample_] = sample;
    next_sample_ = (next_sample_ + 1) % MAX_LATENCY_SAMPLES;
  }
  stats_.injected += 1;
}

// The caller must hold m_. The mutex is not recursive, so handle() has to call this and not
// release_held().
void HostInput::release_locked() {
  if (keys_.empty() && buttons_.empty()) return;
  std::vector<InjectionRecord> records;
  for (std::uint32_t code : keys_) records.push_back(key_up_record(code));
  for (std::uint8_t b : buttons_) records.push_back(button_up_record(static_cast<MouseButton>(b)));
  const std::size_t inserted = injector_->inject(records);
  if (inserted < records.size()) {
    QK_LOG_DEBUG(LOG_TARGET, "release_all on input stream end",
                 {{"error", qk_runtime::log::Display{input_error_text(inserted, records.size())}}});
  }
  keys_.clear();
  buttons_.clear();
}

void HostInput::release_held() {
  std::lock_guard lock(m_);
  release_locked();
}

InputStats HostInput::stats() const {
  std::lock_guard lock(m_);
  // Copies the samples under the lock, so the caller's snapshot does not change with later events.
  return stats_;
}

std::optional<qk_runtime::SteadyTime> HostInput::last_input() const {
  std::lock_guard lock(m_);
  return stats_.last_input;
}

std::size_t HostInput::held_keys() const {
  std::lock_guard lock(m_);
  return keys_.size();
}

std::size_t HostInput::held_buttons() const {
  std::lock_guard lock(m_);
  return buttons_.size();
}

asio::awaitable<void> run_host_input(qk_transport::quic::Connection peer,
                                     std::shared_ptr<std::atomic<std::uint8_t>> allowed,
                                     std::shared_ptr<HostInput> input) {
  auto accepted = co_await peer.accept_uni();
  if (!accepted) {
    QK_LOG_DEBUG(LOG_TARGET, "no input stream from viewer");
    // Nothing was injected yet, so there is nothing to release.
    co_return;
  }
  qk_transport::quic::RecvStream stream = std::move(*accepted);
  for (;;) {
    auto body = co_await qk_transport::framing::read_frame_bytes(stream);
    // Leaves the loop by break, not by return, so a failed read, an ended stream and a bad event
    // all reach the release below.
    if (!body || !*body) break;
    auto event = qk_proto::decode_input_event(**body);
    if (!event) break;
    // The right is read anew for each event, so withdrawing it takes effect with the next one.
    input->handle(*event, allowed->load() != 0);
    // Events that arrived together are read without waiting; let the
    // session's other tasks (video, liveness, commands) run between two.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  input->release_held();
  // After an event that did not decode the viewer may still be sending; this tells it that no more
  // will be read.
  stream.stop(0);
}

}  // namespace qk_client_core::host
