/*
 * Splits an address into host and port text and, as a separate step, checks the form of a port.
 * Splitting does not judge the port: ":" gives two empty strings, and it is CheckPort that refuses
 * the empty port.
 */
#include "agent/host_port.h"

#include <algorithm>

#include <fmt/format.h>

namespace agent {

Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("address {}: {}", address, why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    // The bracket must close right before the last colon. In "[::1]:80" end is 4 and colon is 5,
    // so the host is "::1"; in "[::1]:80:90" colon is 8, which is one colon too many.
    if (end + 1 != colon) {
      return fail(address[end + 1] == ':' ? "too many colons in address"
                                          : "missing port in address");
    }
    host = address.substr(1, end - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // Catches brackets that both branches let through, such as "a]:80" or "[[::1]:80".
  if (host.find_first_of("[]") != std::string_view::npos ||
      address.substr(colon + 1).find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c) || c == '-' || c == '_'; }
}  // namespace

Status CheckPort(std::string_view port) {
  if (!port.empty() && std::all_of(port.begin(), port.end(), IsDigit)) {
    // Leading zeros are allowed; the value saturates so that a long run of digits cannot wrap.
    unsigned long value = 0;
    // Once the value is 65536, a further digit gives at least 655360 and is capped again, so it
    // cannot fall back into range.
    for (char c : port) value = std::min(value * 10 + static_cast<unsigned long>(c - '0'), 65536ul);
    if (value <= 65535) return Status::Ok();
    return Error(fmt::format("invalid port {}: a port number is at most 65535", port));
  }
  if (port.empty()) return Error("invalid port: empty");
  if (IsLetter(port[0]) && std::all_of(port.begin(), port.end(), IsNameChar)) return Status::Ok();
  return Error(
      fmt::format("invalid port {}: a port is a number from 0 to 65535 or a service name", port));
}

}  // namespace agent
