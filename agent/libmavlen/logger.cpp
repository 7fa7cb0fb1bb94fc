#include "agent/libmavlen/logger.h"

#include <cstdlib>
#include <deque>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "mavlen/mavlen.h"

namespace agent::libmavlen {
namespace {

// Registered loggers, kept for the life of the process (see InitLogCallback).
struct Registry {
  base::Mutex mutex;
  std::deque<logger::Logger> loggers GUARDED_BY(mutex);  // a deque never moves its elements
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the engine may log during exit
  return *r;
}

}  // namespace

void InitLogCallback(const logger::Logger& logger) {
  logger::Logger* stored;
  {
    Registry& r = registry();
    base::MutexLock lock(r.mutex);
    stored = &r.loggers.emplace_back(logger);
  }
  mavlen_set_log_callback(&agent_log_callback, stored);
}

extern "C" void agent_log_callback(char* text, void* user_data, std::int16_t level) noexcept {
  std::string copy = text != nullptr ? std::string(text) : std::string();
  std::free(text);
  if (user_data == nullptr || level < 0) return;
  const auto* log = static_cast<const logger::Logger*>(user_data);
  logger::Level to;
  if (level <= 1) {
    to = logger::Level::kError;
  } else if (level == 2) {
    to = logger::Level::kWarn;
  } else if (level == 3) {
    to = logger::Level::kInfo;
  } else {
    to = logger::Level::kDebug;
  }
  log->Log(to, copy);
}

}  // namespace agent::libmavlen
