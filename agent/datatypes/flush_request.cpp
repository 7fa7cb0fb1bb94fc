#include "agent/datatypes/flush_request.h"

#include "agent/datatypes/json.h"
#include "agent/datatypes/json_reader.h"

namespace agent::datatypes {

std::string ToJson(const FlushRequest& r) {
  JsonObject o;
  o.Int("instanceTime", r.InstanceTime);
  o.String("instanceName", r.InstanceName);
  o.String("logsZipped", r.LogsZipped);
  return o.Finish();
}

Result<FlushRequest> ParseFlushRequest(std::string_view json) {
  FlushRequest r;
  Status st = ReadJsonDocument(json, [&r](std::string_view key, JsonValue& v) -> Status {
    if (key == "instanceTime") return ReadJsonInt64(v, r.InstanceTime);
    if (key == "instanceName") return ReadJsonString(v, r.InstanceName);
    if (key == "logsZipped") return ReadJsonString(v, r.LogsZipped);
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return r;
}

}  // namespace agent::datatypes
