#pragma once

// What the tests of the C interface share: a capture of the engine's log records, taking
// ownership of the text the interface returns, and a rules message to build routers from.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "mavlen/mavlen.h"

namespace mavlen::testing {

// The text of a string the interface handed over (and frees it); "<null>" for none.
inline std::string Take(char* text) {
  if (text == nullptr) return "<null>";
  std::string out(text);
  std::free(text);
  return out;
}

// Two rules: "/old" redirects to "/new" (301), "/gone" answers 410.
inline constexpr char kRedirectRules[] =
    R"({"hydra:member":[{"id":"r1","rank":1,"source":{"path":"/old"},"target":"/new",)"
    R"("redirect_code":301},{"id":"r2","rank":1,"source":{"path":"/gone"},"redirect_code":410}]})";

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
    base::MutexLock lock(mu_);
    return records_;
  }
  std::vector<std::string> texts() const {
    base::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.first);
    return out;
  }
  void clear() {
    base::MutexLock lock(mu_);
    records_.clear();
  }

 private:
  static void Collect(char* text, void* user_data, std::int16_t level) {
    auto* self = static_cast<RecordCapture*>(user_data);
    {
      base::MutexLock lock(self->mu_);
      self->records_.emplace_back(text, level);
    }
    std::free(text);
  }

  mutable base::Mutex mu_;
  Records records_ GUARDED_BY(mu_);
};

}  // namespace mavlen::testing
