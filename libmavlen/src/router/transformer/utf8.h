#pragma once

// UTF-8 character boundaries for the transformers that work on bytes. A well-formed sequence is
// one character; every byte that does not start a well-formed sequence counts as a character of
// its own, so ill-formed input is handled without reading out of bounds and a well-formed
// character is never split.

#include <cstddef>
#include <string_view>

namespace mavlen::router::transformer {

// Length in bytes of the character starting at `at` (1 for an ill-formed byte). `at` must be
// less than text.size().
std::size_t utf8_char_length(std::string_view text, std::size_t at);

// The greatest character boundary not above `offset` (offset is clamped to text.size()).
std::size_t utf8_floor_boundary(std::string_view text, std::size_t offset);

}  // namespace mavlen::router::transformer
