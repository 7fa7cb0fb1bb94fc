#pragma once

// The engine's log facility. Engine code reports problems that do not stop an operation (a
// configuration that does not parse, bad JSON at the interface) through `log`; the records reach
// the host through the callback registered with mavlen_set_log_callback, as
// "{LEVEL} - {message}". Without a registered callback records are dropped.
//
// Thread safety: `log` and `set_callback` may be called from any thread at the same time.

#include <cstdint>
#include <string_view>

#include "mavlen/mavlen.h"

namespace mavlen {

// Numeric values are the levels handed to the host's callback.
enum class LogLevel : std::int16_t {
  kError = 1,
  kWarn = 2,
  kInfo = 3,
  kDebug = 4,
  kTrace = 5,
};

// Emits one record. Never throws; an allocation failure ends the process.
void log(LogLevel level, std::string_view message);

inline void log_error(std::string_view message) { log(LogLevel::kError, message); }

// Stores the host's callback and user data, replacing earlier ones (null clears).
void set_log_callback(MAVLEN_LogCallback callback, void* user_data);

}  // namespace mavlen
