#pragma once

// `ProjectStatistic`: what the metrics endpoint reports for one agent (project key), and the
// JSON array it answers with.
//
//   std::vector<ProjectStatistic> stats;
//   for (auto& [key, agent] : registry.AgentList()) stats.push_back(NewFromAgent(key, *agent,
//   now)); Result<std::string> body = EncodeJson(stats);
//
// Reading a statistic never waits for matching: every value is an atomic or sits behind a lock
// that only its owner's bookkeeping takes (the update loop's name and start time, the
// harvester's buffer), held for a copy. Values may be a moment old.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/result.h"

namespace agent::server {
class Agent;
}

namespace agent::metrics {

// "milliseconds_since_last_update" of a project whose update loop has not begun an update: the
// largest signed 64-bit nanosecond count in whole milliseconds.
inline constexpr std::int64_t kNeverUpdated = 9223372036854;

struct ProjectStatistic {
  std::string Id;                          // "id": the project key
  std::string Name;                        // "name": from the last instance update; empty before
  std::uint64_t Rules = 0;                 // "rules"
  std::int64_t LastUpdateElapsedTime = 0;  // "milliseconds_since_last_update"
  std::int64_t LastUpdateDuration = 0;     // "last_update_duration", milliseconds
  std::uint64_t LogBufferSize = 0;         // "log_buffer_size", bytes
  std::int64_t TotalRequests = 0;          // "total_requests"

  bool NeverUpdated() const { return LastUpdateElapsedTime == kNeverUpdated; }
};

// The statistic of `agent`, registered under `key`, as of `now`.
ProjectStatistic NewFromAgent(const std::string& key, const server::Agent& agent,
                              std::chrono::system_clock::time_point now);

// Whole milliseconds from `start` to `now`; kNeverUpdated when `start` is the zero time point
// (no update has begun), saturating instead of overflowing.
std::int64_t ElapsedMilliseconds(std::chrono::system_clock::time_point start,
                                 std::chrono::system_clock::time_point now);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD, so that the JSON
// and text formats stay valid UTF-8 whatever bytes a project key or name holds. Returns `text`
// unchanged when it is valid.
std::string ValidUtf8(std::string_view text);

// The JSON array of the statistics, one object per element in the order given, members in the
// order of ProjectStatistic; "[]" for none. Fails only when the text cannot be built (memory).
Result<std::string> EncodeJson(const std::vector<ProjectStatistic>& stats);

}  // namespace agent::metrics
