#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/logger/logger.h"

namespace agent::testing {

// A logger at trace level whose entries are kept for inspection. Entries are stored as the
// formatted lines; Has/Count look for a message text inside them (use texts free of quotes and
// backslashes, which the layout escapes).
class LogCapture {
 public:
  LogCapture()
      : output_(std::make_shared<Sink>()),
        logger_(logger::Logger::Create(logger::Level::kTrace, {output_}, false)) {}

  const logger::Logger& logger() const { return logger_; }

  std::vector<std::pair<logger::Level, std::string>> Entries() const {
    std::lock_guard lock(output_->mu);
    return output_->entries;
  }

  // Number of entries at `level` whose line contains `text`.
  int Count(logger::Level level, std::string_view text) const {
    std::lock_guard lock(output_->mu);
    return static_cast<int>(
        std::count_if(output_->entries.begin(), output_->entries.end(), [&](const auto& e) {
          return e.first == level && e.second.find(text) != std::string::npos;
        }));
  }
  bool Has(logger::Level level, std::string_view text) const { return Count(level, text) > 0; }

  // Lines containing `text`, in order.
  std::vector<std::string> Lines(std::string_view text) const {
    std::lock_guard lock(output_->mu);
    std::vector<std::string> out;
    for (const auto& e : output_->entries) {
      if (e.second.find(text) != std::string::npos) out.push_back(e.second);
    }
    return out;
  }

  void Clear() {
    std::lock_guard lock(output_->mu);
    output_->entries.clear();
  }

 private:
  struct Sink : logger::Output {
    void Write(logger::Level level, std::string_view line) override {
      std::lock_guard lock(mu);
      entries.emplace_back(level, std::string(line));
    }
    mutable std::mutex mu;
    std::vector<std::pair<logger::Level, std::string>> entries;
  };

  std::shared_ptr<Sink> output_;
  logger::Logger logger_;
};

}  // namespace agent::testing
