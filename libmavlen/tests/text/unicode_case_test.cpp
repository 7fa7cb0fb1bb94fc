/*
 * Pins to_lower and to_upper on UTF-8 text beyond ASCII, where a mapping can change the number of
 * letters or depend on the position in the word. Sharp s becomes "SS" in upper case, and capital
 * sigma lowers to a different letter at the end of a word than elsewhere.
 */
#include "text/unicode_case.h"

#include <gtest/gtest.h>

namespace mavlen::text {
namespace {

struct CaseCase {
  const char* input;
  const char* lower;
  const char* upper;
};

TEST(UnicodeCase, MapsFullUnicode) {
  const CaseCase cases[] = {
      {"", "", ""},
      {"/Products/ABC?x=Y", "/products/abc?x=y", "/PRODUCTS/ABC?X=Y"},
      {"Stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRASSE"},                                                   // sharp s
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\xA3"},  // final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF", "\xCE\xA3\xCE\x9F"},  // non-final sigma
      {"/Caf\xC3\x89", "/caf\xC3\xA9", "/CAF\xC3\x89"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.lower) << c.input;
    EXPECT_EQ(to_upper(c.input), c.upper) << c.input;
  }
}

TEST(UnicodeCase, IllFormedInputNeverReadsPastTheEnd) {
  // Only a non-empty result is required, so the test leaves open what the lone lead byte turns
  // into.
  const std::string truncated = "A\xC3";  // lead byte without its continuation
  EXPECT_FALSE(to_lower(truncated).empty());
  EXPECT_FALSE(to_upper(truncated).empty());
}

}  // namespace
}  // namespace mavlen::text
