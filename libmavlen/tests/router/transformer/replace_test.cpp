#include "router/transformer/replace.h"

#include <gtest/gtest.h>

#include <string>

namespace mavlen::router::transformer {
namespace {

TEST(Replace, ReplacesWithoutOverlapLeftToRight) {
  struct Case {
    const char* text;
    const char* something;
    const char* with;
    const char* expected;
  };
  const Case cases[] = {
      {"banana", "a", "b", "bbnbnb"},
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},
      {"abc", "abc", "", ""},
      {"aXa", "a", "aa", "aaXaa"},  // inserted text is not scanned again
      {"", "a", "b", ""},
      // An empty `something` inserts `with` before every character and at the end.
      {"abc", "", "-", "-a-b-c-"},
      {"", "", "-", "-"},
      {"\xC3\xA9t\xC3\xA9", "", "|", "|\xC3\xA9|t|\xC3\xA9|"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_all(c.text, c.something, c.with), c.expected)
        << c.text << " / " << c.something;
  }
}

TEST(Replace, EmptySomethingCountsIllFormedBytesAsCharacters) {
  EXPECT_EQ(replace_all(std::string_view("a\xC3", 2), "", "-"), std::string("-a-\xC3-"));
}

}  // namespace
}  // namespace mavlen::router::transformer
