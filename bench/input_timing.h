#pragma once
// Input delay through the production threads: the viewer sends pointer moves carrying
// their number in x; the host's injector notes when each one arrives, on the one clock of
// this process.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <qk_capture/input_injector.h>

namespace qk_bench {

struct InputTimes {
  using clock_type = std::chrono::steady_clock;
  std::mutex m;
  std::map<std::uint16_t, clock_type::time_point> sent;
  std::vector<double> delay_ms;
  // The send instant of each arrived move, beside its delay.
  std::vector<clock_type::time_point> sent_at;
};

class TimingInjector final : public qk_capture::InputInjector {
 public:
  explicit TimingInjector(std::shared_ptr<InputTimes> times) : times_(std::move(times)) {}
  std::size_t inject(std::span<const qk_capture::InjectionRecord> records) override {
    const auto now = InputTimes::clock_type::now();
    std::lock_guard lock(times_->m);
    for (const auto& r : records) {
      if (!(r.flags & qk_capture::MOUSEEVENTF_MOVE)) continue;
      auto it = times_->sent.find(static_cast<std::uint16_t>(r.dx));
      if (it == times_->sent.end()) continue;
      times_->delay_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
      times_->sent_at.push_back(it->second);
      times_->sent.erase(it);
    }
    return records.size();
  }
  void set_screen_area(qk_capture::ScreenArea) override {}

 private:
  std::shared_ptr<InputTimes> times_;
};

}  // namespace qk_bench
