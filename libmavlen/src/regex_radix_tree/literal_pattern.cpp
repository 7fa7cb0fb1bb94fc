#include "regex_radix_tree/literal_pattern.h"

#include <cstdint>
#include <string_view>

namespace mavlen::regex_radix_tree {
namespace {

constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";

bool is_ascii_punctuation(unsigned char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the well-formed UTF-8 sequence starting at `i` (no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t code = 0;
  if (b0 < 0x80) {
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = b0 & 0x1FU;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = b0 & 0x0FU;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = b0 & 0x07U;
  } else {
    return 0;
  }
  if (i + length > text.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (byte(i + k) & 0x3FU);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::optional<std::string> literal_text(std::string_view pattern, bool ignore_case) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size();) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    if (c == '\\') {
      if (i + 1 >= pattern.size()) {
        return std::nullopt;
      }
      const auto escaped = static_cast<unsigned char>(pattern[i + 1]);
      if (!is_ascii_punctuation(escaped) || escaped == '_') {
        return std::nullopt;
      }
      out += static_cast<char>(escaped);
      i += 2;
      continue;
    }
    if (c < 0x80) {
      if (kMeta.find(static_cast<char>(c)) != std::string_view::npos) {
        return std::nullopt;
      }
      if (ignore_case && is_ascii_letter(c)) {
        return std::nullopt;
      }
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (ignore_case) {
      return std::nullopt;
    }
    const std::size_t length = utf8_sequence_length(pattern, i);
    if (length == 0) {
      return std::nullopt;
    }
    out.append(pattern.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace mavlen::regex_radix_tree
