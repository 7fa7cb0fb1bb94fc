#pragma once

// Carries the engine's log records into the agent's logger.
//
// InitLogCallback is called once at start-up, before any engine object exists. Records then reach
// `logger` as "{LEVEL} - {message}" at the matching agent level (see agent_log_callback).

#include <cstdint>

#include "agent/logger/logger.h"

namespace agent::libmavlen {

// Registers agent_log_callback with a copy of `logger` as its user data. The copy lives until the
// process ends (the engine may log from any thread at any time, including during exit), so a
// repeated call leaves the earlier copies in place and only switches the engine to the new one.
void InitLogCallback(const logger::Logger& logger);

// The engine's log callback. `user_data` is a logger::Logger*. Copies `text`, releases it with
// free, and logs the copy at error for levels 0 and 1, warning for 2, info for 3 and debug for 4
// and above; a negative level logs nothing. Safe from any thread. An allocation failure ends the
// process (no exception reaches the engine).
extern "C" void agent_log_callback(char* text, void* user_data, std::int16_t level) noexcept;

}  // namespace agent::libmavlen
