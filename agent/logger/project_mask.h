#pragma once

// How a log line names a project. A project key is a credential (it authenticates the agent at
// the management API), so it never appears in a log line, a syslog record or a message built for
// one. Lines that must tell projects apart use this mask instead: the first 8 hexadecimal digits
// of the key's SHA-256, the same text for the same key everywhere and in every run, and no way
// back to the key.

#include <string>
#include <string_view>

namespace agent::logger {

// "project-" followed by the first 8 lower-case hex digits of SHA-256(key).
std::string MaskProjectKey(std::string_view key);

}  // namespace agent::logger
