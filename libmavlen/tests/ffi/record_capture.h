#pragma once

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mavlen/mavlen.h"

namespace mavlen::testing {

// Routes the engine's log records into `records` for the life of the object (the callback is
// process-wide: one capture at a time).
class RecordCapture {
 public:
  using Records = std::vector<std::pair<std::string, int>>;

  RecordCapture() { mavlen_set_log_callback(&Collect, this); }
  ~RecordCapture() { mavlen_set_log_callback(nullptr, nullptr); }
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;

  Records records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.first);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  static void Collect(char* text, void* user_data, std::int16_t level) {
    auto* self = static_cast<RecordCapture*>(user_data);
    {
      std::lock_guard lock(self->mu_);
      self->records_.emplace_back(text, level);
    }
    std::free(text);
  }

  mutable std::mutex mu_;
  Records records_;
};

}  // namespace mavlen::testing
