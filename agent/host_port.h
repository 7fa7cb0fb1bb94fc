#pragma once

#include <string>
#include <string_view>

#include "agent/result.h"

namespace agent {

struct HostPort {
  std::string Host;  // without brackets; empty means all interfaces when listening
  std::string Port;
};

// Splits "host:port", "[ipv6]:port" or ":port". The port is what follows the last colon; a host
// holding a colon must be in brackets. Errors: "address <a>: missing port in address",
// "address <a>: too many colons in address", "address <a>: missing ']' in address" and
// unexpected brackets.
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace agent
