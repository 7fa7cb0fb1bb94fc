#include "agent/libmavlen/log.h"

#include <cstdlib>

namespace agent::libmavlen {

std::optional<std::string> CreateLog(const Request& request, std::uint16_t responseStatusCode,
                                     const HeaderMap& responseHeaders, const Action* action,
                                     std::string_view proxyName,
                                     std::chrono::system_clock::time_point time,
                                     std::string_view clientIp) {
  if (request.Null()) return std::nullopt;
  const std::string proxy(proxyName);
  const std::string ip(clientIp);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  char* json = mavlen_api_create_log_in_json(
      request.Get(), responseStatusCode, responseHeaders.Get(),
      action == nullptr ? nullptr : action->Get(), proxy.c_str(),
      static_cast<std::uint64_t>(ms.count() < 0 ? 0 : ms.count()), ip.c_str());
  if (json == nullptr) return std::nullopt;
  std::string out(json);
  std::free(json);
  return out;
}

}  // namespace agent::libmavlen
