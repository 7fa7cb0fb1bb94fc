#pragma once

// Body of a log batch sent to the management API. Plain value; copy freely.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/result.h"

namespace agent::datatypes {

struct FlushRequest {
  int64_t InstanceTime = 0;  // "instanceTime", milliseconds since the Unix epoch at sending
  std::string InstanceName;  // "instanceName"
  std::string LogsZipped;    // "logsZipped", see log_batch.h

  bool operator==(const FlushRequest&) const = default;
};

std::string ToJson(const FlushRequest& request);
// Ignores unknown keys, rejects a key given twice, leaves missing or null fields at zero.
Result<FlushRequest> ParseFlushRequest(std::string_view json);

}  // namespace agent::datatypes
