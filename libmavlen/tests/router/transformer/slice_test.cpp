#include "router/transformer/slice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace mavlen::router::transformer {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Slice, CutsByteOffsets) {
  struct Case {
    const char* value;
    std::uint64_t from;
    std::optional<std::uint64_t> to;
    const char* expected;
  };
  const Case cases[] = {
      {"abcdef", 2, 3, "c"},
      {"abcdef", 2, 5, "cdef"},  // from + to beyond the length: up to the end
      {"abcdef", 2, std::nullopt, "cdef"},
      {"abcdef", 0, 6, "abcdef"},
      {"abcdef", 0, 0, ""},
      {"abcdef", 6, std::nullopt, ""},
      {"abcdef", 3, 1, ""},  // end before start
      {"abcde", 10, std::nullopt, ""},
      {"abcde", 10, 1, ""},
      {"abcdef", kMax, kMax, ""},
      {"abcdef", 1, kMax, "bcdef"},
      {"", 0, std::nullopt, ""},
      // Offsets inside a multi-byte character move back to its start. "h\xC3\xA9llo" has é at
      // bytes 1..2; "\xF0\x9F\x98\x80" is one four-byte character.
      {"h\xC3\xA9llo", 0, 2, "h"},
      {"h\xC3\xA9llo", 0, 3, "h\xC3\xA9"},
      {"h\xC3\xA9llo", 2, std::nullopt, "\xC3\xA9llo"},
      {"h\xC3\xA9llo", 2, 2, ""},
      {"\xF0\x9F\x98\x80x", 3, std::nullopt, "\xF0\x9F\x98\x80x"},
      {"\xF0\x9F\x98\x80x", 1, 4, "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x80x", 0, 3, ""},
  };
  for (const Case& c : cases) {
    const Slice slice{c.from, c.to};
    EXPECT_EQ(slice.apply(c.value), c.expected)
        << c.value << " from " << c.from << " to " << (c.to ? std::to_string(*c.to) : "none");
  }
}

TEST(Slice, IllFormedBytesAreCharactersOfTheirOwn) {
  // Stray continuation bytes and a truncated sequence are cut like single-byte characters.
  const std::string value =
      "\x80\x80"
      "a\xE2\x82";
  EXPECT_EQ((Slice{1, 2}.apply(value)), "\x80");
  EXPECT_EQ((Slice{4, std::nullopt}.apply(value)), "\x82");
}

}  // namespace
}  // namespace mavlen::router::transformer
