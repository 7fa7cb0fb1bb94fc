/*
 * Formats log records and passes them to the one callback the host has registered.
 * set_log_callback stores the callback and its user data as a pair under a mutex; log copies the
 * pair under the same mutex, then formats and calls outside it.
 */
#include "callback_log.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace mavlen {
namespace {

struct Sink {
  base::Mutex mutex;
  MAVLEN_LogCallback callback GUARDED_BY(mutex) = nullptr;
  void* user_data GUARDED_BY(mutex) = nullptr;
};

Sink& sink() {
  // Never destroyed: records may still be emitted by threads running during process exit.
  static Sink* s = new Sink;
  return *s;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kTrace:
      return "TRACE";
  }
  return "ERROR";
}

}  // namespace

void log(LogLevel level, std::string_view message) {
  MAVLEN_LogCallback callback;
  void* user_data;
  {
    // The lock ends before the call, so a callback may itself log or register another callback
    // without deadlock.
    Sink& s = sink();
    base::MutexLock lock(s.mutex);
    callback = s.callback;
    user_data = s.user_data;
  }
  // Null user data also drops the record, even with a callback set.
  if (callback == nullptr || user_data == nullptr) return;

  const char* name = level_name(level);
  const std::size_t name_len = std::strlen(name);
  const std::size_t total = name_len + 3 + message.size();
  // Nothing here frees the text after the call; it passes to the callback. "WARN - full" needs 4 +
  // 3 + 4 bytes plus the terminator.
  char* text = static_cast<char*>(std::malloc(total + 1));
  if (text == nullptr) std::abort();
  std::memcpy(text, name, name_len);
  std::memcpy(text + name_len, " - ", 3);
  if (!message.empty()) std::memcpy(text + name_len + 3, message.data(), message.size());
  text[total] = '\0';
  callback(text, user_data, static_cast<std::int16_t>(level));
}

void set_log_callback(MAVLEN_LogCallback callback, void* user_data) {
  Sink& s = sink();
  base::MutexLock lock(s.mutex);
  s.callback = callback;
  s.user_data = user_data;
}

}  // namespace mavlen
