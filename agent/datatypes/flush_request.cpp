/*
 * Converts the log batch body to and from JSON through one list of key and member pairs;
 * LogsZipped passes as plain text here and is neither packed nor unpacked.
 */
#include "agent/datatypes/flush_request.h"

#include "agent/datatypes/record_json.h"

namespace agent::datatypes {

template <typename Visit, RecordOf<FlushRequest> Self>
void VisitJsonFields(Visit& visit, Self& r) {
  visit("instanceTime", r.InstanceTime);
  visit("instanceName", r.InstanceName);
  visit("logsZipped", r.LogsZipped);
}

std::string ToJson(const FlushRequest& r) { return WriteRecordJson(r); }

Result<FlushRequest> ParseFlushRequest(std::string_view json) {
  return ReadRecordJson<FlushRequest>(json);
}

}  // namespace agent::datatypes
