#pragma once

// Host binding of the engine's request log entry.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/libmavlen/action.h"
#include "agent/libmavlen/header_map.h"
#include "agent/libmavlen/request.h"

namespace agent::libmavlen {

// The log entry JSON of a served request (status sent, response headers, the action when one
// applied, the proxy's name, when it was handled, the client's address). Nothing for a null
// request or when the engine cannot serialise the entry. Reads its arguments only; the texts are
// read up to a NUL byte.
std::optional<std::string> CreateLog(const Request& request, std::uint16_t responseStatusCode,
                                     const HeaderMap& responseHeaders, const Action* action,
                                     std::string_view proxyName,
                                     std::chrono::system_clock::time_point time,
                                     std::string_view clientIp);
// The same given the response headers' first node (null: none), which is only read.
std::optional<std::string> CreateLog(const Request& request, std::uint16_t responseStatusCode,
                                     const MAVLEN_HeaderMap* responseHeaders, const Action* action,
                                     std::string_view proxyName,
                                     std::chrono::system_clock::time_point time,
                                     std::string_view clientIp);

}  // namespace agent::libmavlen
