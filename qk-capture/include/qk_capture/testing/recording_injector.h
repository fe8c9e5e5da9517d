// An injector for tests: keeps every batch it was given and inserts all of
// them, or only the first `insert_limit` records of each batch when set.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "qk_capture/input_injector.h"

namespace qk_capture::testing {

class RecordingInjector final : public InputInjector {
 public:
  struct Log {
    std::mutex m;
    std::vector<std::vector<InjectionRecord>> batches;
    std::optional<std::size_t> insert_limit;
    std::optional<ScreenArea> area;
  };

  explicit RecordingInjector(std::shared_ptr<Log> log = std::make_shared<Log>()) : log_(std::move(log)) {}

  std::size_t inject(std::span<const InjectionRecord> records) override {
    std::lock_guard lock(log_->m);
    log_->batches.emplace_back(records.begin(), records.end());
    if (log_->insert_limit && *log_->insert_limit < records.size()) return *log_->insert_limit;
    return records.size();
  }
  void set_screen_area(ScreenArea area) override {
    std::lock_guard lock(log_->m);
    log_->area = area;
  }

  const std::shared_ptr<Log>& log() const { return log_; }

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace qk_capture::testing
