#include "regex_radix_tree/common_prefix.h"

#include <algorithm>
#include <cstdint>

namespace mavlen::regex_radix_tree {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U; }

// True when position `end` of `text` is a character boundary.
bool at_boundary(std::string_view text, std::size_t end) {
  return end >= text.size() || !is_continuation_byte(text[end]);
}

// Syntax state of a left-to-right walk over a pattern.
struct CutState {
  std::int64_t depth = 0;
  bool escaped = false;

  // Consumes character byte `c`; returns true when the position after it may be a cut point
  // (the caller still checks that it is a character boundary).
  bool step(char c) {
    const bool next_escaped = c == '\\' && !escaped;
    if (!escaped) {
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
    }
    escaped = next_escaped;
    return depth == 0 && !next_escaped;
  }
};

}  // namespace

std::size_t common_prefix_length(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t result = 0;
  CutState state;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      break;
    }
    if (state.step(a[i]) && at_boundary(a, i + 1) && at_boundary(b, i + 1)) {
      result = i + 1;
    }
  }
  return result;
}

std::size_t first_segment_end(std::string_view pattern, std::size_t from) {
  CutState state;
  for (std::size_t i = from; i < pattern.size(); ++i) {
    if (state.step(pattern[i]) && at_boundary(pattern, i + 1)) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool ends_with_dangling_escape(std::string_view pattern) {
  std::size_t run = 0;
  while (run < pattern.size() && pattern[pattern.size() - 1 - run] == '\\') {
    ++run;
  }
  return run % 2 == 1;
}

}  // namespace mavlen::regex_radix_tree
