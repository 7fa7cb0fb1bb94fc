#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mavlen::router::transformer {

// The slice transformer: keeps the bytes from `from` (included) to the end offset `to`
// (excluded).
//
// With L the value's length in bytes: `from` above L gives the empty text. The end is `to`, or
// L when `to` is absent; when `from` + end exceeds L the end becomes L (so on "abcdef" from 2
// to 3 gives "c" and from 2 to 5 gives "cdef"). An end before `from` gives the empty text. An
// offset inside a multi-byte UTF-8 character moves back to the start of that character, so a
// character is never split.
struct Slice {
  std::uint64_t from = 0;
  std::optional<std::uint64_t> to;

  std::string apply(std::string_view value) const;

  bool operator==(const Slice&) const = default;
};

}  // namespace mavlen::router::transformer
