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

// Checks a port as written after the colon: decimal digits with a value from 0 to 65535, or a
// service name (a letter, then letters, digits, '-' and '_') left to the resolver. The resolver
// itself would take "99999" as 34463 and "65536" as 0 (any free port), so numbers are checked
// here. Error: "invalid port <port>: ..." naming the rule.
Status CheckPort(std::string_view port);

}  // namespace agent
