#pragma once

// Hexadecimal digits as escapes spell them (percent-encoding, regular expressions, CSS): either
// case.

namespace mavlen::text {

// The value of hex digit `c`, or -1 when `c` is not one.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }

}  // namespace mavlen::text
