#pragma once

// Where a JSON text stops being JSON, for error messages that point at the place: the engine's
// reader says what is wrong, this says where.

#include <cstddef>
#include <optional>
#include <string_view>

namespace tools::rules {

struct TextPosition {
  std::size_t offset = 0;  // bytes from the start
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in bytes
};

// The position of the first byte at which `text` is not well-formed JSON (one value, surrounded
// by white space only), or nothing when it is. Nesting deeper than `max_depth` counts as an error
// at the opening bracket that exceeds it.
std::optional<TextPosition> json_syntax_error(std::string_view text, int max_depth = 1024);

}  // namespace tools::rules
