#include "router/transformer/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace mavlen::router::transformer {
namespace {

TEST(Utf8, CharLengthFollowsWellFormedSequences) {
  struct Case {
    std::string_view bytes;
    std::size_t expected;
  };
  const Case cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},      // euro sign
      {"\xF0\x9F\x98\x80", 4},  // emoji
      {"\xF4\x8F\xBF\xBF", 4},  // highest code point
      {"\xC3", 1},              // truncated
      {"\xE2\x82", 1},          // truncated
      {"\xC0\xAF", 1},          // overlong
      {"\xE0\x80\xAF", 1},      // overlong
      {"\xED\xA0\x80", 1},      // surrogate
      {"\xF4\x90\x80\x80", 1},  // beyond the highest code point
      {"\xF5\x80\x80\x80", 1},  // invalid lead byte
      {"\x80", 1},              // stray continuation byte
      {"\xE2\x28\xA1", 1},      // second byte not a continuation byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_char_length(c.bytes, 0), c.expected) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, FloorBoundaryMovesBackOnlyInsideACharacter) {
  struct Case {
    std::string_view bytes;
    std::size_t offset;
    std::size_t expected;
  };
  const Case cases[] = {
      {"a\xF0\x9F\x98\x80"
       "b",
       0, 0},
      {"a\xF0\x9F\x98\x80"
       "b",
       1, 1},
      {"a\xF0\x9F\x98\x80"
       "b",
       2, 1},
      {"a\xF0\x9F\x98\x80"
       "b",
       4, 1},
      {"a\xF0\x9F\x98\x80"
       "b",
       5, 5},
      {"a\xF0\x9F\x98\x80"
       "b",
       6, 6},
      {"a\xF0\x9F\x98\x80"
       "b",
       99, 6},                     // clamped to the length
      {"\x80\x80\x80\x80", 2, 2},  // stray continuation bytes are characters
      {"\xE2\x82"
       "a",
       1, 1},                  // inside a truncated sequence
      {"\xED\xA0\x80", 2, 2},  // inside a surrogate (ill-formed)
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_floor_boundary(c.bytes, c.offset), c.expected)
        << testing::PrintToString(c.bytes) << " at " << c.offset;
  }
}

}  // namespace
}  // namespace mavlen::router::transformer
