#include "agent/libmavlen/log.h"

#include <cstdlib>

namespace agent::libmavlen {

namespace {
// The log entry buffer each thread keeps; entries are usually well below 1 KiB.
constexpr std::size_t kLogBuffer = 16 * 1024;
}  // namespace

std::optional<std::string> CreateLog(const Request& request, std::uint16_t responseStatusCode,
                                     const HeaderMap& responseHeaders, const Action* action,
                                     std::string_view proxyName,
                                     std::chrono::system_clock::time_point time,
                                     std::string_view clientIp) {
  return CreateLog(request, responseStatusCode, responseHeaders.Get(), action, proxyName, time,
                   clientIp);
}

std::optional<std::string> CreateLog(const Request& request, std::uint16_t responseStatusCode,
                                     const MAVLEN_HeaderMap* responseHeaders, const Action* action,
                                     std::string_view proxyName,
                                     std::chrono::system_clock::time_point time,
                                     std::string_view clientIp) {
  if (request.Null()) return std::nullopt;
  // NUL-terminated copies in storage this thread keeps; no call below comes back here.
  thread_local std::string proxy;
  thread_local std::string ip;
  proxy.assign(proxyName);
  ip.assign(clientIp);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  const auto timeMs = static_cast<std::uint64_t>(ms.count() < 0 ? 0 : ms.count());
  // Written into a buffer this thread keeps, large enough for every usual entry, so that the
  // entry's own text is the only allocation; a larger entry is written again into a grown one.
  thread_local std::string buffer;
  if (buffer.size() < kLogBuffer) buffer.resize(kLogBuffer);
  auto write = [&] {
    return mavlen_api_create_log_in_json_into(request.Get(), responseStatusCode, responseHeaders,
                                              action == nullptr ? nullptr : action->Get(),
                                              proxy.c_str(), timeMs, ip.c_str(), buffer.data(),
                                              buffer.size());
  };
  std::size_t length = write();
  if (length == 0) return std::nullopt;
  if (length >= buffer.size()) {
    buffer.resize(length + 1);
    length = write();
    if (length == 0 || length >= buffer.size()) return std::nullopt;
  }
  std::string out(buffer.data(), length);
  if (buffer.size() > kLogBuffer) {
    buffer.resize(kLogBuffer);
    buffer.shrink_to_fit();
  }
  return out;
}

}  // namespace agent::libmavlen
